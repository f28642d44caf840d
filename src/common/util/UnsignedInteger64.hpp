#pragma once
// An unsigned 64-bit wire value (file sizes and offsets, sequence numbers).
#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>

namespace common::util {

class BigInteger;

class UnsignedInteger64 {
public:
    static constexpr uint64_t MIN_VALUE = 0;
    static constexpr uint64_t MAX_VALUE = UINT64_MAX;
    static const UnsignedInteger64 ZERO; // for a size or offset that is absent

    constexpr UnsignedInteger64() noexcept = default;
    // Any unsigned value is taken; a negative signed one is a NumberFormatException.
    template <std::integral T>
    constexpr explicit UnsignedInteger64(T value) : value_(static_cast<uint64_t>(value)) {
        if constexpr (std::is_signed_v<T>)
            if (value < 0) throwOutOfRange();
    }
    // One big-endian two's-complement number; negative, above MAX_VALUE or empty input
    // is a NumberFormatException. Eight bytes with the top bit set are therefore refused.
    explicit UnsignedInteger64(std::span<const uint8_t> bytes);
    explicit UnsignedInteger64(const BigInteger& value);

    constexpr uint64_t value() const noexcept { return value_; }
    constexpr int64_t longValue() const noexcept { return static_cast<int64_t>(value_); }
    std::array<uint8_t, 8> toByteArray() const noexcept;
    constexpr int32_t hashCode() const noexcept { return static_cast<int32_t>(static_cast<uint32_t>(value_ ^ (value_ >> 32))); }
    std::string toString() const;

    friend constexpr bool operator==(const UnsignedInteger64&, const UnsignedInteger64&) noexcept = default;
    friend constexpr auto operator<=>(const UnsignedInteger64&, const UnsignedInteger64&) noexcept = default;

private:
    [[noreturn]] static void throwOutOfRange();
    uint64_t value_ = 0;
};

inline constexpr UnsignedInteger64 UnsignedInteger64::ZERO{};

} // namespace common::util

template <>
struct std::hash<common::util::UnsignedInteger64> {
    std::size_t operator()(const common::util::UnsignedInteger64& v) const noexcept {
        return std::hash<uint64_t>{}(v.value());
    }
};
