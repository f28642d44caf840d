/*
 * Hands ComponentManager a factory for the JCE manager rather than an instance; if install throws,
 * the once_flag stays unset and a later call tries again.
 */
#include "common/publickey/InstallComponents.hpp"

#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/jce/JCEComponentManager.hpp"

#include <memory>
#include <mutex>

namespace common::publickey {

using common::ssh::components::ComponentManager;

void installComponents() {
    static std::once_flag once;
    std::call_once(once, [] {
        ComponentManager::install([]() -> std::unique_ptr<ComponentManager> {
            return std::make_unique<common::ssh::components::jce::JCEComponentManager>();
        });
    });
}

} // namespace common::publickey
