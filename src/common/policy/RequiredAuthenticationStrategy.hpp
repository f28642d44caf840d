#pragma once
// Whether the required mechanisms must succeed once per connection or in every attempt.
#include <cstdint>

namespace common::policy {

enum class RequiredAuthenticationStrategy : int32_t {
    ONCE_PER_CONNECTION = 0,
    ONCE_PER_AUTHENTICATION_ATTEMPT = 1,
};

} // namespace common::policy
