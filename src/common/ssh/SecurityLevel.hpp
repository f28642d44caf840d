#pragma once
// The strength an algorithm reports; the registry drops what is below a context's level.
#include <cstdint>

namespace common::ssh {

// Ordered by number: a level is at least another when its number is not smaller.
enum class SecurityLevel : int32_t { NONE = 0, WEAK = 1, STRONG = 2, PARANOID = 3 };

constexpr bool isAtLeast(SecurityLevel level, SecurityLevel required) noexcept {
    return static_cast<int32_t>(level) >= static_cast<int32_t>(required);
}

const char* toString(SecurityLevel level) noexcept;

} // namespace common::ssh
