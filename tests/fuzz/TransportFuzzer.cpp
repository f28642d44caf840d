// The transport in memory, fed the peer's side of a connection from its start:
// identification lines, then plaintext packets, into a transport that leaves
// every id it does not handle to its client. The first byte's low six bits
// choose how the bytes after it are cut into reads (0: one read); what the
// transport writes is taken as a socket would take it. The authenticated
// connection has a target of its own (TransportAuthenticatedFuzzer.cpp).
#include "../orvanta/ssh/TransportTestSupport.hpp"
#include "FuzzerFlags.hpp"
#include "InMemoryWire.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace {

// Every id the transport leaves to its client is taken here, so no message
// goes to a task queue and the run stays on this thread.
class FuzzTransport final : public orvanta::ssh::TransportProtocol {
public:
    using TransportProtocol::TransportProtocol;
    void onConnected() override {}
    bool processTransportMessage(int32_t, const std::vector<uint8_t>&) override { return true; }
    void disconnected() override {}
    void onDisconnected() override {}
    std::string getName() override { return "transport-fuzz"; }
};

std::shared_ptr<transport_test::TestSshContext>& context() {
    static auto* made = [] {
        auto context = std::make_shared<transport_test::TestSshContext>();
        context->setMaximumPacketLength(fuzz_support::MAXIMUM_PACKET);
        return new std::shared_ptr<transport_test::TestSshContext>(std::move(context));
    }();
    return *made;
}

} // namespace

// Without the entropic schedule: its bookkeeping per feature took a tenth
// of the time or more.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return fuzz_support::startWithFlags(argc, argv, {"-entropic=0"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto transport = std::make_shared<FuzzTransport>(context(), std::make_shared<orvanta::nio::ConnectRequestFuture>("fuzz"));
    transport->onSocketConnect(nullptr);
    std::vector<uint8_t> pending;
    fuzz_support::writeAll(*transport, pending);
    fuzz_support::cutIntoReads(data[0], std::span<const uint8_t>(data + 1, size - 1), [&](std::span<const uint8_t> bytes) {
        if (transport->isConnected()) fuzz_support::readThenWrite(*transport, pending, bytes);
    });
    transport->kill();
    return 0;
}
