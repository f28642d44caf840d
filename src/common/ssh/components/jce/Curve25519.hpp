#pragma once
// X25519 (RFC 7748) for the curve25519 key exchanges: our own field arithmetic
// and Montgomery ladder, no call into OpenSSL.
#include <cstddef>
#include <cstdint>
#include <span>

namespace common::ssh::components::jce {

// Static operations only, no state: safe from any number of threads at once.
// Scalars, u-coordinates and results are 32 little-endian bytes. Time and
// memory accesses do not depend on the scalar or the coordinates; the ladder's
// temporaries are wiped before a call returns.
class Curve25519 {
public:
    static constexpr std::size_t KEY_SIZE = 32;

    Curve25519() = delete;

    // Clamps privateValue in place, then writes X25519(private, 9) to publicValue.
    // std::out_of_range, before anything is written, when either holds fewer than
    // 32 bytes.
    static void keygen(std::span<uint8_t> publicValue, std::span<uint8_t> privateValue);
    // X25519(private, peer) without clamping (keygen has clamped the value). The
    // peer value is not validated: values at or above p are reduced, bit 255 is
    // ignored, and a small-order point gives 32 zero bytes like any other
    // result; refusing those is the key exchange's decision. std::out_of_range,
    // before anything is written, when an argument holds fewer than 32 bytes;
    // bytes after the 32nd are ignored.
    static void curve(std::span<uint8_t> sharedSecret, std::span<const uint8_t> privateValue,
                      std::span<const uint8_t> peerPublic);
    // The ladder over all 256 scalar bits, without clamping, from the base point
    // u = 9 or from base. The output may alias an input.
    static void core(std::span<uint8_t> output, std::span<const uint8_t> scalar);
    static void core(std::span<uint8_t> output, std::span<const uint8_t> scalar, std::span<const uint8_t> base);
    // Byte 0 AND 0xF8; byte 31 AND 0x7F, then OR 0x40.
    static void clamp(std::span<uint8_t> scalar);
};

} // namespace common::ssh::components::jce
