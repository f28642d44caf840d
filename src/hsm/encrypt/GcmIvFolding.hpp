#pragma once
// OpenSSL's AES-GCM takes IVs of at most 128 bytes, while envelopes may carry
// up to 255. An IV of any length other than 12 bytes only chooses the first
// counter block J0 = GHASH_H(IV, zero padding, bit length); this finds the
// 16-byte IV that chooses the same J0, so the library still does the
// decryption and checks the tag.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hsm::encrypt {

inline constexpr std::size_t LIBRARY_GCM_IV_LIMIT = 128;

// The 16-byte IV equivalent to iv under the AES key (16, 24 or 32 bytes).
// A 12-byte IV makes J0 without GHASH: IllegalArgumentException.
std::array<uint8_t, 16> foldGcmIv(std::span<const uint8_t> key, std::span<const uint8_t> iv);

} // namespace hsm::encrypt
