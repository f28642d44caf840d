#pragma once
// A parsed private key file. An implementer keeps the file's bytes and works
// from them on every call, so toKeyPair may be tried once per passphrase; nothing
// is decrypted before toKeyPair. One thread at a time per object.
#include "common/ssh/components/SshKeyPair.hpp"

#include <optional>
#include <string_view>

namespace common::publickey {

class SshPrivateKeyFile {
public:
    virtual ~SshPrivateKeyFile() = default;

    // True when toKeyPair needs a passphrase.
    virtual bool isPassphraseProtected() = 0;

    // The public key with its private key. The passphrase is absent when the caller
    // has none; it is only read during the call. InvalidPassphraseException when the
    // key cannot be decrypted or decoded with it; IOException for text that is not a
    // key file of the implementer's format.
    virtual common::ssh::components::SshKeyPair toKeyPair(std::optional<std::string_view> passphrase) = 0;
};

} // namespace common::publickey
