/*
 * Holds the shared behaviour of the RSA certificate types as free functions, since those types are
 * siblings. decodeKey turns the blob's two numbers into a plain key; bitLength, jceKey and verify
 * answer from a key the certificate stores, while equals and hashCode use the fingerprint.
 */
#include "common/ssh/components/jce/OpenSshRsaCertificate.hpp"

#include "common/ssh/SshException.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"

#include <functional>

namespace common::ssh::components::jce {

namespace rsacert {

std::unique_ptr<Ssh2RsaPublicKey> decodeKey(common::util::ByteArrayReader& reader) {
    try {
        // The exponent comes first on the wire, but the constructor takes the modulus first;
        // swapping the two reads would swap the numbers.
        const auto exponent = reader.readBigInteger();
        const auto modulus = reader.readBigInteger();
        return std::make_unique<Ssh2RsaPublicKey>(modulus, exponent);
    } catch (const std::exception&) {
        const auto failure = std::current_exception();
        common::publickey::OpenSshCertificate::writeTrace(failure);
        throw SshException("Failed to obtain RSA public key instance", SshException::INTERNAL_ERROR, failure);
    }
}

bool equals(const SshPublicKey& self, const SshPublicKey& other) {
    // The RSA certificate types also inherit SshRsaPublicKey, so this cast lets a certificate
    // match a plain key.
    if (!dynamic_cast<const SshRsaPublicKey*>(&other)) return false;
    try {
        return self.getFingerprint() == other.getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

std::size_t hashCode(const SshPublicKey& self) {
    try {
        return std::hash<std::string>{}(self.getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

std::string test() { return Ssh2RsaPublicKey().test(); }

int32_t bitLength(const std::unique_ptr<SshPublicKey>& key) { return key ? key->getBitLength() : 0; }

const EVP_PKEY* jceKey(const std::unique_ptr<SshPublicKey>& key) { return key ? key->getJCEPublicKey() : nullptr; }

bool verify(const SshPublicKey* key, std::span<const uint8_t> signature, std::span<const uint8_t> data) {
    if (!key) throw SshException("The certificate holds no key", SshException::JCE_ERROR);
    return key->verifySignature(signature, data);
}

} // namespace rsacert

} // namespace common::ssh::components::jce
