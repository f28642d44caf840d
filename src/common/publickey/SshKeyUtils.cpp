/*
 * Thin wrappers that turn a public key into its one-line text and text back into a key, leaving
 * formats and errors to the file classes.
 */
#include "common/publickey/SshKeyUtils.hpp"

#include "common/publickey/OpenSSHPublicKeyFile.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"

#include <span>

namespace common::publickey {

std::string SshKeyUtils::getFormattedKey(const common::ssh::components::SshPublicKey& key,
                                         const std::string& comment) {
    return OpenSSHPublicKeyFile(key, comment).toString();
}

std::unique_ptr<common::ssh::components::SshPublicKey> SshKeyUtils::getPublicKey(const std::string& text) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The parsed file object lasts until this statement ends; the caller owns the key.
    return SshPublicKeyFileFactory::parse(bytes)->toPublicKey();
}

} // namespace common::publickey
