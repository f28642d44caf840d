/*
 * Keeps the value in a signed 64-bit field, wider than its range, so that a result below zero or
 * above the maximum is still visible to the constructor's check. The add and deduct functions
 * leave their operands alone and return a new object built through that constructor. Comparison,
 * hashing and text all work from the same field.
 */
#pragma once
// An unsigned 32-bit wire value (channel windows, request ids, flags). Arithmetic never
// wraps: a result outside 0..4294967295 is a NumberFormatException.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace common::util {

class UnsignedInteger32 {
public:
    static constexpr int64_t MIN_VALUE = 0;
    static constexpr int64_t MAX_VALUE = 4294967295;

    constexpr UnsignedInteger32() noexcept = default;
    explicit UnsignedInteger32(int64_t value); // NumberFormatException outside the range

    static UnsignedInteger32 add(const UnsignedInteger32& a, const UnsignedInteger32& b);
    static UnsignedInteger32 add(const UnsignedInteger32& a, int32_t b);
    static UnsignedInteger32 deduct(const UnsignedInteger32& a, const UnsignedInteger32& b);
    static UnsignedInteger32 deduct(const UnsignedInteger32& a, int64_t b);

    constexpr int64_t longValue() const noexcept { return value_; }
    // Reinterprets the low 32 bits as signed: 2147483647 stays as it is, 2147483648 becomes
    // -2147483648 and 4294967295 becomes -1. Use longValue() where size or order matters.
    constexpr int32_t intValue() const noexcept { return static_cast<int32_t>(static_cast<uint32_t>(value_)); }
    constexpr int32_t hashCode() const noexcept { return intValue(); }
    std::string toString() const;

    friend constexpr bool operator==(const UnsignedInteger32&, const UnsignedInteger32&) noexcept = default;
    friend constexpr auto operator<=>(const UnsignedInteger32&, const UnsignedInteger32&) noexcept = default;

private:
    int64_t value_ = 0;
};

} // namespace common::util

template <>
struct std::hash<common::util::UnsignedInteger32> {
    std::size_t operator()(const common::util::UnsignedInteger32& v) const noexcept {
        return static_cast<std::size_t>(v.longValue());
    }
};
