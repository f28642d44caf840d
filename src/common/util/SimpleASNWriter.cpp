/*
 * Appends DER bytes to a growing buffer, putting the shortest length form before each content.
 */
#include "common/util/SimpleASNWriter.hpp"

#include "common/util/Errors.hpp"

#include <string>

namespace common::util {

void SimpleASNWriter::writeByte(int value) { out_.push_back(static_cast<uint8_t>(value)); }

void SimpleASNWriter::writeLength(std::size_t length) {
    if (length < 0x80) {
        out_.push_back(static_cast<uint8_t>(length));
        return;
    }
    // Keeps the count below within four bytes, so no high byte is silently dropped.
    if (length > 0xffffffffu) throw IllegalArgumentException("DER length " + std::to_string(length));
    // For 256, a shift by 8 leaves 1 and by 16 leaves 0: count is 2 and the output is 82 01 00.
    int count = 1;
    while (count < 4 && length >> (8 * count) != 0) ++count;
    out_.push_back(static_cast<uint8_t>(0x80 + count));
    for (int i = count - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

void SimpleASNWriter::writeData(std::span<const uint8_t> data) {
    writeLength(data.size());
    out_.insert(out_.end(), data.begin(), data.end());
}

} // namespace common::util
