// The client's transport in memory once the user is authenticated, with
// channels open (AuthenticatedClient), fed a series of payloads of any id, each
// a two-byte length and one byte more, framed here as plaintext packets, so
// that a cut length field does not end most inputs at their first packet (the
// codec fuzzers cover framing). The first byte: 0x40 agrees the strict key
// exchange first; its low six bits choose how the packets are cut into reads
// (0: one read). What the transport writes is taken as a socket would take it.
#include "AuthenticatedClient.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

constexpr uint8_t STRICT = 0x40;

// Each payload, one byte more than its two-byte length says (an empty one
// ends the connection, and the transport target has it), framed; a short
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
    const bool strict = (data[0] & STRICT) != 0;
    auto& client = fuzz_support::AuthenticatedClient::forInput(strict);
    fuzz_support::cutIntoReads(data[0], framed(data + 1, size - 1, client), [&](std::span<const uint8_t> bytes) {
        if (client.transport().isConnected()) client.read(bytes);
    });
    fuzz_support::AuthenticatedClient::afterInput(strict);
    return 0;
}
