#pragma once
// The key-exchange policy: a permission base with nothing granted and no settings yet.
#include "common/permissions/Permissions.hpp"

namespace common::policy {

class KeyExchangePolicy : public common::permissions::Permissions {
public:
    KeyExchangePolicy() = default;
};

} // namespace common::policy
