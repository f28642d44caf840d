/*
 * Converts between UTF-8 text and the bytes of three charsets. Both directions skip over the
 * leading ASCII run with asciiPrefix(), since those bytes are the same in each charset. From there
 * nextCodePoint() walks UTF-8 one sequence at a time, giving a length of at least 1 even on
 * malformed input, so the loops always advance. Decoding substitutes U+FFFD for what it cannot
 * read, and encoding substitutes '?'.
 */
#include "common/util/CharsetCodec.hpp"

#include <array>
#include <cstring>

namespace common::util {
namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD"; // U+FFFD

// Folds ASCII letters of a only, independent of locale, so b must already be lower case.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false; // the names below are lower case
    }
    return true;
}

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t asciiPrefix(const uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        // The mask tests the top bit of all eight bytes at once, whatever the byte order. On a
        // hit, the byte loop below finds the exact place; it also handles a tail shorter than
        // eight.
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// The code point at p, or -1 for a malformed sequence. len gets the bytes taken; for a
// malformed sequence that is its longest valid prefix, at least one byte (the Unicode
// practice for U+FFFD substitution).
int32_t nextCodePoint(const uint8_t* p, std::size_t n, std::size_t& len) noexcept {
    // Needs n >= 1. Example: E2 82 AC starts with cp = 2, becomes 2 * 64 + 2 = 130, then 130 * 64
    // + 44 = 8364, which is U+20AC, with len 3.
    const uint8_t b0 = p[0];
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    int32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms; they end in the last
    // branch, as do stray continuation bytes and F5 upward.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;      // no overlong forms
        else if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;      // no overlong forms
        else if (b0 == 0xF4) hi = 0x8F; // nothing above U+10FFFF
    } else {
        len = 1;
        return -1;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The length test comes first so that a cut-off sequence is not read past its end. For E2
        // 82 41 the failure is at i = 2, so len is 2 and the 41 is read next as a character of its
        // own.
        if (i >= n || p[i] < lo || p[i] > hi) {
            len = i;
            return -1;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
        // The narrowed range applies to the second byte only.
        lo = 0x80;
        hi = 0xBF;
    }
    len = need + 1;
    return cp;
}

// Covers code points up to U+FFFF. E9 gives C0 | 3 and 80 | 29, that is C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string decodeUtf8(const uint8_t* p, std::size_t n) {
    std::size_t i = asciiPrefix(p, n), len = 0;
    while (i < n && nextCodePoint(p + i, n - i, len) >= 0) i += len;
    // Fully valid input is copied in one go. Otherwise i stands at the first malformed sequence,
    // and only the rest needs rebuilding.
    if (i == n) return std::string(reinterpret_cast<const char*>(p), n);
    std::string out(reinterpret_cast<const char*>(p), i); // valid so far
    while (i < n) {
        if (nextCodePoint(p + i, n - i, len) >= 0) out.append(reinterpret_cast<const char*>(p + i), len);
        else out.append(REPLACEMENT);
        i += len;
    }
    return out;
}

std::string decodeSingleByte(const uint8_t* p, std::size_t n, bool latin1) {
    std::size_t i = asciiPrefix(p, n);
    std::string out(reinterpret_cast<const char*>(p), i);
    if (i == n) return out;
    // Leaves two bytes for each byte after the prefix, the most Latin-1 needs: n = 10 with i = 4
    // reserves 16. U+FFFD takes three, so for US_ASCII the string may still grow.
    out.reserve(n + (n - i));
    for (; i < n; ++i) {
        if (p[i] < 0x80) out.push_back(static_cast<char>(p[i]));
        else if (latin1) appendUtf8(out, p[i]);
        else out.append(REPLACEMENT);
    }
    return out;
}

} // namespace

std::optional<Charset> CharsetCodec::forName(std::string_view name) {
    // Entries in these lists must be lower case, or equalsIgnoreCase() will not match them.
    static constexpr std::array<std::string_view, 2> utf8{"utf-8", "utf8"};
    static constexpr std::array<std::string_view, 6> latin1{"iso-8859-1", "iso8859-1", "iso8859_1",
                                                            "iso_8859_1", "latin1",    "8859_1"};
    static constexpr std::array<std::string_view, 3> ascii{"us-ascii", "ascii", "iso646-us"};
    for (auto n : utf8)
        if (equalsIgnoreCase(name, n)) return Charset::UTF_8;
    for (auto n : latin1)
        if (equalsIgnoreCase(name, n)) return Charset::ISO_8859_1;
    for (auto n : ascii)
        if (equalsIgnoreCase(name, n)) return Charset::US_ASCII;
    return std::nullopt;
}

std::string CharsetCodec::decode(std::span<const uint8_t> bytes, Charset charset) {
    switch (charset) {
    case Charset::UTF_8: return decodeUtf8(bytes.data(), bytes.size());
    case Charset::ISO_8859_1: return decodeSingleByte(bytes.data(), bytes.size(), true);
    case Charset::US_ASCII: return decodeSingleByte(bytes.data(), bytes.size(), false);
    }
    // Reached only by a value outside the enumerators.
    return {};
}

std::size_t CharsetCodec::encodeInto(std::string_view text, Charset charset, uint8_t* out) noexcept {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t n = text.size();
    // w never passes i: each step consumes len bytes and writes at most len, which is why
    // text.size() bytes of room are enough.
    std::size_t i = asciiPrefix(p, n), w = i, len = 0;
    if (i > 0) std::memcpy(out, p, i);
    const uint32_t highest = charset == Charset::UTF_8 ? 0x10FFFF : charset == Charset::ISO_8859_1 ? 0xFF : 0x7F;
    while (i < n) {
        const int32_t cp = nextCodePoint(p + i, n - i, len);
        // For ISO_8859_1, the text C3 A9 E2 82 AC gives E9 for the first character and '?' for
        // U+20AC, which is above FF, so 2 is returned.
        if (cp < 0 || static_cast<uint32_t>(cp) > highest) {
            out[w++] = '?';
        } else if (charset == Charset::UTF_8) {
            std::memcpy(out + w, p + i, len);
            w += len;
        } else {
            out[w++] = static_cast<uint8_t>(cp);
        }
        i += len;
    }
    return w;
}

bool CharsetCodec::isValidUtf8(std::span<const uint8_t> bytes) noexcept {
    const uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = asciiPrefix(p, n), len = 0;
    while (i < n && nextCodePoint(p + i, n - i, len) >= 0) i += len;
    // The loop stops early only at a malformed sequence, so reaching the end means valid; empty
    // input counts as valid.
    return i == n;
}

} // namespace common::util
