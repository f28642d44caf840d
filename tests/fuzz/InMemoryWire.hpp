#pragma once
// The peer's side of a transport in memory, as the fuzzers play it: plaintext
// framing, and reads and writes as a socket connection makes them.
#include "common/util/ByteBuffer.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace fuzz_support {

// Above any packet an input can make (the fuzzers take at most 4096 bytes,
// and framing adds 13 at the most); each transport fills and wipes a buffer
// of this size, which at the default 131328 bytes cost most of an input's time.
constexpr int32_t MAXIMUM_PACKET = 4096 + 128;

using Bytes = std::vector<uint8_t>;

// The peer's plaintext framing: zero padding to a multiple of 8, at least 4 bytes.
inline Bytes frame(const Bytes& payload) {
    const std::size_t pad = 4 + ((8 - (payload.size() + 9) % 8) % 8);
    Bytes out;
    const std::size_t length = 1 + payload.size() + pad;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    out.push_back(static_cast<uint8_t>(pad));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), pad, 0);
    return out;
}

inline void putUint32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

inline void putString(Bytes& out, std::string_view text) {
    putUint32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Reads the unread bytes, if any, into the transport; keeps what it leaves.
inline void offer(orvanta::ssh::TransportProtocol& transport, Bytes& pending) {
    if (pending.empty() || !transport.isConnected()) return;
    common::util::ByteBuffer input(pending.size());
    input.put(pending);
    input.flip();
    transport.onSocketRead(input);
    const auto left = input.remainingBytes();
    pending.assign(left.begin(), left.end());
}

// Each write takes a packet at least, and an input frames fewer than this.
constexpr int MAXIMUM_WRITES = 4096;

// Writes what the transport has queued, as the socket would take it, until it
// has nothing more or has closed; unread bytes are offered again after each
// write. All of it: a DISCONNECT of ours left queued would hold the next kill
// for its full second, as nothing else writes here.
inline void writeAll(orvanta::ssh::TransportProtocol& transport, Bytes& pending) {
    // One buffer for every write of the fuzzer's thread, as the socket engine
    // keeps one: a fresh one would be grown to its capacity by each packet.
    static thread_local common::util::ByteBuffer buffer(69632);
    for (int guard = 0; guard < MAXIMUM_WRITES && transport.isConnected() && transport.wantsToWrite(); ++guard) {
        buffer.clear();
        auto callback = transport.onSocketWrite(buffer);
        offer(transport, pending);
        if (callback) callback->completedWrite();
    }
}

// One socket read of the bytes after the unread ones, then the writes.
inline void readThenWrite(orvanta::ssh::TransportProtocol& transport, Bytes& pending, std::span<const uint8_t> bytes) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    offer(transport, pending);
    writeAll(transport, pending);
}

// The bytes in reads of the size the low six bits of an input's first byte
// choose (0: one read).
template <class Read>
void cutIntoReads(uint8_t first, std::span<const uint8_t> bytes, Read read) {
    const std::size_t cut = (first & 0x3f) == 0 ? bytes.size() : first % 32 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += cut) read(bytes.subspan(at, std::min(cut, bytes.size() - at)));
}

} // namespace fuzz_support
