#pragma once
// The bytes that a JSON string holds as they stand, and a scan for runs of
// them: both JSON writers and the request parser's long-string pass use it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mcp::protocol {

// Printable ASCII other than the quote and the backslash, and DEL: no escape,
// no control character, no byte of a multi-byte character.
inline constexpr auto JSON_PLAIN = [] {
    std::array<bool, 256> plain{};
    for (int b = 0x20; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
    return plain;
}();

// The end of the run of plain bytes from i (at most text.size()): sixteen at a
// time where SSE2 is there (every x86-64), else eight, while none of them is a
// control byte, a byte above 0x7F, a quote or a backslash. The writers scan
// each large Base64 text several times over, so the width shows in a tool
// call's time.
inline std::size_t plainRunEnd(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (text.size() - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        // max(v, 0x1F) == 0x1F for a control byte; the byte itself brings its top bit.
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, control), control), v),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(special); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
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
