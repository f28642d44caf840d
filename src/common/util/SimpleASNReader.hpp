#pragma once
// The minimal DER reader with which signatures, EC key encodings and PEM private keys
// are taken apart: the caller asserts each tag, then reads a length or a content.
// DER comes from outside (keys, peers): every read past the end is an IOException.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/util/SecureBytes.hpp"

namespace common::util {

class SimpleASNReader {
public:
    explicit SimpleASNReader(std::span<const uint8_t> data); // copies the bytes

    // The next byte, 0 to 255.
    int getByte();
    // Reads the next byte; IOException "Assertion failed, next byte value is <hex>
    // instead of asserted <hex>" when it is not the expected one (it stays consumed).
    void assertByte(int expected);
    // A DER length: below 0x80 the byte itself; 0x80 reads as 0; else the low 7 bits
    // count the big-endian length bytes that follow (at most 4). Four bytes with
    // the top bit set give a negative value, which getData refuses.
    int32_t getLength();
    // getLength, then that many bytes, copied.
    std::vector<uint8_t> getData();

    std::size_t position() const noexcept { return position_; }
    std::size_t available() const noexcept { return data_.size() - position_; }

private:
    SecureBytes data_; // may hold a private key: wiped when the reader goes
    std::size_t position_ = 0;
};

} // namespace common::util
