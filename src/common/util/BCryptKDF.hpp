#pragma once
// bcrypt_pbkdf as OpenBSD publishes it: the key derivation that OpenSSH's private
// key files name "bcrypt". Stateless; any number of threads may derive at once.
#include "common/util/SecureBytes.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace common::util {

class BCryptKDF {
public:
    // keyLength bytes, spread over the output blocks as the published algorithm
    // does. IllegalArgumentException: a negative key length; rounds below 1 ("Not
    // enough rounds."); an empty password or salt, or a key length of 0 or above
    // 1024 ("Invalid pass, salt or key."), checked in that order.
    static SecureBytes bcrypt_pbkdf(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                    int32_t keyLength, int32_t rounds);

    // One 32-byte bcrypt hash of the two 64-byte SHA-512 digests.
    static std::array<uint8_t, 32> bcrypt_hash(std::span<const uint8_t, 64> sha2pass,
                                               std::span<const uint8_t, 64> sha2salt);
};

} // namespace common::util
