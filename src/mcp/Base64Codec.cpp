/*
 * Converts between bytes and Base64 text through one alphabet string, from which the reverse table
 * is built at compile time. Decoding splits the text at its first pad character and validates the
 * whole of it before producing a byte, so the conversion loop needs no error handling. Encoding
 * accepts any bytes and cannot be refused.
 */
#include "mcp/Base64Codec.hpp"

#include "common/util/Errors.hpp"

#include <array>
#include <cstddef>

namespace mcp {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
constexpr int8_t NOT_ALPHABET = -1;

constexpr std::array<int8_t, 256> decodingTable() {
    std::array<int8_t, 256> table{};
    // Filled first, so that every byte outside the 64 symbols, including those from 0x80 up, reads
    // as invalid.
    table.fill(NOT_ALPHABET);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> DECODING = decodingTable();

int8_t valueOf(char c) {
    // The cast keeps a negative char from indexing before the table.
    return DECODING[static_cast<unsigned char>(c)];
}

[[noreturn]] void refuse(const char* problem, std::size_t position) {
    throw common::util::IllegalArgumentException(std::string(problem) + " at position " + std::to_string(position));
}

// The text is client input: report where it is wrong, but never echo it.
void checkShape(std::string_view text, std::size_t dataEnd) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Everything from the first pad on must be padding, so "QQ=A" is refused at position 3 as
        // continuing after it.
        const bool padding = i >= dataEnd;
        if (padding ? text[i] == PAD : valueOf(text[i]) != NOT_ALPHABET) continue;
        if (padding && valueOf(text[i]) != NOT_ALPHABET) refuse("Base64 input continues after padding", i);
        refuse("Illegal character in Base64 input", i);
    }
    const std::size_t inLastGroup = dataEnd % 4;
    if (inLastGroup == 1) refuse("Base64 input ends in a single character", dataEnd - 1); // 6 bits make no byte
    const std::size_t padding = text.size() - dataEnd;
    if (padding == 0) return; // left out: allowed
    if (inLastGroup == 0) refuse("Misplaced Base64 padding", dataEnd);
    // A group of 2 characters needs 2 pads and one of 3 needs 1: "QQ=" is incomplete, reported at
    // position 2.
    const std::size_t needed = 4 - inLastGroup;
    if (padding < needed) refuse("Incomplete Base64 padding", dataEnd);
    if (padding > needed) refuse("Too much Base64 padding", dataEnd + needed);
}

} // namespace

std::string Base64Codec::encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; bytes.size() - i >= 3; i += 3) {
        const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += ALPHABET[group >> 18 & 0x3F];
        out += ALPHABET[group >> 12 & 0x3F];
        out += ALPHABET[group >> 6 & 0x3F];
        out += ALPHABET[group & 0x3F];
    }
    const std::size_t left = bytes.size() - i;
    if (left == 0) return out;
    // The second byte is read only when it exists; missing bits stay zero, so the single byte 0x41
    // becomes "QQ==".
    const uint32_t group = uint32_t{bytes[i]} << 16 | (left == 2 ? uint32_t{bytes[i + 1]} << 8 : 0u);
    out += ALPHABET[group >> 18 & 0x3F];
    out += ALPHABET[group >> 12 & 0x3F];
    out += left == 2 ? ALPHABET[group >> 6 & 0x3F] : PAD;
    out += PAD;
    return out;
}

std::vector<uint8_t> Base64Codec::decode(std::string_view text) {
    const std::size_t firstPad = text.find(PAD);
    const std::size_t dataEnd = firstPad == std::string_view::npos ? text.size() : firstPad;
    checkShape(text, dataEnd);

    std::vector<uint8_t> out;
    // Enough for a short last group too: 7 characters reserve 3 + 2 = 5 bytes.
    out.reserve(dataEnd / 4 * 3 + 2);
    uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < dataEnd; ++i) {
        // checkShape has ruled out -1 here. For "QU", 16 << 6 | 20 = 1044 holds 12 bits; shifting
        // out 4 gives 65 and leaves 4 bits waiting.
        bits = bits << 6 | static_cast<uint32_t>(valueOf(text[i]));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
            bits &= (1u << count) - 1; // keep only the bits not yet written
        }
    }
    return out; // unused low bits of a short last group are ignored, as most decoders do
}

} // namespace mcp
