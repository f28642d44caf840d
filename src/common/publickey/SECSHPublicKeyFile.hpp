#pragma once
// The RFC 4716 public key form between "---- BEGIN SSH2 PUBLIC KEY ----" and
// "---- END SSH2 PUBLIC KEY ----". Header values are kept exactly as read
// (quotes included) and written back by toString.
#include "common/publickey/Base64EncodedFileFormat.hpp"
#include "common/publickey/SshPublicKeyFile.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::publickey {

class SECSHPublicKeyFile : public Base64EncodedFileFormat, public SshPublicKeyFile {
public:
    static constexpr const char* BEGIN = "---- BEGIN SSH2 PUBLIC KEY ----";
    static constexpr const char* END = "---- END SSH2 PUBLIC KEY ----";

    // Reads the container and checks that the blob decodes to a key: the container's
    // IOException, the key's (SshIOException), or IllegalArgumentException for a
    // body that is not Base64.
    explicit SECSHPublicKeyFile(std::span<const uint8_t> formattedKey);

    std::unique_ptr<common::ssh::components::SshPublicKey> toPublicKey() override;
    // The RFC 4716 text of the blob with the headers read; "Invalid encoding!" when
    // it cannot be written.
    std::string toString() const override;

    const std::vector<uint8_t>& getKeyBlobBytes() const noexcept { return keyBlob_; }

private:
    std::vector<uint8_t> keyBlob_;
};

} // namespace common::publickey
