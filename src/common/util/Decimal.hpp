#pragma once
// Decimal text as the settings and configuration files write numbers.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace common::util {

// A decimal number with an optional sign and nothing else, within T's range;
// none otherwise (blanks, fractions and overflow included).
template <class T>
std::optional<T> parseDecimal(std::string_view text) {
    static_assert(std::numeric_limits<T>::is_integer && std::numeric_limits<T>::is_signed);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    if (!negative) return static_cast<T>(magnitude);
    return static_cast<T>(0 - magnitude); // two's complement: exact down to the minimum
}

} // namespace common::util
