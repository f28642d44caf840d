#pragma once
// Poly1305 (RFC 8439 section 2.5) block absorption in radix 2^26: the scalar
// step, and AVX2 and AVX-512 paths that run 4 and 8 blocks side by side with
// powers of r. Constant time: no branch or index depends on a secret.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/util/SimdPath.hpp"

namespace common::ssh::components::jce {

using common::util::SimdPath;

// Stateless; the caller owns the accumulator and key limbs.
class Poly1305Kernel {
public:
    // Five 26-bit limbs, limb i weighing 2^(26 i). Accumulators are kept partly
    // reduced: limb 1 may exceed 2^26 by a little, the others stay below it.
    using Limbs = std::array<uint32_t, 5>;
    // 5 r1 .. 5 r4: the reduction modulo 2^130 - 5 folded into the key.
    using Folded = std::array<uint32_t, 4>;

    // The 2^128 bit of a full block, as it stands in limb 4.
    static constexpr uint32_t FULL_BLOCK_BIT = 1u << 24;
    static constexpr uint32_t LIMB_MASK = 0x3ffffff;

    static Folded fold(const Limbs& r) noexcept { return {5 * r[1], 5 * r[2], 5 * r[3], 5 * r[4]}; }

    // h = (h + the 16 bytes of block, plus topBit in limb 4) * r mod 2^130 - 5.
    static void absorbBlock(Limbs& h, const Limbs& r, const Folded& s, const uint8_t* block,
                            uint32_t topBit) noexcept;
    // h = h * r mod 2^130 - 5, partly reduced.
    static void multiply(Limbs& h, const Limbs& r, const Folded& s) noexcept;

    // Absorbs `blocks` full 16-byte blocks of data, in order, each with its 2^128
    // bit. Runs at SimdPath::current(), or at the level given; short runs take the
    // scalar step whatever the level.
    static void absorb(Limbs& h, const Limbs& r, const uint8_t* data, std::size_t blocks) noexcept;
    static void absorb(SimdPath::Level level, Limbs& h, const Limbs& r, const uint8_t* data,
                       std::size_t blocks) noexcept;

    // The whole authenticator in one call: the 16-byte tag of length bytes of
    // data under the 32-byte one-time key (r, clamped here, then s). Short
    // messages take a scalar step in radix 2^64, which beats the vector paths
    // until their powers of r pay for themselves.
    static void tag(SimdPath::Level level, const uint8_t* key, const uint8_t* data, std::size_t length,
                    uint8_t* out) noexcept;
};

} // namespace common::ssh::components::jce
