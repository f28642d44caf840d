/*
 * Formats bytes as hex rows, joins texts, tests for blank text and trims leading zeros. The
 * functions keep no state between calls and build each result from their arguments alone. In a
 * dump, each byte's digits go straight to the output while its character is gathered in a separate
 * string, which is appended and cleared at the end of the row.
 */
#include "common/util/Utils.hpp"

namespace common::util {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The per-byte step of a dump: the digits, the column character, the space.
void appendByte(std::string& out, std::string& column, uint8_t b, bool spaced, bool textColumn) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0x0f]);
    if (textColumn) column.push_back(b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.');
    if (spaced) out.push_back(' ');
}

void appendColumn(std::string& out, std::string& column) {
    out += " [ ";
    out += column;
    out += " ]";
    column.clear();
}

} // namespace

std::string Utils::bytesToHex(std::span<const uint8_t> data, int wrap, bool spaced, bool textColumn) {
    const std::size_t length = data.size();
    // With no wrap the whole input is one row. Empty input then gives a width of 0, which must
    // return before the division below.
    const std::size_t width = wrap > 0 ? static_cast<std::size_t>(wrap) : length;
    if (width == 0) return {};
    std::string out;
    std::string column;
    const std::size_t rows = length / width;
    std::size_t at = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t i = 0; i < width; ++i) appendByte(out, column, data[at++], spaced, textColumn);
        if (textColumn) appendColumn(out, column);
        if (length > width) out.push_back('\n');
    }
    const std::size_t rest = length % width;
    for (std::size_t i = 0; i < rest; ++i) appendByte(out, column, data[at++], spaced, textColumn);
    if (textColumn) {
        // A short last row is padded so that its column lines up: 33 bytes at wrap 32 leave a rest
        // of 1, so 31 blank cells follow, three characters wide when spaced and two when not.
        const std::size_t missing = rest == 0 ? 0 : width - rest;
        for (std::size_t i = 0; i < missing; ++i) {
            out += spaced ? "   " : "  ";
            column.push_back(' ');
        }
        appendColumn(out, column);
    }
    return out;
}

std::string Utils::csv(std::span<const std::string> texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The test looks at the text built so far, not at the item: "", "a", "", "b" gives "a,,b".
        if (i > 0 && !out.empty()) out.push_back(',');
        out += texts[i];
    }
    return out;
}

bool Utils::isBlank(std::optional<std::string_view> text) noexcept {
    if (!text) return true;
    for (char c : *text)
        if (static_cast<unsigned char>(c) > ' ') return false;
    return true;
}

std::vector<uint8_t> Utils::stripLeadingZeros(std::span<const uint8_t> bytes) {
    std::size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0) ++start;
    if (start == bytes.size()) // empty, or zeros only: no byte stops the scan
        return bytes.empty() ? std::vector<uint8_t>{} : std::vector<uint8_t>{0};
    // Steps back onto the last zero skipped: 00 00 80 gives 00 80, while 00 00 7f gives 7f. Input
    // that starts with 80 has no zero to keep and stays unchanged.
    if ((bytes[start] & 0x80) != 0 && start > 0) --start;
    return {bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()};
}

std::string Utils::generateThreadDump(std::span<const std::string> threadStates) {
    std::string out;
    for (const auto& state : threadStates) {
        out += state;
        out.push_back('\n');
    }
    return out;
}

} // namespace common::util
