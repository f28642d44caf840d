#pragma once
// User keys and certificates made by ssh-keygen at test time, and their
// loading through our key-file readers. Test code only.
#include "common/publickey/SshPrivateKeyFile.hpp"
#include "common/publickey/SshPrivateKeyFileFactory.hpp"
#include "common/publickey/SshPublicKeyFile.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPublicKey.hpp"

#include "common/util/CommandSupport.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace user_key_test {

inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// ssh-keygen -t type [-b bits] -N passphrase [-m PEM]: the private key's path
// (the public key beside it, ".pub"). Throws when ssh-keygen fails.
inline std::filesystem::path makeKey(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& type, int bits = 0, const std::string& passphrase = "",
                                     bool pem = false) {
    const auto path = dir / name;
    const std::string command = "ssh-keygen -q -t " + type + (bits ? " -b " + std::to_string(bits) : "") +
                                " -N " + quoted(passphrase) + (pem ? " -m PEM" : "") + " -C '' -f " +
                                quoted(path.string()) + " </dev/null >/dev/null 2>&1";
    if (!testsupport::runCommand(command)) throw std::runtime_error("ssh-keygen failed: " + command);
    return path;
}

// ssh-keygen -s ca -I id -n principals [-V validity] over key.pub: the
// certificate's path (key-cert.pub).
inline std::filesystem::path certify(const std::filesystem::path& ca, const std::filesystem::path& key,
                                     const std::string& principals, const std::string& validity = "") {
    const std::string command = "ssh-keygen -q -s " + quoted(ca.string()) + " -I test-user -n " +
                                quoted(principals) + (validity.empty() ? "" : " -V " + quoted(validity)) + " " +
                                quoted(key.string() + ".pub") + " </dev/null >/dev/null 2>&1";
    if (!testsupport::runCommand(command)) throw std::runtime_error("ssh-keygen failed: " + command);
    return key.string() + "-cert.pub";
}

inline std::shared_ptr<common::publickey::SshPrivateKeyFile> parseKeyFile(const std::filesystem::path& path) {
    return common::publickey::SshPrivateKeyFileFactory::parse(path);
}

inline common::ssh::components::SshKeyPair loadPair(const std::filesystem::path& path,
                                                    std::optional<std::string> passphrase = std::nullopt) {
    return parseKeyFile(path)->toKeyPair(passphrase ? std::optional<std::string_view>(*passphrase) : std::nullopt);
}

// A public key or certificate file (".pub").
inline std::shared_ptr<common::ssh::components::SshPublicKey> loadPublicKey(const std::filesystem::path& path) {
    const auto bytes = testsupport::readFile(path);
    return common::publickey::SshPublicKeyFileFactory::parse(bytes)->toPublicKey();
}

// The key's private half with the certificate as its public key.
inline common::ssh::components::SshKeyPair certifiedPair(const std::filesystem::path& key,
                                                         const std::filesystem::path& certificate) {
    auto pair = loadPair(key);
    pair.setPublicKey(loadPublicKey(certificate));
    return pair;
}

} // namespace user_key_test
