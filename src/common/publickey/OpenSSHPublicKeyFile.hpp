#pragma once
// The one-line public key form: "<algorithm> <base64 blob>[ <comment>]", as in
// id_*.pub files and authorized_keys lines (options before the algorithm are
// passed over).
#include "common/publickey/SshPublicKeyFile.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::publickey {

class OpenSSHPublicKeyFile : public SshPublicKeyFile {
public:
    explicit OpenSSHPublicKeyFile(std::span<const uint8_t> formattedKey);
    // The key's algorithm name, a space and its blob in Base64 on one line, then a
    // space and the comment when the trimmed comment is not empty; no line end.
    // IOException "Failed to encode public key" when the key cannot be encoded.
    OpenSSHPublicKeyFile(const common::ssh::components::SshPublicKey& key, const std::string& comment);

    // True when some token before the last names an algorithm of the public-key
    // table and the text after it is Base64; never throws.
    static bool isFormatted(std::span<const uint8_t> formattedKey);

    // Decodes the key and records the comment (the text after the blob, trimmed).
    std::unique_ptr<common::ssh::components::SshPublicKey> toPublicKey() override;
    std::string toString() const override;

    const std::string& getComment() const noexcept { return comment_; }
    const std::vector<uint8_t>& getFormattedKey() const noexcept { return formattedKey_; }

private:
    std::vector<uint8_t> formattedKey_;
    std::string comment_;
};

} // namespace common::publickey
