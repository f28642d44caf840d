/*
 * Decodes UTF-8 in one pass: the lead byte fixes the sequence length and the smallest value
 * allowed for it, continuation bytes add six bits each, and malformed input turns into U+FFFD.
 */
#include "common/sftp/CodePoints.hpp"

#include <cstdint>

static_assert(sizeof(wchar_t) == 4, "one wchar_t per code point");

namespace common::sftp {
namespace {

constexpr wchar_t REPLACEMENT = 0xFFFD;

bool isContinuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

} // namespace

std::wstring toCodePoints(std::string_view utf8) {
    std::wstring out;
    std::size_t i = 0;
    const std::size_t n = utf8.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        std::size_t need;
        uint32_t cp, min;
        if (b0 < 0x80) {
            out += static_cast<wchar_t>(b0);
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            // C0 and C1 are no valid leads, since two bytes starting with them could only encode
            // values below 0x80.
            need = 1, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < n && isContinuation(static_cast<unsigned char>(utf8[i + k])); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // k <= need means a continuation byte was missing; the rest refuses overlong forms,
        // surrogates and values past U+10FFFF. E0 80 80 gives cp 0, below min 0x800.
        if (k <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += REPLACEMENT;
            // For E2 82 41, k stops at 2, so 41 is decoded next as "A".
            i += k; // the malformed sequence as far as it went
            continue;
        }
        out += static_cast<wchar_t>(cp);
        i += k;
    }
    return out;
}

} // namespace common::sftp
