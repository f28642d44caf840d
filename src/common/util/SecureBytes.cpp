/*
 * Wipes memory through explicit_bzero, skipping null pointers and empty ranges.
 */
#include "common/util/SecureBytes.hpp"

#include <string.h>

namespace common::util {

void secureWipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n > 0) explicit_bzero(p, n);
}

} // namespace common::util
