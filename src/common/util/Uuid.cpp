/*
 * Draws 16 random bytes from OpenSSL, overwrites the six version and variant bits, and prints the
 * rest unchanged as hex.
 */
#include "common/util/Uuid.hpp"

#include "common/util/Errors.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace common::util {

std::string randomUuid() {
    std::array<unsigned char, 16> b{};
    // Only a return of 1 means the bytes were filled; otherwise the zeroed array must not become
    // an identifier.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw IllegalStateException("No random source for a UUID");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    // 32 digits, four hyphens and the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

} // namespace common::util
