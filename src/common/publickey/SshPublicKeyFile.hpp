#pragma once
// A parsed public key text, in the one-line form or the RFC 4716 form.
#include "common/ssh/components/SshPublicKey.hpp"

#include <memory>
#include <string>

namespace common::publickey {

class SshPublicKeyFile {
public:
    virtual ~SshPublicKeyFile() = default;

    // A new key object on every call; IOException (SshIOException for what the key
    // type refuses) when the text does not decode.
    virtual std::unique_ptr<common::ssh::components::SshPublicKey> toPublicKey() = 0;
    // The key's text in the object's own form.
    virtual std::string toString() const = 0;
};

} // namespace common::publickey
