#pragma once
// Public key text and public keys from their SSH blobs, through the registry's
// public-key table.
#include "common/publickey/SshPublicKeyFile.hpp"
#include "common/ssh/components/SshPublicKey.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace common::publickey {

class SshPublicKeyFileFactory {
public:
    // The RFC 4716 form when both its markers occur, else the one-line form (whose key
    // is decoded once as a check). IOException "Unable to parse key, format could not
    // be identified" for neither; other IOExceptions pass unchanged, and any other
    // failure becomes "An error occurred parsing a public key file! Is the file corrupt?".
    static std::unique_ptr<SshPublicKeyFile> parse(std::span<const uint8_t> formattedKey);

    // The type comes from the blob's leading name. An SshException (a name the
    // table lacks, a blob the type refuses) arrives wrapped in SshIOException;
    // reader failures are IOException.
    static std::unique_ptr<common::ssh::components::SshPublicKey> decodeSSH2PublicKey(
        std::span<const uint8_t> blob);
    // The type is the caller's; the blob's own name is checked by the key alone.
    static std::unique_ptr<common::ssh::components::SshPublicKey> decodeSSH2PublicKey(
        const std::string& algorithm, std::span<const uint8_t> blob);
};

} // namespace common::publickey
