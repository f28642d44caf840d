#pragma once
// The provider interface of the client's key-exchange methods, and the list of
// providers built into the program.
#include "common/ssh/components/ComponentInstanceFactory.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"

#include <memory>
#include <vector>

namespace client {

// Stateless; shared by every context.
class SshKeyExchangeClientFactory : public common::ssh::components::ComponentInstanceFactory<orvanta::ssh::SshKeyExchange> {
public:
    // The providers in their fixed order; the context tests each one.
    static std::vector<std::shared_ptr<const SshKeyExchangeClientFactory>> providers();
};

} // namespace client
