/*
 * Maps an algorithm name to a key pair: the built-in names go straight to the ComponentManager,
 * and other names are looked up among the KeyGeneratorFactory providers.
 */
#include "common/publickey/SshKeyPairGenerator.hpp"

#include "common/publickey/KeyGeneratorFactory.hpp"
#include "common/ssh/components/ComponentFactory.hpp"
#include "common/ssh/components/ComponentManager.hpp"

namespace common::publickey {

using common::ssh::components::ComponentFactory;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshKeyPair;

SshKeyPair SshKeyPairGenerator::generateKeyPair(const std::string& algorithm, int32_t bits) {
    const auto& manager = ComponentManager::getInstance();
    // bits is not used for the two Edwards curves, whose key size is fixed.
    if (algorithm == "ed25519" || algorithm == "ssh-ed25519") return manager.generateEd25519KeyPair();
    if (algorithm == "ed448" || algorithm == "ssh-ed448") return manager.generateEd448KeyPair();
    if (algorithm == "ecdsa") return manager.generateEcdsaKeyPair(bits);
    if (algorithm == "ssh-rsa" || algorithm == "rsa" || algorithm == "RSA") return manager.generateRsaKeyPair(bits);

    // Reached only by names not matched above, so a provider cannot replace a built-in one.
    ComponentFactory<KeyGenerator> generators(nullptr);
    for (const auto& factory : KeyGeneratorFactory::providers()) generators.add(factory);
    return generators.getInstance(algorithm)->generateKeyPair(bits);
}

} // namespace common::publickey
