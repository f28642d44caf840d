#pragma once
// What the Ed25519 and Ed448 key classes share: the two variants differ only in
// names and sizes. EdDSA itself (RFC 8032) is OpenSSL's one-shot signature.
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/FingerprintIdentity.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/util/SecureBytes.hpp"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <typeinfo>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::components::jce {

struct EdwardsVariant {
    const char* sshName;       // "ssh-ed25519"
    const char* libraryName;   // "Ed25519"
    std::size_t keyLength;     // raw public key and seed: 32 or 57
    std::size_t signatureLength;
};

inline constexpr EdwardsVariant ED25519{"ssh-ed25519", "Ed25519", 32, 64};
inline constexpr EdwardsVariant ED448{"ssh-ed448", "Ed448", 57, 114};

namespace edwards {

// The public key of a raw key, from the provider of the variant's key factory;
// SshException (JCE_ERROR) when OpenSSL refuses it (any other length included).
EvpPkeyPtr loadPublicKey(const EdwardsVariant& variant, std::span<const uint8_t> raw);
// A public-only copy of a key of the variant (public, or a pair).
EvpPkeyPtr publicCopy(const EdwardsVariant& variant, const EVP_PKEY* key);
std::vector<uint8_t> rawPublicKey(const EVP_PKEY* key);

// string(name), string(raw public key).
std::vector<uint8_t> encode(const EdwardsVariant& variant, const EVP_PKEY* key);
// Loads the blob's key; the blob must carry the variant's name.
EvpPkeyPtr decode(const EdwardsVariant& variant, std::span<const uint8_t> blob, std::size_t length);

// A signature blob (first uint32 the name's length) must carry the variant's
// name; otherwise the array is the raw signature. SshException (JCE_ERROR) for
// every failure other than a mismatch.
bool verifySignature(const EdwardsVariant& variant, const EVP_PKEY* key, std::span<const uint8_t> signature,
                     std::span<const uint8_t> data);
// OpenSSL's verdict on a raw signature; SshException (INTERNAL_ERROR) when it
// cannot verify at all.
bool verifyRaw(const EdwardsVariant& variant, const EVP_PKEY* key, std::span<const uint8_t> signature,
               std::span<const uint8_t> data);
// The provider of the variant's key factory; IllegalStateException when absent.
std::string test(const EdwardsVariant& variant);

// The private key of the first keyLength bytes (the seed; OpenSSH's 64-byte
// Ed25519 form is seed then public key); std::out_of_range when shorter.
EvpPkeyPtr loadPrivateKey(const EdwardsVariant& variant, std::span<const uint8_t> privateBytes);
// A private key of the variant, or SshException (INTERNAL_ERROR).
void checkPrivateKey(const EdwardsVariant& variant, const EVP_PKEY* key);
common::util::SecureBytes seed(const EVP_PKEY* key);
// The raw signature; IOException with OpenSSL's message on failure.
std::vector<uint8_t> sign(const EdwardsVariant& variant, const EVP_PKEY* key, std::span<const uint8_t> data);

} // namespace edwards

// The public key of one variant: empty from the factory until init, or complete
// from a constructor; never changed afterwards.
template <class Interface, const EdwardsVariant& V>
class EdwardsPublicKeyJCE : public Interface {
public:
    std::string getAlgorithm() const override { return V.sshName; }
    std::string getSigningAlgorithm() const override { return V.sshName; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    // The blob: string(name), string(raw key).
    std::vector<uint8_t> getEncoded() const override { return edwards::encode(V, key_.get()); }
    std::string getFingerprint() const override {
        return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
    }
    const EVP_PKEY* getJCEPublicKey() const override { return key_.get(); }
    // SshException "The encoded key is not <type>" (not logged) for another name;
    // "Failed to read encoded key data" after an ERROR line for a truncated blob
    // or a key OpenSSL refuses. Bytes after the key are ignored.
    void init(std::span<const uint8_t> blob, std::size_t /*offset*/, std::size_t length) override {
        key_ = edwards::decode(V, blob, length);
    }
    std::string test() override { return edwards::test(V); }
    bool verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const override {
        return edwards::verifySignature(V, key_.get(), signature, data);
    }

    // Sets the key from the raw public key; OpenSSL's refusal passes through.
    void loadPublicKey(std::span<const uint8_t> raw) { key_ = edwards::loadPublicKey(V, raw); }
    std::vector<uint8_t> decodeJCEKey() const { return edwards::rawPublicKey(key_.get()); }
    bool verifyJCESignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const {
        return edwards::verifyRaw(V, key_.get(), signature, data);
    }

    // Exactly the same class and the same fingerprint.
    bool equals(const SshPublicKey& other) const override {
        if (typeid(other) != typeid(*this)) return false;
        return fingerprint_identity::sameFingerprint(*this, other);
    }
    std::size_t hashCode() const override { return fingerprint_identity::fingerprintHash(*this); }

protected:
    EdwardsPublicKeyJCE() = default;
    // A public-only copy of a public key or a pair.
    explicit EdwardsPublicKeyJCE(const EVP_PKEY* key) : key_(edwards::publicCopy(V, key)) {}

private:
    EvpPkeyPtr key_;
};

// The private key of one variant; OpenSSL holds (and on free clears) the seed.
template <const EdwardsVariant& V>
class EdwardsPrivateKeyJCE : public SshEd25519PrivateKey {
public:
    // The raw signature; the name is not consulted. IOException on failure.
    std::vector<uint8_t> sign(std::span<const uint8_t> data, const std::string& /*signatureAlgorithm*/) const override {
        return edwards::sign(V, key_.get(), data);
    }
    // The seed, 32 or 57 bytes, in a buffer that wipes itself.
    common::util::SecureBytes getSeed() const { return edwards::seed(key_.get()); }
    const EVP_PKEY* getJCEPrivateKey() const noexcept { return key_.get(); }

    // Exactly the same class and the same seed, compared in constant time.
    bool equals(const SshPrivateKey& other) const override {
        if (typeid(other) != typeid(*this)) return false;
        const auto mine = getSeed();
        const auto theirs = dynamic_cast<const EdwardsPrivateKeyJCE&>(other).getSeed();
        return mine.size() == theirs.size() && CRYPTO_memcmp(mine.data(), theirs.data(), mine.size()) == 0;
    }
    // Over the public key, which the seed determines: equal keys hash alike and
    // nothing derived from the secret is left in memory.
    std::size_t hashCode() const override {
        try {
            const auto raw = edwards::rawPublicKey(key_.get());
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        } catch (const SshException&) {
            return 0;
        }
    }

protected:
    // Takes a generated key; SshException (INTERNAL_ERROR) when it is not a
    // private key of the variant.
    explicit EdwardsPrivateKeyJCE(EvpPkeyPtr key) : key_(std::move(key)) { edwards::checkPrivateKey(V, key_.get()); }
    // The seed from the first bytes; std::out_of_range when fewer are given.
    explicit EdwardsPrivateKeyJCE(std::span<const uint8_t> privateBytes)
        : key_(edwards::loadPrivateKey(V, privateBytes)) {}

    void loadPrivateKey(std::span<const uint8_t> privateBytes) { key_ = edwards::loadPrivateKey(V, privateBytes); }

private:
    EvpPkeyPtr key_;
};

} // namespace common::ssh::components::jce
