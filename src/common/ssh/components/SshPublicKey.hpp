#pragma once
// A public key as the SSH layers meet it: a component of the public-key table with
// its wire blob, fingerprint and signature check.
#include "common/ssh/SecureComponent.hpp"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::components {

// Made empty by a factory and loaded once by init, or complete from a constructor;
// never changed afterwards, so a loaded key may be shared between threads.
class SshPublicKey : public common::ssh::SecureComponent {
public:
    ~SshPublicKey() override = default;

    // Size in bits (RSA: the modulus). Only RSA keys and RSA certificates answer.
    virtual int32_t getBitLength() const { return 0; }
    // The SSH wire encoding (the public key blob); may throw SshException.
    virtual std::vector<uint8_t> getEncoded() const = 0;
    // SshKeyFingerprint::getFingerprint of the key's own blob with "SHA256"; a
    // certificate answers for the key it certifies. May throw SshException.
    virtual std::string getFingerprint() const = 0;
    // The library key this object wraps (owned by the object); null where the type
    // does not wrap one.
    virtual const EVP_PKEY* getJCEPublicKey() const { return nullptr; }
    // The signature name used by default and for a raw signature.
    virtual std::string getSigningAlgorithm() const = 0;
    // Loads an empty key from at most length bytes from the start of blob (callers
    // pass offset 0). SshException on failure.
    virtual void init(std::span<const uint8_t> blob, std::size_t offset, std::size_t length) = 0;
    // The provider that serves the type; IllegalStateException when the library lacks
    // an algorithm the type needs.
    virtual std::string test() = 0;
    // True when valid, false when well formed but not matching; SshException for
    // what cannot be decoded, what the library refuses, or the wrong algorithm.
    virtual bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const = 0;
    // The name at the head of the blob; only RSA keys and certificates have one
    // apart from getAlgorithm.
    virtual std::string getEncodingAlgorithm() const { return getAlgorithm(); }

    virtual bool equals(const SshPublicKey& other) const = 0;
    virtual std::size_t hashCode() const = 0;
};

inline bool operator==(const SshPublicKey& a, const SshPublicKey& b) { return a.equals(b); }

// Marker interfaces: the system uses them only in type tests. An RSA certificate
// is both a certificate and an RSA key, so the RSA marker shares its base.
class SshRsaPublicKey : public virtual SshPublicKey {};
class SshDsaPublicKey : public SshPublicKey {};
class SshEd25519PublicKey : public SshPublicKey {};
class SshEd448PublicKey : public SshPublicKey {};

} // namespace common::ssh::components
