#include "common/util/Base64.hpp"

#include "common/util/Errors.hpp"
#include "common/util/SimdPath.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZENTROPE_BASE64_AVX2 1
#endif

namespace common::util {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Classes of the decoding table besides the 6-bit values 0..63.
constexpr int8_t WHITE_SPACE = -5;
constexpr int8_t PAD_CLASS = -1;
constexpr int8_t INVALID = -9;

// Indexed by the codes 0..126; code 127, one past the end, is invalid too.
constexpr std::array<int8_t, 127> makeDecodabet() {
    std::array<int8_t, 127> table{};
    for (auto& entry : table) entry = INVALID;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    table['='] = PAD_CLASS;
    table['\t'] = WHITE_SPACE;
    table['\n'] = WHITE_SPACE;
    table['\r'] = WHITE_SPACE;
    table[' '] = WHITE_SPACE;
    return table;
}

constexpr auto DECODABET = makeDecodabet();

int8_t classify(uint8_t code) { return code < DECODABET.size() ? DECODABET[code] : INVALID; }

// The byte's value as a signed number: 0xaa, read as "*", prints as -86.
std::string badCharacter(std::size_t index, uint8_t byte) {
    return "Bad Base64 input character at " + std::to_string(index) + ": " +
           std::to_string(static_cast<int8_t>(byte)) + "(decimal)";
}

void checkRange(std::size_t size, std::size_t offset, std::size_t count) {
    if (offset > size || count > size - offset) throw std::out_of_range("Base64 group outside the array");
}

// The 6-bit value of an alphabet character, or -1; nothing else is data here.
int8_t strictValue(char c) {
    const int8_t value = classify(static_cast<uint8_t>(c));
    return value >= 0 ? value : -1;
}

[[noreturn]] void refuse(const char* problem, std::size_t position) {
    throw IllegalArgumentException(std::string(problem) + " at position " + std::to_string(position));
}

// The two characters of every 12-bit value: half a group in one lookup.
constexpr auto PAIRS = [] {
    std::array<char, 2 * 4096> table{};
    for (std::size_t v = 0; v < 4096; ++v) {
        table[2 * v] = ALPHABET[v >> 6];
        table[2 * v + 1] = ALPHABET[v & 0x3f];
    }
    return table;
}();

// The 6-bit value of every byte, 0xFF for all but the alphabet: the strict
// decoder's one lookup per character.
constexpr auto STRICT_VALUES = [] {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) entry = 0xFF;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<uint8_t>(i);
    return table;
}();

// The text is client input: report where it is wrong, but never echo it.
// Checks from position `from` on; everything before it is known to be data.
void checkStrictShape(std::string_view text, std::size_t dataEnd, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const bool padding = i >= dataEnd;
        if (padding ? text[i] == Base64::PAD : strictValue(text[i]) >= 0) continue;
        if (padding && strictValue(text[i]) >= 0) refuse("Base64 input continues after padding", i);
        refuse("Illegal character in Base64 input", i);
    }
    const std::size_t inLastGroup = dataEnd % 4;
    if (inLastGroup == 1) refuse("Base64 input ends in a single character", dataEnd - 1); // 6 bits make no byte
    const std::size_t padding = text.size() - dataEnd;
    if (padding == 0) return; // left out: allowed
    if (inLastGroup == 0) refuse("Misplaced Base64 padding", dataEnd);
    const std::size_t needed = 4 - inLastGroup;
    if (padding < needed) refuse("Incomplete Base64 padding", dataEnd);
    if (padding > needed) refuse("Too much Base64 padding", dataEnd + needed);
}

#if defined(ZENTROPE_BASE64_AVX2)
// Whole blocks at once where the CPU has AVX2, asked at run time: the build
// targets plain x86-64. A tool call carries several hundred KiB of Base64
// either way, and a group at a time was most of its coding.
bool haveAvx2() { return SimdPath::current() >= SimdPath::Level::AVX2; }

__attribute__((target("avx2"))) __m256i within(__m256i c, char low, char high) {
    // Signed compares: bytes from 0x80 up are negative, below every range.
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(low - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), c));
}

// 32 characters to 24 bytes; false, with nothing written, when any of the
// 32 is outside the alphabet.
__attribute__((target("avx2"))) bool decode32(const unsigned char* in, uint8_t* out) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i upper = within(c, 'A', 'Z');
    const __m256i lower = within(c, 'a', 'z');
    const __m256i digit = within(c, '0', '9');
    const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i valid =
        _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(plus, slash)));
    if (_mm256_movemask_epi8(valid) != -1) return false;
    // What each class adds to its code to make the 6-bit value.
    const __m256i shift = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-65)), _mm256_and_si256(lower, _mm256_set1_epi8(-71))),
        _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(4)),
                        _mm256_or_si256(_mm256_and_si256(plus, _mm256_set1_epi8(19)),
                                        _mm256_and_si256(slash, _mm256_set1_epi8(16)))));
    const __m256i values = _mm256_add_epi8(c, shift);
    // Pairs into 12 bits, then pairs of those into the group's 24, whose three
    // bytes the shuffle puts in order: 12 of every 16, then the lanes closed up.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i ordered = _mm256_shuffle_epi8(
        groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                                 13, 12, -1, -1, -1, -1));
    const __m256i packed = _mm256_permutevar8x32_epi32(ordered, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
    return true;
}

// 24 bytes to 32 characters; reads 28, so the caller leaves 4 to spare.
__attribute__((target("avx2"))) void encode24(const uint8_t* in, char* out) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    // Each group's three bytes b0 b1 b2 as b1 b0 b2 b1 in its 32 bits, so
    // that the four 6-bit fields each lie within a 16-bit half.
    const __m256i spread = _mm256_shuffle_epi8(
        bytes, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7,
                                10, 9, 11, 10));
    const __m256i firstThird = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)),
                                                  _mm256_set1_epi32(0x04000040));
    const __m256i secondFourth = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)),
                                                    _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(firstThird, secondFourth);
    // The alphabet's four ranges and two singles as offsets from the value:
    // 13 picks 'A', 0 'a', 1 to 10 the digits, 11 '+' and 12 '/'.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i belowLower = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    range = _mm256_or_si256(range, _mm256_and_si256(belowLower, _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0, 71, -4, -4,
                                             -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range)));
}
#endif

} // namespace

std::string Base64::encodeBytes(std::span<const uint8_t> data, bool noLineBreaks) {
    const std::size_t whole = data.size() / 3 * 3;
    const std::size_t groups = (data.size() + 2) / 3;
    // A break after every 16th complete group (whole / 48 of them), never after the padded one.
    std::string out((groups * 4) + (noLineBreaks ? 0 : whole / 48), '\0');
    const uint8_t* in = data.data();
    char* at = out.data();
    std::size_t lineGroups = 0;
    std::size_t i = 0;
#if defined(ZENTROPE_BASE64_AVX2)
    if (noLineBreaks && haveAvx2())
        for (; i + 28 <= whole; i += 24, at += 32) encode24(in + i, at);
#endif
    for (; i < whole; i += 3) {
        const uint32_t bits = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        std::memcpy(at, &PAIRS[2 * (bits >> 12)], 2);
        std::memcpy(at + 2, &PAIRS[2 * (bits & 0xfff)], 2);
        at += 4;
        if (!noLineBreaks && ++lineGroups == MAX_LINE_LENGTH / 4) {
            *at++ = NEW_LINE;
            lineGroups = 0;
        }
    }
    if (whole < data.size()) encode3to4(data, whole, static_cast<int>(data.size() - whole), {at, 4}, 0);
    return out;
}

void Base64::encode3to4(std::span<const uint8_t> source, std::size_t sourceOffset, int numSigBytes,
                        std::span<char> destination, std::size_t destinationOffset) {
    if (numSigBytes < 1 || numSigBytes > 3)
        throw IllegalArgumentException("Base64 group of " + std::to_string(numSigBytes) + " bytes");
    checkRange(source.size(), sourceOffset, static_cast<std::size_t>(numSigBytes));
    checkRange(destination.size(), destinationOffset, 4);
    uint32_t bits = 0;
    for (int i = 0; i < 3; ++i)
        bits = bits << 8 | (i < numSigBytes ? source[sourceOffset + static_cast<std::size_t>(i)] : 0u);
    char* out = destination.data() + destinationOffset;
    out[0] = ALPHABET[bits >> 18 & 0x3f];
    out[1] = ALPHABET[bits >> 12 & 0x3f];
    out[2] = numSigBytes > 1 ? ALPHABET[bits >> 6 & 0x3f] : PAD;
    out[3] = numSigBytes > 2 ? ALPHABET[bits & 0x3f] : PAD;
}

int Base64::decode4to3(std::span<const uint8_t> source, std::size_t sourceOffset,
                       std::span<uint8_t> destination, std::size_t destinationOffset) {
    checkRange(source.size(), sourceOffset, 4);
    const uint8_t* in = source.data() + sourceOffset;
    // A "=" third makes 1 byte and the fourth is not looked at; a "=" fourth makes 2.
    const int count = in[2] == PAD ? 1 : in[3] == PAD ? 2 : 3;
    checkRange(destination.size(), destinationOffset, static_cast<std::size_t>(count));
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        int8_t value = 0;
        if (i <= count) {
            value = classify(in[i]);
            if (value < 0) throw IllegalArgumentException("Base64 group without bytes");
        }
        bits = bits << 6 | static_cast<uint32_t>(value);
    }
    uint8_t* out = destination.data() + destinationOffset;
    for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(bits >> (16 - 8 * i));
    return count;
}

std::optional<std::vector<uint8_t>> Base64::decode(std::string_view text) {
    return decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> Base64::decode(std::span<const uint8_t> bytes) {
    std::string message;
    auto result = decode(bytes, &message);
    if (!result) std::fprintf(stderr, "%s\n", message.c_str());
    return result;
}

std::optional<std::vector<uint8_t>> Base64::decode(std::span<const uint8_t> bytes, std::string* message) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() * 3 / 4);
    uint8_t group[4];
    std::size_t groupIndex[4]; // where each character of the group stood, for the message
    std::size_t filled = 0;
    uint8_t decoded[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t code = bytes[i] & 0x7f;
        const int8_t kind = classify(code);
        if (kind == WHITE_SPACE) continue;
        if (kind == INVALID) {
            if (message) *message = badCharacter(i, bytes[i]);
            return std::nullopt;
        }
        group[filled] = code;
        groupIndex[filled] = i;
        if (++filled < 4) continue;
        // A pad in the first or second place leaves the group without a byte:
        // refused like a character outside the alphabet, at the place of that pad.
        for (std::size_t k = 0; k < 2; ++k)
            if (group[k] == PAD) {
                if (message) *message = badCharacter(groupIndex[k], bytes[groupIndex[k]]);
                return std::nullopt;
            }
        const int count = decode4to3(group, 0, decoded, 0);
        out.insert(out.end(), decoded, decoded + count);
        filled = 0;
        if (code == PAD) break; // the text ends at a padded group
    }
    return out; // a group of 1 to 3 characters left over is dropped
}

std::vector<uint8_t> Base64::decodeStrict(std::string_view text) {
    const std::size_t firstPad = text.find(PAD);
    const std::size_t dataEnd = firstPad == std::string_view::npos ? text.size() : firstPad;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());

    // Whole groups first; a character outside the alphabet sends the text to
    // the full check, which names the first one.
    const std::size_t wholeEnd = dataEnd / 4 * 4;
    std::vector<uint8_t> out(wholeEnd / 4 * 3 + (dataEnd % 4 == 0 ? 0 : dataEnd % 4 - 1));
    uint8_t* at = out.data();
    std::size_t i = 0;
#if defined(ZENTROPE_BASE64_AVX2)
    if (haveAvx2())
        for (; i + 32 <= wholeEnd; i += 32, at += 24)
            if (!decode32(in + i, at)) checkStrictShape(text, dataEnd); // throws
#endif
    for (; i < wholeEnd; i += 4) {
        const uint32_t a = STRICT_VALUES[in[i]], b = STRICT_VALUES[in[i + 1]];
        const uint32_t c = STRICT_VALUES[in[i + 2]], d = STRICT_VALUES[in[i + 3]];
        if ((a | b | c | d) & 0x80) checkStrictShape(text, dataEnd); // throws
        const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
        at[0] = static_cast<uint8_t>(bits >> 16);
        at[1] = static_cast<uint8_t>(bits >> 8);
        at[2] = static_cast<uint8_t>(bits);
        at += 3;
    }
    checkStrictShape(text, dataEnd, wholeEnd); // the short last group and the padding
    uint32_t bits = 0;
    for (std::size_t i = wholeEnd; i < dataEnd; ++i) bits = bits << 6 | STRICT_VALUES[in[i]];
    // 2 characters carry 1 byte and 4 unused bits, 3 carry 2 bytes and 2 unused bits.
    if (dataEnd - wholeEnd == 2) *at = static_cast<uint8_t>(bits >> 4);
    if (dataEnd - wholeEnd == 3) {
        at[0] = static_cast<uint8_t>(bits >> 10);
        at[1] = static_cast<uint8_t>(bits >> 2);
    }
    return out;
}

} // namespace common::util
