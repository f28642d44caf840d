// INFO_REQUEST as a keyboard-interactive authenticator reads it: the service
// is made fresh over one transport with no socket, "none" is refused with
// "keyboard-interactive", and an authenticator answering with a password
// (one lone hidden prompt, empty answers otherwise) is handed over; the
// input is then a series of the server's messages, each one length byte and
// that many bytes. The answers go out on the transport's callbacks queue and
// are written and dropped; the queue is waited for before the input ends, so
// that nothing of one input runs in the next (nor is freed there, which would
// have libFuzzer look for a leak after every input).
#include "client/AuthenticationProtocolClient.hpp"
#include "MemoryClientTransport.hpp"
#include "client/KeyboardInteractiveAuthenticator.hpp"
#include "client/PasswordAuthenticator.hpp"
#include "client/PasswordOverKeyboardInteractiveCallback.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Fixture = fuzz_support::ClientInMemory;

Fixture& fixture() {
    static Fixture* f = new Fixture(); // lives for the process, as the registry it joined
    return *f;
}

std::vector<uint8_t> refusedNone() {
    const std::string methods = "keyboard-interactive";
    std::vector<uint8_t> out{51, 0, 0, 0, static_cast<uint8_t>(methods.size())};
    out.insert(out.end(), methods.begin(), methods.end());
    out.push_back(0);
    return out;
}

} // namespace

// The shared transport's connection holds what each input waited on (its
// authenticators) until it drops finished waits, inputs later: libFuzzer's
// leak check after every input then scanned the heap each time.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return fuzz_support::startOnReusedConnections(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& f = fixture();
    const auto auth = std::make_shared<client::AuthenticationProtocolClient>(f.transport, f.context, "fuzz");
    auth->start();
    auth->processMessage(refusedNone());
    const auto password = std::make_shared<client::PasswordAuthenticator>(
        client::PasswordAuthenticator::fixedPrompt("fuzz-password"));
    auth->addAuthentication(std::make_shared<client::KeyboardInteractiveAuthenticator>(
                                std::make_shared<client::PasswordOverKeyboardInteractiveCallback>(password)),
                            false);
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const std::vector<uint8_t> message(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        if (message.empty()) continue;
        try {
            auth->processMessage(message);
        } catch (const common::util::IOException&) { // a refusal is a correct answer
        } catch (const common::ssh::SshException&) {
        }
    }
    while (f.transport->isQueueRunning(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS))
        std::this_thread::yield();
    return 0;
}
