#pragma once
// One call each for writing a public key as one line and reading a public key
// or certificate from text.
#include "common/ssh/components/SshPublicKey.hpp"

#include <memory>
#include <string>

namespace common::publickey {

class SshKeyUtils {
public:
    // "<algorithm> <base64 blob>", then " <comment>" when the trimmed comment is not
    // empty; no line end. IOException "Failed to encode public key".
    static std::string getFormattedKey(const common::ssh::components::SshPublicKey& key, const std::string& comment);
    // The RFC 4716 form or the one-line form; IOException as SshPublicKeyFileFactory::parse.
    static std::unique_ptr<common::ssh::components::SshPublicKey> getPublicKey(const std::string& text);

    SshKeyUtils() = delete;
};

} // namespace common::publickey
