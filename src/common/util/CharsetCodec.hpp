#pragma once
// Text conversions of the wire codec. Text in this program is UTF-8 std::string;
// a charset says how it is laid out as bytes on the wire.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common::util {

enum class Charset { UTF_8, ISO_8859_1, US_ASCII };

class CharsetCodec {
public:
    // Case-insensitive; "UTF8" and "UTF-8" both name UTF-8. Unknown names give nothing.
    static std::optional<Charset> forName(std::string_view name);

    // Never fails on content: each malformed sequence becomes U+FFFD.
    static std::string decode(std::span<const uint8_t> bytes, Charset charset);

    // Encodes into out, which needs room for text.size() bytes (no charset here makes
    // more bytes than the UTF-8 text has); returns the count written. Characters the
    // charset cannot hold, and malformed UTF-8 in the text, become '?'.
    static std::size_t encodeInto(std::string_view text, Charset charset, uint8_t* out) noexcept;

    static bool isValidUtf8(std::span<const uint8_t> bytes) noexcept;
};

} // namespace common::util
