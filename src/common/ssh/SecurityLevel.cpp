/*
 * Gives each level's enumerator name as a string literal, so nothing needs freeing.
 */
#include "common/ssh/SecurityLevel.hpp"

namespace common::ssh {

const char* toString(SecurityLevel level) noexcept {
    switch (level) {
    case SecurityLevel::NONE: return "NONE";
    case SecurityLevel::WEAK: return "WEAK";
    case SecurityLevel::STRONG: return "STRONG";
    case SecurityLevel::PARANOID: return "PARANOID";
    }
    // Reached by a number outside 0 to 3 cast to the enum.
    return "UNKNOWN";
}

} // namespace common::ssh
