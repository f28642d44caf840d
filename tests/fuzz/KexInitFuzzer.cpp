// The server's KEXINIT and EXT_INFO, fed to a transport in memory. An even
// first byte makes the rest a KEXINIT after the id (followed by the test
// method's reply and NEWKEYS, so negotiation and installation both run); an
// odd one makes it an EXT_INFO read straight into the context's policy.
#include "../orvanta/ssh/TransportTestSupport.hpp"
#include "FuzzerFlags.hpp"
#include "InMemoryWire.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The method's messages (30 to 49) go to the key exchange; the hook takes the
// rest, so nothing reaches a task queue and the run stays on this thread.
class FuzzKexTransport final : public orvanta::ssh::TransportProtocol {
public:
    using TransportProtocol::TransportProtocol;
    void onConnected() override {}
    bool processTransportMessage(int32_t id, const std::vector<uint8_t>&) override { return id < 30 || id > 49; }
    void disconnected() override {}
    void onDisconnected() override {}
    std::string getName() override { return "transport-kex-fuzz"; }
};

// Every refused KEXINIT writes a trace to std::cerr; the fuzzer's own reports do
// not go through it.
const bool quiet = [] {
    std::cerr.rdbuf(nullptr);
    return true;
}();

std::shared_ptr<transport_test::TestSshContext>& context() {
    static auto* made = [] {
        auto context = std::make_shared<transport_test::TestSshContext>();
        context->setMaximumPacketLength(fuzz_support::MAXIMUM_PACKET);
        return new std::shared_ptr<transport_test::TestSshContext>(std::move(context));
    }();
    return *made;
}

void feed(orvanta::ssh::TransportProtocol& transport, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> pending;
    fuzz_support::readThenWrite(transport, pending, bytes);
}

} // namespace

// Without the entropic schedule: its bookkeeping per feature took a tenth
// of the time or more.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return fuzz_support::startWithFlags(argc, argv, {"-entropic=0"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    if (size == 0 || size > 65536) return 0;
    auto transport =
        std::make_shared<FuzzKexTransport>(context(), std::make_shared<orvanta::nio::ConnectRequestFuture>("fuzz"));
    if (data[0] % 2 == 1) {
        std::vector<uint8_t> message{7};
        message.insert(message.end(), data + 1, data + size);
        // "server-sig-algs" merges into the shared context's policy: put back
        // after each input, so that none sees another's, nor pays for a set
        // grown by all of them.
        static const auto initial = context()->getPolicy<common::policy::SignaturePolicy>();
        try {
            transport->keyExchange().takeExtensionInfo(message);
        } catch (const common::util::IOException&) {
            // a payload that ends early
        }
        context()->setPolicy(initial);
        transport->kill();
        return 0;
    }
    transport->onSocketConnect(nullptr);
    std::vector<uint8_t> unread;
    fuzz_support::writeAll(*transport, unread);
    const std::string line = "SSH-2.0-fuzz\r\n";
    feed(*transport, std::vector<uint8_t>(line.begin(), line.end()));
    std::vector<uint8_t> kexInit{20};
    kexInit.insert(kexInit.end(), data + 1, data + size);
    feed(*transport, fuzz_support::frame(kexInit));
    feed(*transport, fuzz_support::frame({transport_test::TestKeyExchange::REPLY}));
    feed(*transport, fuzz_support::frame({21}));
    transport->kill();
    return 0;
}
