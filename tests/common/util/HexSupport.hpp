/*
 * Converts between hex text and bytes, so that test tables can state binary data readably and
 * compare results as strings.
 */
#pragma once
// Hex text for test tables: "00 00 00 02 fb 2e" and "00000002fb2e" read the same.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Pairs up digits through high, which is -1 between pairs: for "fb" it holds 15, then 15 << 4 | 11
// = 251 is pushed. Spaces are skipped even inside a pair; any other character, or an odd number of
// digits, throws.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else throw std::invalid_argument("bad hex");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex");
    return out;
}

// Writes lower case with single spaces between bytes, so expected strings must have that exact
// form; no bytes give an empty string.
inline std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace testsupport
