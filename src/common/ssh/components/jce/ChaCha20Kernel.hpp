#pragma once
// The ChaCha20 key stream (RFC 8439 section 2) over many blocks at once: a
// portable block function and SSE2, AVX2 and AVX-512 paths that run 4, 8 and 16
// blocks side by side. Every path yields the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/util/SimdPath.hpp"

namespace common::ssh::components::jce {

using common::util::SimdPath;

// Stateless; the caller owns the state words and serialises its use of them.
class ChaCha20Kernel {
public:
    using State = std::array<uint32_t, 16>;

    // The quarter round of RFC 8439 section 2.1 on words a, b, c, d of x.
    static inline void quarterRound(uint32_t* x, int a, int b, int c, int d) noexcept {
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
    }

    // One 64-byte key-stream block of state, serialised little-endian; the state
    // is not changed.
    static void block(const State& state, uint8_t* out) noexcept;

    // out[i] = in[i] XOR key stream, for length bytes, starting at the block that
    // words 12 and 13 (a 64-bit counter, low word first) name; afterwards the
    // counter has moved on by every block begun. out may equal in; other overlaps
    // are not allowed. Runs at SimdPath::current(), or at the level given.
    static void xorKeyStream(State& state, uint8_t* out, const uint8_t* in, std::size_t length) noexcept;
    static void xorKeyStream(SimdPath::Level level, State& state, uint8_t* out, const uint8_t* in,
                             std::size_t length) noexcept;

    // The start of two streams of one nonce in a single pass, as a packet needs
    // them: block 0 of first at its counter, then blocks of second from its
    // counter, headBlocks(level) blocks in all, written to out as they are. The
    // widest paths give the most blocks for the same time. Neither state changes.
    static constexpr std::size_t MAX_HEAD_BLOCKS = 16;
    static std::size_t headBlocks(SimdPath::Level level) noexcept;
    static void head(SimdPath::Level level, const State& first, const State& second, uint8_t* out) noexcept;

private:
    static inline uint32_t rotl(uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }
};

} // namespace common::ssh::components::jce
