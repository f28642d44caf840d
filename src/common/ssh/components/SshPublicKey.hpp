#pragma once
// A public key as the core meets it: a component of the public-key table with its
// wire blob and its fingerprint. The key types add decoding, verification and the rest.
#include "common/ssh/SecureComponent.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace common::ssh::components {

class SshPublicKey : public common::ssh::SecureComponent {
public:
    ~SshPublicKey() override = default;

    // The SSH wire encoding (the public key blob); may throw SshException.
    virtual std::vector<uint8_t> getEncoded() const = 0;
    // SshKeyFingerprint::getFingerprint of the key's own blob with "SHA256"; a
    // certificate answers for the key it certifies. May throw SshException.
    virtual std::string getFingerprint() const = 0;
};

} // namespace common::ssh::components
