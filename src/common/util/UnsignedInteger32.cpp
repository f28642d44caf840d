/*
 * Range-checked 32-bit arithmetic: each sum or difference is worked out in 64 bits and handed to
 * the constructor, which throws when it is out of range.
 */
#include "common/util/UnsignedInteger32.hpp"

#include "common/util/Errors.hpp"

namespace common::util {

UnsignedInteger32::UnsignedInteger32(int64_t value) : value_(value) {
    if (value < MIN_VALUE || value > MAX_VALUE) throw NumberFormatException("");
}

UnsignedInteger32 UnsignedInteger32::add(const UnsignedInteger32& a, const UnsignedInteger32& b) {
    return UnsignedInteger32(a.value_ + b.value_); // both below 2^32: no 64-bit overflow
}

UnsignedInteger32 UnsignedInteger32::add(const UnsignedInteger32& a, int32_t b) {
    // A negative b subtracts: 5 and -6 give -1, which throws.
    return UnsignedInteger32(a.value_ + b);
}

UnsignedInteger32 UnsignedInteger32::deduct(const UnsignedInteger32& a, const UnsignedInteger32& b) {
    return UnsignedInteger32(a.value_ - b.value_);
}

UnsignedInteger32 UnsignedInteger32::deduct(const UnsignedInteger32& a, int64_t b) {
    int64_t result;
    // b may be any 64-bit value; 0 minus INT64_MIN would overflow before the constructor could
    // check the result.
    if (__builtin_sub_overflow(a.value_, b, &result)) throw NumberFormatException("");
    return UnsignedInteger32(result);
}

std::string UnsignedInteger32::toString() const { return std::to_string(value_); }

} // namespace common::util
