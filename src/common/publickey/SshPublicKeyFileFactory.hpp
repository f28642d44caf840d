#pragma once
// Public keys from their SSH blobs, through the registry's public-key table.
#include "common/ssh/components/SshPublicKey.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace common::publickey {

class SshPublicKeyFileFactory {
public:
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
