/*
 * Handles an Ed25519 certificate's key through a plain SshEd25519PublicKeyJCE: decodePublicKey
 * stores one in publicKey_, and verifySignature passes its work on to it. Equality and hash rest
 * on the fingerprint instead.
 */
#include "common/ssh/components/jce/OpenSshEd25519Certificate.hpp"

#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"

#include <functional>
#include <typeinfo>

namespace common::ssh::components::jce {

std::string OpenSshEd25519Certificate::test() { return edwards::test(ED25519); }

bool OpenSshEd25519Certificate::verifySignature(std::span<const uint8_t> signature,
                                                std::span<const uint8_t> data) const {
    if (!publicKey_) throw SshException("The certificate holds no key", SshException::JCE_ERROR);
    return publicKey_->verifySignature(signature, data);
}

void OpenSshEd25519Certificate::decodePublicKey(common::util::ByteArrayReader& reader) {
    try {
        const auto raw = reader.readBinaryStringView();
        // Checked before the key is built, so publicKey_ keeps its earlier value when the length
        // is wrong.
        if (raw.size() != ED25519.keyLength)
            throw SshException("An Ed25519 key has " + std::to_string(ED25519.keyLength) + " bytes",
                               SshException::INTERNAL_ERROR);
        publicKey_ = std::make_unique<SshEd25519PublicKeyJCE>(raw);
    } catch (const std::exception&) {
        const auto failure = std::current_exception();
        writeTrace(failure);
        throw SshException("Failed to obtain Ed25519 public key instance", SshException::INTERNAL_ERROR, failure);
    }
}

bool OpenSshEd25519Certificate::equals(const SshPublicKey& other) const {
    // Exact types are compared, so an object of a class derived from either is unequal even with
    // the same fingerprint.
    if (typeid(other) != typeid(SshEd25519PublicKeyJCE) && typeid(other) != typeid(OpenSshEd25519Certificate))
        return false;
    try {
        return getFingerprint() == other.getFingerprint();
    } catch (const SshException&) {
        // Without a fingerprint nothing is equal, not even the object to itself.
        return false;
    }
}

std::size_t OpenSshEd25519Certificate::hashCode() const {
    try {
        // Same source as equals, so equal certificates hash alike.
        return std::hash<std::string>{}(getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

} // namespace common::ssh::components::jce
