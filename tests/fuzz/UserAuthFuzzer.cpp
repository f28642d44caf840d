// The server's answers as the client's user-authentication service reads
// them, fed in memory to a fresh service over one transport with no socket:
// USERAUTH_FAILURE (its list and partial byte), SUCCESS, BANNER, PK_OK and
// any other id, with a public-key authenticator of a fixed Ed25519 pair
// handed over once "none" is answered. The input is a series of messages,
// each one length byte and that many bytes.
#include "client/AuthenticationProtocolClient.hpp"
#include "MemoryClientTransport.hpp"
#include "client/KeyPairAuthenticator.hpp"
#include "client/NoneAuthenticator.hpp"
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct Fixture : fuzz_support::ClientInMemory {
    Fixture() {
        transport->keyExchange().setSessionIdentifier(std::vector<uint8_t>(32, 7));
        pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519", 0);
    }
    common::ssh::components::SshKeyPair pair;
};

Fixture& fixture() {
    static Fixture* f = new Fixture(); // lives for the process, as the registry it joined
    return *f;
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
    bool handedOver = false;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const std::vector<uint8_t> message(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        if (message.empty()) continue;
        try {
            auth->processMessage(message);
            if (!handedOver && auth->getNoneAuthenticator()->isDone()) {
                handedOver = true;
                auth->addAuthentication(std::make_shared<client::KeyPairAuthenticator>(
                                            std::vector<common::ssh::components::SshKeyPair>{f.pair}),
                                        false);
            }
        } catch (const common::util::IOException&) { // a refusal is a correct answer
        } catch (const common::ssh::SshException&) {
        }
    }
    return 0;
}
