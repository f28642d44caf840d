/*
 * Converts big-endian bytes or a BigInteger to a 64-bit value and back to eight bytes. Both
 * constructors check the range first, then shift in one byte at a time.
 */
#include "common/util/UnsignedInteger64.hpp"

#include "common/util/BigInteger.hpp"
#include "common/util/Errors.hpp"

namespace common::util {

void UnsignedInteger64::throwOutOfRange() { throw NumberFormatException(""); }

UnsignedInteger64::UnsignedInteger64(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes[0] >= 0x80) throwOutOfRange(); // no number, or a negative one
    // Leading zeros do not count towards the eight bytes: 00 followed by eight ff bytes is
    // accepted and gives MAX_VALUE.
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) ++i;
    if (bytes.size() - i > 8) throwOutOfRange();
    for (; i < bytes.size(); ++i) value_ = value_ << 8 | bytes[i];
}

UnsignedInteger64::UnsignedInteger64(const BigInteger& value) {
    if (value.isNegative() || value.bitLength() > 64) throwOutOfRange();
    for (uint8_t b : value.toUnsigned()) value_ = value_ << 8 | b;
}

std::array<uint8_t, 8> UnsignedInteger64::toByteArray() const noexcept {
    std::array<uint8_t, 8> out{};
    // The shift runs from 56 down to 0, so the highest byte comes first.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(value_ >> (56 - 8 * i));
    return out;
}

std::string UnsignedInteger64::toString() const { return std::to_string(value_); }

} // namespace common::util
