#pragma once
// The bytes that a JSON string holds as they stand, and a scan for runs of
// them: both JSON writers and the request parser's long-string pass use it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mcp::protocol {

// Printable ASCII other than the quote and the backslash, and DEL: no escape,
// no control character, no byte of a multi-byte character.
inline constexpr auto JSON_PLAIN = [] {
    std::array<bool, 256> plain{};
    for (int b = 0x20; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
    return plain;
}();

// The end of the run of plain bytes from i: eight at a time while none of
// them is a control byte, a byte above 0x7F, a quote or a backslash.
inline std::size_t plainRunEnd(std::string_view text, std::size_t i) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    while (text.size() - i >= 8) {
        std::uint64_t v;
        std::memcpy(&v, text.data() + i, 8);
        const std::uint64_t special =
            ((v - ONES * 0x20) | v | hasZero(v ^ (ONES * '"')) | hasZero(v ^ (ONES * '\\'))) & HIGHS;
        if (special != 0) break;
        i += 8;
    }
    while (i < text.size() && JSON_PLAIN[static_cast<unsigned char>(text[i])]) ++i;
    return i;
}

} // namespace mcp::protocol
