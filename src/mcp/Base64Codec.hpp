#pragma once
// Base64 of the socket tools' data: the standard alphabet (RFC 4648 section 4),
// strict on input because the text comes straight from a client.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

class Base64Codec {
public:
    // Padded, on one line.
    static std::string encode(std::span<const uint8_t> bytes);

    // Padding may be left out, but padding that is present must be complete.
    // Any character outside the alphabet (white space included) fails with an
    // IllegalArgumentException that names the problem and its 0-based position,
    // never the data itself.
    static std::vector<uint8_t> decode(std::string_view text);

    Base64Codec() = delete;
};

} // namespace mcp
