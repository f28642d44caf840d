#pragma once
// A private key with its public key; signs into SSH signature blobs. The pair does
// not check that the two keys match.
#include "common/ssh/components/SignatureGenerator.hpp"

#include <cstddef>
#include <memory>

namespace common::ssh::components {

class SshPrivateKey;
class SshPublicKey;

class SshKeyPair : public SignatureGenerator {
public:
    SshKeyPair() = default;
    SshKeyPair(std::shared_ptr<SshPrivateKey> privateKey, std::shared_ptr<SshPublicKey> publicKey)
        : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}

    const std::shared_ptr<SshPrivateKey>& getPrivateKey() const noexcept { return privateKey_; }
    const std::shared_ptr<SshPublicKey>& getPublicKey() const noexcept { return publicKey_; }
    void setPrivateKey(std::shared_ptr<SshPrivateKey> key) { privateKey_ = std::move(key); }
    void setPublicKey(std::shared_ptr<SshPublicKey> key) { publicKey_ = std::move(key); }

    // key is not used: the pair signs with its own private key under the given name.
    // IOException when the private key fails (or is missing); nothing partial escapes.
    std::vector<uint8_t> sign(const SshPublicKey* key, const std::string& signatureAlgorithm,
                              std::span<const uint8_t> data) const override;

    // Both pairs must hold both keys; a pair missing one equals nothing, itself included.
    bool equals(const SshKeyPair& other) const;
    std::size_t hashCode() const; // the private key's; 0 without one

private:
    std::shared_ptr<SshPrivateKey> privateKey_;
    std::shared_ptr<SshPublicKey> publicKey_;
};

inline bool operator==(const SshKeyPair& a, const SshKeyPair& b) { return a.equals(b); }

} // namespace common::ssh::components
