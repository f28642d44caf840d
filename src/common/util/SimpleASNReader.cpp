/*
 * Walks a private copy of DER bytes with one position that only moves forward. Content reads take
 * their count from a length read, which starts with a single-byte read, and what is left is
 * checked before the position moves. A failed read does not put back the bytes consumed before it.
 */
#include "common/util/SimpleASNReader.hpp"

#include "common/util/Errors.hpp"

#include <cstdio>
#include <string>

namespace common::util {
namespace {

std::string hex(uint32_t value) {
    // Holds the eight hex digits of a 32-bit value and the terminator.
    char text[9];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

} // namespace

SimpleASNReader::SimpleASNReader(std::span<const uint8_t> data) : data_(data.begin(), data.end()) {}

int SimpleASNReader::getByte() {
    if (available() == 0) throw IOException("DER data ends at byte " + std::to_string(position_));
    return data_[position_++];
}

void SimpleASNReader::assertByte(int expected) {
    const int actual = getByte();
    if (actual != expected)
        throw IOException("Assertion failed, next byte value is " + hex(static_cast<uint32_t>(actual)) +
                          " instead of asserted " + hex(static_cast<uint32_t>(expected)));
}

int32_t SimpleASNReader::getLength() {
    const int first = getByte();
    if (first < 0x80) return first;
    const int count = first - 0x80;
    if (count == 0) return 0; // the indefinite form is not read as such
    if (count > 4) throw IOException("DER length of " + std::to_string(count) + " bytes");
    // Checked once for all length bytes, since the loop below indexes data_ without a check of its
    // own.
    if (static_cast<std::size_t>(count) > available())
        throw IOException("DER length of " + std::to_string(count) + " bytes exceeds the " +
                          std::to_string(available()) + " left");
    // The bytes 82 01 00 give count 2, then 0x01, then 0x0100, which is 256.
    uint32_t length = 0;
    for (int i = 0; i < count; ++i) length = length << 8 | data_[position_++];
    return static_cast<int32_t>(length);
}

std::vector<uint8_t> SimpleASNReader::getData() {
    const int32_t length = getLength();
    // The bytes 84 FF FF FF FF arrive here as -1.
    if (length < 0) throw IOException("Negative DER length " + std::to_string(length));
    if (static_cast<std::size_t>(length) > available())
        throw IOException("DER content of " + std::to_string(length) + " bytes exceeds the " +
                          std::to_string(available()) + " left");
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(position_);
    position_ += static_cast<std::size_t>(length);
    return {first, first + length};
}

} // namespace common::util
