/*
 * Reads and writes ECDSA public keys as SSH blobs and verifies signatures with them through
 * OpenSSL. The SSH name, verify algorithm and curve are fixed at construction, while the library
 * key comes either from an existing key or later from init, which accepts only a blob of the same
 * name and curve. Until a key is loaded, encoding and verifying throw. Verification first turns
 * SSH's two integers into the DER form that OpenSSL reads. The table of curve names also serves
 * the private key class.
 */
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SimpleASNWriter.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>

namespace common::ssh::components::jce {

using common::logger::Log;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

using common::util::EvpMdCtxPtr;
using common::util::EvpMdPtr;
using common::util::takeOpenSslError;

// Any name but the two tested gives SHA256, so a further curve with another digest needs a branch
// here as well as in ecdsaCurveNames.
const char* digestOf(const std::string& verifyAlgorithm) {
    if (verifyAlgorithm == "SHA384withECDSA") return "SHA384";
    if (verifyAlgorithm == "SHA512withECDSA") return "SHA512";
    return "SHA256";
}

// DER INTEGER of a value: the shortest two's complement (a 00 before a set top bit).
void writeInteger(common::util::SimpleASNWriter& out, const BigInteger& value) {
    out.writeByte(0x02);
    out.writeData(value.toTwosComplement());
}

std::vector<uint8_t> derSignature(std::span<const uint8_t> raw) {
    ByteArrayReader reader(raw);
    const BigInteger r = reader.readBigInteger();
    const BigInteger s = reader.readBigInteger();
    // The integers go into a writer of their own because the SEQUENCE header needs their total
    // length. With 32-byte P-256 values where only r has its top bit set, r takes 2 + 33 = 35
    // bytes and s 2 + 32 = 34. The contents are 69 bytes, so the result starts 30 45 and is 71
    // bytes long.
    common::util::SimpleASNWriter integers;
    writeInteger(integers, r);
    writeInteger(integers, s);
    common::util::SimpleASNWriter sequence;
    sequence.writeByte(0x30);
    sequence.writeData(integers.toByteArray());
    return sequence.toByteArray();
}

} // namespace

// Maps aliases to one set of names by exact, case-sensitive match. The verify and sign names
// differ only in the case of "with", and digestOf knows the verify spelling alone: given
// "SHA384WithECDSA" it would fall through to SHA256. Keep the two fields in the order of the
// struct.
EcdsaCurveNames ecdsaCurveNames(const std::string& curveName) {
    if (curveName == "prime256v1" || curveName == "secp256r1" || curveName == "nistp256")
        return {"ecdsa-sha2-nistp256", "secp256r1", "SHA256withECDSA", "SHA256WithECDSA", "SHA256"};
    if (curveName == "secp384r1" || curveName == "nistp384")
        return {"ecdsa-sha2-nistp384", "secp384r1", "SHA384withECDSA", "SHA384WithECDSA", "SHA384"};
    if (curveName == "secp521r1" || curveName == "nistp521")
        return {"ecdsa-sha2-nistp521", "secp521r1", "SHA512withECDSA", "SHA512WithECDSA", "SHA512"};
    throw common::util::IOException("Unsupported curve name " + curveName);
}

Ssh2EcdsaSha2NistPublicKey::Ssh2EcdsaSha2NistPublicKey(const EVP_PKEY* key, const std::string& curveName) {
    const EcdsaCurveNames names = ecdsaCurveNames(curveName);
    // A key on another curve would write a blob that no peer can read.
    if (ECUtils::curveNameOf(key) != names.curveName)
        throw common::util::IOException("Unsupported curve name " + curveName + " for the key given");
    sshName_ = names.sshName;
    verifyAlgorithm_ = names.verifyAlgorithm;
    curveName_ = names.curveName;
    // Only the public point is kept, never a scalar that came with a pair.
    key_ = ECUtils::decodeKey(ECUtils::publicOctets(key), curveName_);
}

std::vector<uint8_t> Ssh2EcdsaSha2NistPublicKey::getPublicOctet() const {
    if (!key_) throw SshException("The ECDSA key is not loaded", SshException::BAD_API_USAGE);
    return ECUtils::publicOctets(key_.get());
}

EcGroupPtr Ssh2EcdsaSha2NistPublicKey::getCurveParams(const std::string& curveName) {
    try {
        return ECUtils::curveOf(curveName);
    } catch (const std::exception&) {
        // The library's own failure stays nested as the cause.
        std::throw_with_nested(common::util::IllegalStateException("Failed to get curve parameters for " + curveName));
    }
}

std::vector<uint8_t> Ssh2EcdsaSha2NistPublicKey::getEncoded() const {
    try {
        ByteArrayWriter writer(32);
        writer.writeString(sshName_);
        // The curve id is what follows the last hyphen: in "ecdsa-sha2-nistp256" rfind gives 10,
        // so substr(11) yields "nistp256". init derives the id it expects in the same way.
        writer.writeString(sshName_.substr(sshName_.rfind('-') + 1));
        writer.writeBinaryString(getPublicOctet());
        return writer.toByteArray();
    } catch (const std::exception&) {
        // Replaces the BAD_API_USAGE that getPublicOctet throws for an empty key, so callers see
        // INTERNAL_ERROR here.
        throw SshException("Failed to encode public key", SshException::INTERNAL_ERROR);
    }
}

std::string Ssh2EcdsaSha2NistPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void Ssh2EcdsaSha2NistPublicKey::init(std::span<const uint8_t> blob, std::size_t /*offset*/, std::size_t length) {
    try {
        ByteArrayReader reader(blob, 0, std::min(length, blob.size()));
        // The blob must be of this type and curve; a point alone proves neither.
        const std::string name = reader.readString();
        const std::string curveId = reader.readString();
        if (name != sshName_ || curveId != sshName_.substr(sshName_.rfind('-') + 1))
            throw SshException("The encoded key is not " + sshName_, SshException::INTERNAL_ERROR);
        const auto octets = reader.readBinaryStringView();
        const auto params = getCurveParams(curveName_);
        // Format and curve membership are checked before the library key is built. key_ is
        // assigned last, so a failed init leaves an earlier key in place.
        if (!ECUtils::fromByteArray(octets, params.get()))
            throw SshException("The EC point is not an uncompressed point on " + curveName_,
                               SshException::INTERNAL_ERROR);
        key_ = ECUtils::decodeKey(octets, curveName_);
    } catch (const std::exception&) {
        // The specific reason goes to the log only; the exception thrown next carries just the
        // general message.
        Log::error("Failed to decode public key blob", std::current_exception());
        throw SshException("Failed to decode public key blob", SshException::INTERNAL_ERROR);
    }
}

// Needs no loaded key: it asks whether the algorithms can be had, and returns the name of the
// provider behind the key factory. The digest is fetched with the same properties that
// verifySignature uses, then released.
std::string Ssh2EcdsaSha2NistPublicKey::test() {
    try {
        const auto keyFactory = JCEProvider::getKeyFactory(JCEProvider::getEcdsaAlgorithmName());
        JCEProvider::getSignature("ECDSA");
        const std::string properties = JCEProvider::getFetchProperties(verifyAlgorithm_);
        EvpMdPtr md(
            EVP_MD_fetch(nullptr, digestOf(verifyAlgorithm_), properties.empty() ? nullptr : properties.c_str()));
        if (!md) throw SshException(verifyAlgorithm_ + " Signature not available: " + takeOpenSslError(),
                                    SshException::JCE_ERROR);
        return JCEProvider::getProviderName(EVP_KEYMGMT_get0_provider(keyFactory.get()));
    } catch (const std::exception& e) {
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

bool Ssh2EcdsaSha2NistPublicKey::verifySignature(std::span<const uint8_t> signature,
                                                 std::span<const uint8_t> data) const {
    try {
        std::span<const uint8_t> raw = signature;
        ByteArrayReader reader(signature);
        // Tells the two signature forms apart. In a blob the first uint32 is the length of the
        // name, 19 for "ecdsa-sha2-nistp256"; in the raw form it is the length of r, typically 32
        // or 33 on P-256. The raw span still starts at the first byte, so derSignature reads that
        // length again.
        const int64_t first = reader.readInt();
        if (first == static_cast<int64_t>(sshName_.size())) {
            std::vector<uint8_t> nameBytes(sshName_.size());
            const int64_t got = reader.read(nameBytes);
            // A truncated signature can yield fewer bytes than asked for, or a negative count.
            // Cutting the buffer to what arrived makes the name comparison fail.
            nameBytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            if (std::string(nameBytes.begin(), nameBytes.end()) != sshName_)
                throw SshException("The encoded signature is not ECDSA", SshException::INTERNAL_ERROR);
            raw = reader.readBinaryStringView();
        }
        const std::vector<uint8_t> der = derSignature(raw);

        if (!key_) throw SshException("The ECDSA key is not loaded", SshException::BAD_API_USAGE);
        const std::string properties = JCEProvider::getFetchProperties(verifyAlgorithm_);
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digestOf(verifyAlgorithm_), nullptr,
                                            properties.empty() ? nullptr : properties.c_str(), key_.get(),
                                            nullptr) != 1)
            throw SshException(verifyAlgorithm_ + " Signature not available: " + takeOpenSslError(),
                               SshException::JCE_ERROR);
        const int rc = EVP_DigestVerify(ctx.get(), der.data(), der.size(), data.data(), data.size());
        // A negative result is an error in the operation and throws; 0 means the signature does
        // not match and becomes false.
        if (rc < 0)
            throw SshException(verifyAlgorithm_ + " verification: " + takeOpenSslError(), SshException::JCE_ERROR);
        ERR_clear_error(); // a mismatch leaves a queue entry behind
        return rc == 1;
    } catch (...) {
        // The exceptions thrown above pass through here too, so a wrong name or an unloaded key
        // also reaches the caller as JCE_ERROR, wrapping the original.
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

bool Ssh2EcdsaSha2NistPublicKey::equals(const SshPublicKey& other) const {
    if (this == &other) return true;
    // The cast accepts subclasses, so a key made by a curve's factory can equal one built by the
    // public constructor. The private key class demands the exact type instead.
    const auto* ecdsa = dynamic_cast<const Ssh2EcdsaSha2NistPublicKey*>(&other);
    if (!ecdsa) return false;
    if (!key_ || !ecdsa->key_) return !key_ && !ecdsa->key_;
    return EVP_PKEY_eq(key_.get(), ecdsa->key_.get()) == 1;
}

std::size_t Ssh2EcdsaSha2NistPublicKey::hashCode() const {
    // Empty keys compare equal, so they must share one hash value.
    if (!key_) return 31;
    try {
        const auto octets = getPublicOctet();
        return 31 + std::hash<std::string_view>{}(
                        std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()));
    } catch (const std::exception&) {
        return 31;
    }
}

} // namespace common::ssh::components::jce
