#pragma once
// The vendor's own private key file between "---- BEGIN TARNWICK ENCRYPTED
// PRIVATE KEY ----" and "---- END TARNWICK ENCRYPTED PRIVATE KEY ----": an
// "ssh-dss" or "ssh-rsa" key record, optionally under 3DES-CBC with an MD5
// passphrase key and a fixed check value in front of the record. Never written.
#include "common/publickey/Base64EncodedFileFormat.hpp"
#include "common/publickey/SshPrivateKeyFile.hpp"
#include "common/util/SecureBytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace common::publickey {

class TarnwickPrivateKeyFile : public Base64EncodedFileFormat, public SshPrivateKeyFile {
public:
    static constexpr const char* BEGIN = "---- BEGIN TARNWICK ENCRYPTED PRIVATE KEY ----";
    static constexpr const char* END = "---- END TARNWICK ENCRYPTED PRIVATE KEY ----";
    // The check value that writers of the format put before the key record.
    static constexpr uint32_t COOKIE = 0x52f37abe;

    // Reads the container once; its IOExceptions propagate.
    explicit TarnwickPrivateKeyFile(std::span<const uint8_t> formattedKey);

    // True when the cipher name is "3des-cbc" in any letter case; false when the
    // blob cannot be read.
    bool isPassphraseProtected() override;
    // InvalidPassphraseException "The passphrase supplied was invalid!" when the check
    // value differs or the decrypted pair does not belong together; IOException
    // (SshIOException from the key classes) for a record that does not read.
    common::ssh::components::SshKeyPair toKeyPair(std::optional<std::string_view> passphrase) override;

    // The key record, decrypted when the file is encrypted.
    common::util::SecureBytes decryptKey(std::optional<std::string_view> passphrase);
    static common::util::SecureBytes makePassphraseKey(std::optional<std::string_view> passphrase);

private:
    const common::util::SecureBytes& keyBlob() const;

    std::optional<common::util::SecureBytes> keyBlob_;
    uint32_t cookie_ = COOKIE;
};

} // namespace common::publickey
