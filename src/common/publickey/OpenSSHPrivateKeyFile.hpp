#pragma once
// Private keys in PEM blocks: PKCS #1 "RSA PRIVATE KEY", OpenSSL's "DSA PRIVATE
// KEY", SEC 1 "EC PRIVATE KEY" (the first three optionally under "DEK-Info"), and
// OpenSSH's own "OPENSSH PRIVATE KEY" (openssh-key-v1). Every decrypted pair is
// checked with a signature round before it is returned, so a wrong passphrase
// never yields a wrong key.
#include "common/publickey/SshPrivateKeyFile.hpp"
#include "common/util/SecureBytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace common::publickey {

class OpenSSHPrivateKeyFile : public SshPrivateKeyFile {
public:
    // Key files are small; anything larger is not one.
    static constexpr std::size_t MAX_FILE_SIZE = 1u << 20;

    // IOException "Formatted key data is not a valid OpenSSH key format" unless
    // isFormatted. The bytes are copied and wiped when the object goes.
    explicit OpenSSHPrivateKeyFile(std::span<const uint8_t> formattedKey);

    // True when the bytes (at most MAX_FILE_SIZE) read as a PEM block of any type.
    static bool isFormatted(std::span<const uint8_t> formattedKey);

    // Whether toKeyPair needs a passphrase; damaged input answers true.
    bool isPassphraseProtected() override;
    // IOException when the PEM text or its DEK-Info decryption fails; every failure
    // of the key structures is InvalidPassphraseException with the failure's message.
    common::ssh::components::SshKeyPair toKeyPair(std::optional<std::string_view> passphrase) override;

    // The openssh-key-v1 payload of an "OPENSSH PRIVATE KEY" block: the last public
    // key with the last private key. InvalidPassphraseException for a wrong or
    // missing passphrase (and a failed tag or pair check); SshException from the
    // key classes; IOException for everything else.
    static common::ssh::components::SshKeyPair getOpenSSHKeyPair(std::span<const uint8_t> payload,
                                                                 std::optional<std::string_view> passphrase);

private:
    common::util::SecureBytes formattedKey_;
};

} // namespace common::publickey
