#pragma once
// The SSH.COM private key file between "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"
// and "---- END SSH2 ENCRYPTED PRIVATE KEY ----" (magic 0x3f6ff9eb), as puttygen
// exports it: an RSA or DSA key, optionally under 3DES-CBC with an MD5 passphrase
// key. Never written.
#include "common/publickey/Base64EncodedFileFormat.hpp"
#include "common/publickey/SshPrivateKeyFile.hpp"
#include "common/util/SecureBytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace common::publickey {

class SSHCOMPrivateKeyFile : public Base64EncodedFileFormat, public SshPrivateKeyFile {
public:
    static constexpr const char* BEGIN = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
    static constexpr const char* END = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";
    static constexpr uint32_t MAGIC = 0x3f6ff9eb;

    // IOException "Key is not formatted in the ssh.com format" without both markers.
    explicit SSHCOMPrivateKeyFile(std::span<const uint8_t> formattedKey);

    // True when the cipher name is exactly "3des-cbc"; false for anything unreadable.
    bool isPassphraseProtected() override;
    // IOException for a wrong magic or an unsupported cipher; for key data that does
    // not read (or a pair that does not belong together) InvalidPassphraseException
    // "The passphrase supplied was invalid!" when encrypted, else IOException
    // "Bad SSH.com private key format!".
    common::ssh::components::SshKeyPair toKeyPair(std::optional<std::string_view> passphrase) override;

    static common::util::SecureBytes makePassphraseKey(std::optional<std::string_view> passphrase);

private:
    common::util::SecureBytes formattedKey_;
};

} // namespace common::publickey
