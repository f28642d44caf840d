// The transport in memory, fed the peer's side of a connection. The first
// byte's top bit chooses where the input starts:
//   clear  at the start: identification lines, then plaintext packets, into a
//          transport that leaves every id it does not handle to its client;
//   set    on the client's connection once the user is authenticated, with
//          channels open (AuthenticatedClient): a series of payloads of any
//          id, each a two-byte length and one byte more, framed here as
//          plaintext packets, so that a cut length field does not end most
//          inputs at their first packet (the codec fuzzers cover framing); the
//          next bit agrees the strict key exchange first.
// Its low six bits choose how the bytes are cut into reads (0: one read); what
// the transport writes is taken as a socket would take it.
#include "AuthenticatedClient.hpp"
#include "../orvanta/ssh/TransportTestSupport.hpp"
#include "common/util/ByteBuffer.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace {

constexpr uint8_t AUTHENTICATED = 0x80;
constexpr uint8_t STRICT = 0x40;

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

// The bytes in reads of the size the first byte chose.
template <class Read>
void cutIntoReads(uint8_t first, std::span<const uint8_t> bytes, Read read) {
    const std::size_t cut = (first & 0x3f) == 0 ? bytes.size() : first % 32 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += cut) read(bytes.subspan(at, std::min(cut, bytes.size() - at)));
}

// Each payload, one byte more than its two-byte length says (an empty one
// ends the connection, and the mode from the start has it), framed; a short
// end is the last payload. The client is told of each.
std::vector<uint8_t> framed(const uint8_t* data, std::size_t size, fuzz_support::AuthenticatedClient& client) {
    std::vector<uint8_t> packets;
    for (std::size_t at = 0; at < size;) {
        const std::size_t from = size - at > 2 ? at + 2 : at;
        const std::size_t length = from == at ? size - at : std::min<std::size_t>(((data[at] << 8) | data[at + 1]) + 1, size - from);
        client.sending(std::span<const uint8_t>(data + from, length));
        const auto packet = fuzz_support::frame(std::vector<uint8_t>(data + from, data + from + length));
        packets.insert(packets.end(), packet.begin(), packet.end());
        at = from + length;
    }
    return packets;
}

} // namespace

// Without the entropic schedule: its bookkeeping per feature, paid for the
// thousands an input that sets up a connection again covers, took three times
// the inputs' own time.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return fuzz_support::startOnReusedConnections(argc, argv, {"-entropic=0"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & AUTHENTICATED) {
        const bool strict = (data[0] & STRICT) != 0;
        auto& client = fuzz_support::AuthenticatedClient::forInput(strict);
        cutIntoReads(data[0], framed(data + 1, size - 1, client), [&](std::span<const uint8_t> bytes) {
            if (client.transport().isConnected()) client.read(bytes);
        });
        fuzz_support::AuthenticatedClient::afterInput(strict);
        return 0;
    }
    auto transport = std::make_shared<FuzzTransport>(context(), std::make_shared<orvanta::nio::ConnectRequestFuture>("fuzz"));
    transport->onSocketConnect(nullptr);
    std::vector<uint8_t> pending;
    fuzz_support::writeAll(*transport, pending);
    cutIntoReads(data[0], std::span<const uint8_t>(data + 1, size - 1), [&](std::span<const uint8_t> bytes) {
        if (transport->isConnected()) fuzz_support::readThenWrite(*transport, pending, bytes);
    });
    transport->kill();
    return 0;
}
