#pragma once
// Base64 of key files, public key text, fingerprints, SFTP handle texts, proxy
// credentials and the socket tools' data: the standard alphabet (RFC 4648
// section 4). decode is lenient on layout (whitespace skipped, bytes read by
// their low 7 bits, a short last group dropped) but refuses characters outside
// the alphabet; decodeStrict is for text straight from a client.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::util {

class Base64 {
public:
    static constexpr char PAD = '=';
    static constexpr char NEW_LINE = '\n';
    static constexpr std::size_t MAX_LINE_LENGTH = 64;

    // With noLineBreaks false an LF follows every 16th complete group of 4
    // characters (64 characters); the padded last group never ends a line.
    static std::string encodeBytes(std::span<const uint8_t> data, bool noLineBreaks);

    // The UTF-8 bytes of the text.
    static std::optional<std::vector<uint8_t>> decode(std::string_view text);
    // None for a character outside the alphabet, after writing
    // "Bad Base64 input character at <index>: <signed byte>(decimal)" to standard error.
    static std::optional<std::vector<uint8_t>> decode(std::span<const uint8_t> bytes);
    // As decode, but the line about a bad character goes to *message instead of
    // standard error (for callers that report it their own way).
    static std::optional<std::vector<uint8_t>> decode(std::span<const uint8_t> bytes, std::string* message);

    // Padding may be left out, but padding that is present must be complete.
    // Any character outside the alphabet (white space included) fails with an
    // IllegalArgumentException that names the problem and its 0-based position,
    // never the data itself. Unused low bits of a short last group are ignored.
    static std::vector<uint8_t> decodeStrict(std::string_view text);

    // One group of 4 characters from numSigBytes (1 to 3) bytes at source[sourceOffset],
    // written at destination[destinationOffset]; "=" fills what the bytes do not.
    static void encode3to4(std::span<const uint8_t> source, std::size_t sourceOffset, int numSigBytes,
                           std::span<char> destination, std::size_t destinationOffset);
    // The bytes of one group of 4 alphabet characters (and "=") at source[sourceOffset],
    // written at destination[destinationOffset]; returns their count, 1 to 3.
    // IllegalArgumentException for a group that holds no bytes ("=" first or second,
    // or a character outside the alphabet).
    static int decode4to3(std::span<const uint8_t> source, std::size_t sourceOffset,
                          std::span<uint8_t> destination, std::size_t destinationOffset);

    Base64() = delete;
};

} // namespace common::util
