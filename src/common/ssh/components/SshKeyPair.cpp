/*
 * Wraps the private key's raw signature in an SSH blob, and compares pairs by asking the keys
 * themselves.
 */
#include "common/ssh/components/SshKeyPair.hpp"

#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"

namespace common::ssh::components {

std::vector<uint8_t> SshKeyPair::sign(const SshPublicKey* /*key*/, const std::string& signatureAlgorithm,
                                      std::span<const uint8_t> data) const {
    if (!privateKey_) throw common::util::IOException("The key pair has no private key");
    const std::vector<uint8_t> raw = privateKey_->sign(data, signatureAlgorithm);
    // Two length-prefixed strings: "ssh-ed25519" with a 64-byte signature gives 4 + 11 + 4 + 64 =
    // 83 bytes.
    common::util::ByteArrayWriter writer;
    writer.writeString(signatureAlgorithm);
    writer.writeBinaryString(raw);
    return writer.toByteArray();
}

bool SshKeyPair::equals(const SshKeyPair& other) const {
    if (!privateKey_ || !publicKey_ || !other.privateKey_ || !other.publicKey_) return false;
    return other.privateKey_->equals(*privateKey_) && other.publicKey_->equals(*publicKey_);
}

// Ignores the public key, so pairs that differ only there share a hash, though equals tells them
// apart.
std::size_t SshKeyPair::hashCode() const { return privateKey_ ? privateKey_->hashCode() : 0; }

} // namespace common::ssh::components
