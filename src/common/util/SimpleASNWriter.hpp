#pragma once
// The minimal DER writer: the caller writes each tag byte, then a content with its length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace common::util {

class SimpleASNWriter {
public:
    // The low 8 bits of the value.
    void writeByte(int value);
    // The shortest definite form: one byte below 0x80, else 0x81 to 0x84 and the
    // big-endian bytes. IllegalArgumentException above 0xffffffff.
    void writeLength(std::size_t length);
    // writeLength of the count, then the bytes.
    void writeData(std::span<const uint8_t> data);
    std::vector<uint8_t> toByteArray() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

} // namespace common::util
