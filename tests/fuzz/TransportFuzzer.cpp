// The transport in memory, fed the peer's side of a connection: identification
// lines, then plaintext packets. The first byte chooses how the rest is cut
// into reads; what the transport writes is taken as a socket would take it.
#include "../orvanta/ssh/TransportTestSupport.hpp"
#include "common/util/ByteBuffer.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    static auto* made = new std::shared_ptr<transport_test::TestSshContext>(
        std::make_shared<transport_test::TestSshContext>());
    return *made;
}

void writeAll(orvanta::ssh::TransportProtocol& transport, std::vector<uint8_t>& pending) {
    for (int guard = 0; guard < 64 && transport.isConnected() && transport.wantsToWrite(); ++guard) {
        common::util::ByteBuffer buffer(69632);
        auto callback = transport.onSocketWrite(buffer);
        if (!pending.empty() && transport.isConnected()) {
            common::util::ByteBuffer input(pending.size());
            input.put(pending);
            input.flip();
            transport.onSocketRead(input);
            const auto left = input.remainingBytes();
            pending.assign(left.begin(), left.end());
        }
        if (callback) callback->completedWrite();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0] == 0 ? size : data[0] % 32 + 1;
    auto transport = std::make_shared<FuzzTransport>(context(), std::make_shared<orvanta::nio::ConnectRequestFuture>("fuzz"));
    transport->onSocketConnect(nullptr);
    std::vector<uint8_t> pending;
    writeAll(*transport, pending);
    for (std::size_t at = 1; at < size && transport->isConnected(); at += cut) {
        const std::size_t n = std::min(cut, size - at);
        pending.insert(pending.end(), data + at, data + at + n);
        common::util::ByteBuffer input(pending.size());
        input.put(pending);
        input.flip();
        transport->onSocketRead(input);
        const auto left = input.remainingBytes();
        pending.assign(left.begin(), left.end());
        writeAll(*transport, pending);
    }
    transport->kill();
    return 0;
}
