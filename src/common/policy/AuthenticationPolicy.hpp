#pragma once
// The authentication policy of a context: a banner, the mechanisms that must succeed
// and how often. Made on request like every policy; nothing in the client reads it.
#include "common/permissions/Permissions.hpp"
#include "common/policy/RequiredAuthenticationStrategy.hpp"

#include <optional>
#include <string>
#include <vector>

namespace common::policy {

class AuthenticationPolicy : public common::permissions::Permissions {
public:
    // Nothing granted, no banner, ONCE_PER_CONNECTION, no required mechanisms.
    AuthenticationPolicy() = default;

    const std::optional<std::string>& getBannerMessage() const noexcept { return bannerMessage_; }
    RequiredAuthenticationStrategy getRequiredAuthenticationStrategy() const noexcept { return strategy_; }
    const std::vector<std::string>& getRequiredMechanisms() const noexcept { return requiredMechanisms_; }

private:
    std::optional<std::string> bannerMessage_;
    RequiredAuthenticationStrategy strategy_ = RequiredAuthenticationStrategy::ONCE_PER_CONNECTION;
    std::vector<std::string> requiredMechanisms_;
};

} // namespace common::policy
