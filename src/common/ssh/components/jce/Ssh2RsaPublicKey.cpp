/*
 * Holds an RSA public key as a reference-counted OpenSSL key and uses it to encode, fingerprint
 * and verify. A key enters through a library handle, a modulus and exponent, or an encoded blob
 * given to init, and each route applies the same size limits. verifySignature unpacks the
 * signature and settles its algorithm name, then verifyJCESignature runs the OpenSSL check.
 * Equality and hashing go through the fingerprint of the encoded blob. A default-constructed
 * object holds no key, so init must succeed before anything is verified.
 */
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/ssh/components/jce/FingerprintIdentity.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/ProcessSettings.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace common::ssh::components::jce {

using common::logger::Log;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

using common::util::EvpAsymCipherPtr;
using common::util::EvpMdCtxPtr;
using common::util::EvpMdPtr;
using common::util::throwOpenSslError;

// Names the algorithm for the fetch-property lookup and for error texts. Any name other than the
// two SHA-2 ones falls to SHA-1, so this mapping and digestOf must change together.
std::string libraryAlgorithm(const std::string& signatureName) {
    if (signatureName == "rsa-sha2-256") return "SHA256WithRSA";
    if (signatureName == "rsa-sha2-512") return "SHA512WithRSA";
    return "SHA1WithRSA";
}

const char* digestOf(const std::string& signatureName) {
    if (signatureName == "rsa-sha2-256") return "SHA256";
    if (signatureName == "rsa-sha2-512") return "SHA512";
    return "SHA1";
}

void checkSize(int bits) {
    // Both limits are inclusive: 1024 and 16384 bits pass, 1023 and 16385 throw.
    if (bits < Ssh2RsaPublicKey::MIN_BITS || bits > Ssh2RsaPublicKey::MAX_BITS)
        throw SshException("RSA key of " + std::to_string(bits) + " bits is outside " +
                               std::to_string(Ssh2RsaPublicKey::MIN_BITS) + ".." +
                               std::to_string(Ssh2RsaPublicKey::MAX_BITS) + " bits",
                           SshException::INTERNAL_ERROR);
}

// Size limits first, so a huge modulus costs nothing; a negative or even exponent
// is no RSA key.
EvpPkeyPtr makePublicKey(const BigInteger& n, const BigInteger& e) {
    if (n.signum() <= 0) throw SshException("RSA modulus is not positive", SshException::INTERNAL_ERROR);
    checkSize(n.bitLength());
    // An exponent such as 65537 passes, being positive, odd and 17 bits long. One with more bits
    // than the modulus is refused before OpenSSL sees it.
    if (e.signum() <= 0 || !BN_is_odd(e.get()) || e.bitLength() > n.bitLength())
        throw SshException("RSA public exponent is not valid", SshException::INTERNAL_ERROR);
    return openssl_support::keyFromNumbers("RSA", EVP_PKEY_PUBLIC_KEY,
                                           {{OSSL_PKEY_PARAM_RSA_N, &n}, {OSSL_PKEY_PARAM_RSA_E, &e}},
                                           "RSA public key");
}

BigInteger bnParam(const EVP_PKEY* key, const char* name) {
    return openssl_support::readBigNumber(key, name, "RSA");
}

bool verbose() { return common::util::ProcessSettings::isTrue("zentrope.verbose"); }

} // namespace

Ssh2RsaPublicKey::Ssh2RsaPublicKey(const EVP_PKEY* key) {
    // The null test comes first, so EVP_PKEY_is_a only ever gets a real key.
    if (!key || !EVP_PKEY_is_a(key, "RSA"))
        throw SshException("The library key is not an RSA key", SshException::INTERNAL_ERROR);
    checkSize(EVP_PKEY_get_bits(key));
    // Only the reference count changes; the key itself stays as it is.
    auto* shared = const_cast<EVP_PKEY*>(key);
    if (EVP_PKEY_up_ref(shared) != 1) throwOpenSslError<SshException>("EVP_PKEY_up_ref", SshException::JCE_ERROR);
    // key_ takes the pointer only after the count was raised, so the reference it later releases
    // is its own. If the raise fails, key_ stays empty and the caller's count is untouched.
    key_.reset(shared);
}

Ssh2RsaPublicKey::Ssh2RsaPublicKey(const BigInteger& modulus, const BigInteger& publicExponent)
    : key_(makePublicKey(modulus, publicExponent)) {}

// Without a key this is 0, which makes getSignatureLength 0 as well.
int32_t Ssh2RsaPublicKey::getBitLength() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

BigInteger Ssh2RsaPublicKey::getModulus() const { return bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N); }

BigInteger Ssh2RsaPublicKey::getPublicExponent() const { return bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E); }

// Writes name, exponent, modulus, the order in which init reads them back. The name is the
// encoding algorithm, "ssh-rsa" in the SHA-2 subclasses too, so one key gives the same blob and
// fingerprint under all three names.
std::vector<uint8_t> Ssh2RsaPublicKey::getEncoded() const {
    try {
        ByteArrayWriter writer;
        writer.writeString(getEncodingAlgorithm());
        writer.writeBigInteger(getPublicExponent());
        writer.writeBigInteger(getModulus());
        return writer.toByteArray();
    } catch (...) {
        throw SshException("Failed to encoded key data", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::string Ssh2RsaPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void Ssh2RsaPublicKey::init(std::span<const uint8_t> blob, std::size_t /*offset*/, std::size_t length) {
    // Both numbers are parsed into locals and key_ is assigned only once makePublicKey has
    // succeeded, so a failed init leaves an earlier key in place.
    BigInteger e;
    BigInteger n;
    try {
        // The length is capped at the blob's size, so a larger value cannot make the reader run
        // past the end.
        ByteArrayReader reader(blob, 0, std::min(length, blob.size()));
        if (reader.readString() != getEncodingAlgorithm())
            throw SshException("The encoded key is not " + getEncodingAlgorithm(), SshException::INTERNAL_ERROR);
        e = reader.readBigInteger();
        n = reader.readBigInteger();
        if (reader.available() != 0) throw common::util::IOException("trailing bytes after the key");
    } catch (const SshException&) {
        // Keeps the specific message, such as the wrong-name one, from being replaced by the
        // general text below.
        throw;
    } catch (const std::exception&) {
        throw SshException("Failed to read encoded key data", SshException::INTERNAL_ERROR);
    }
    try {
        // Refusals by the size and exponent checks are wrapped here too, with the original
        // exception as the cause.
        key_ = makePublicKey(n, e);
    } catch (...) {
        throw SshException("Failed to obtain RSA key instance from JCE", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

// Probes what RSA needs from the library and returns the name of the provider behind the key
// factory. The cipher and digest are fetched only to prove they exist, and their handles are
// released on return.
std::string Ssh2RsaPublicKey::test() {
    try {
        const auto keyFactory = JCEProvider::getKeyFactory("RSA");
        const std::string cipherProperties = JCEProvider::getFetchProperties("RSA");
        EvpAsymCipherPtr cipher(EVP_ASYM_CIPHER_fetch(
            nullptr, "RSA", cipherProperties.empty() ? nullptr : cipherProperties.c_str()));
        if (!cipher) throwOpenSslError<SshException>("RSA Cipher not available", SshException::JCE_ERROR);
        JCEProvider::getSignature("RSA");
        const std::string sha1Properties = JCEProvider::getFetchProperties("SHA1WithRSA");
        EvpMdPtr sha1(
            EVP_MD_fetch(nullptr, "SHA1", sha1Properties.empty() ? nullptr : sha1Properties.c_str()));
        if (!sha1) throwOpenSslError<SshException>("SHA1WithRSA Signature not available", SshException::JCE_ERROR);
        return JCEProvider::getProviderName(EVP_KEYMGMT_get0_provider(keyFactory.get()));
    } catch (const std::exception& e) {
        // Must run inside the handler, because throw_with_nested attaches the exception currently
        // being handled.
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

// getSigningAlgorithm is virtual, so the SHA-2 subclasses get the exact-match branch without
// overriding this method: an "rsa-sha2-512" object refuses a blob named "ssh-rsa".
bool Ssh2RsaPublicKey::acceptsSignatureName(const std::string& name) const {
    const std::string own = getSigningAlgorithm();
    if (own == "ssh-rsa") return name == "ssh-rsa" || name == "rsa-sha2-256" || name == "rsa-sha2-512";
    return name == own;
}

bool Ssh2RsaPublicKey::verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const {
    try {
        std::string name = getSigningAlgorithm();
        std::span<const uint8_t> raw = signature;
        ByteArrayReader reader(signature);
        // Peeks at the first four bytes to tell a blob from a raw signature. A blob naming
        // "rsa-sha2-256" starts with the length 12 and so falls within 1..99.
        const int64_t first = reader.readInt();
        if (first >= 1 && first <= 99) {
            // Rewinds so that readString sees the length just peeked at.
            reader.reset();
            name = reader.readString();
            raw = reader.readBinaryStringView();
            if (reader.available() != 0)
                throw SshException("Trailing bytes after the RSA signature", SshException::JCE_ERROR);
            if (!acceptsSignatureName(name))
                throw SshException("Signature algorithm " + name + " is not accepted for " + getAlgorithm(),
                                   SshException::JCE_ERROR);
        }
        return verifyJCESignature(raw, name, data, true);
    } catch (...) {
        // Malformed or unaccepted input therefore surfaces as an exception with JCE_ERROR, while a
        // plain mismatch of a full-length signature returns false.
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

// Makes up to two passes. The first may pad a short signature; if that fails, a second takes the
// bytes as sent with mayCorrect off. Those bytes are still too short, so the second pass throws on
// the length, and a short signature that fails after padding ends in an exception, not in false.
bool Ssh2RsaPublicKey::verifyJCESignature(std::span<const uint8_t> signature, const std::string& name,
                                          std::span<const uint8_t> data, bool mayCorrect) const {
    if (!key_) throw SshException("The RSA key is not loaded", SshException::BAD_API_USAGE);
    const std::string algorithm = libraryAlgorithm(name);
    const std::string properties = JCEProvider::getFetchProperties(algorithm);
    // The modulus length in whole bytes, rounded up: 2048 bits give 256, 2049 give 257.
    const auto expected = static_cast<std::size_t>(getSignatureLength());

    std::vector<uint8_t> corrected;
    std::span<const uint8_t> toCheck = signature;
    if (mayCorrect && signature.size() < expected) {
        Log::debug("No Padding Detected: Expected signature length of {} (modulus={}) but got {}", expected,
                   getBitLength(), signature.size());
        // An RSA signature is a big-endian integer, so zeros in front keep its value. For a
        // 2048-bit key, 255 bytes gain one zero. toCheck then views corrected, which is why that
        // vector is declared outside this block.
        corrected.assign(expected - signature.size(), 0);
        corrected.insert(corrected.end(), signature.begin(), signature.end());
        toCheck = corrected;
    }

    bool result = false;
    if (toCheck.size() != expected) {
        // What the library would refuse as a signature error.
        if (!mayCorrect)
            throw SshException("Signature length " + std::to_string(toCheck.size()) + " does not match " +
                                   std::to_string(expected),
                               SshException::JCE_ERROR);
        // With mayCorrect set only a signature that is too long gets here, and the result stays
        // false.
        Log::debug("Signature failed. Falling back to raw signature data.");
    } else {
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx) throwOpenSslError<SshException>("EVP_MD_CTX_new", SshException::JCE_ERROR);
        // The digest follows the name passed in, not the class of this object. No padding mode is
        // set, so OpenSSL's default for RSA, PKCS#1 v1.5, applies.
        if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digestOf(name), nullptr,
                                    properties.empty() ? nullptr : properties.c_str(), key_.get(), nullptr) != 1)
            throwOpenSslError<SshException>(algorithm + " Signature not available", SshException::JCE_ERROR);
        // Returns 1 for a match, 0 for a mismatch and a negative value for other errors. A
        // negative value counts as a failed check on the first pass and throws on the strict one.
        const int rc = EVP_DigestVerify(ctx.get(), toCheck.data(), toCheck.size(), data.data(), data.size());
        if (rc < 0) {
            if (!mayCorrect) throwOpenSslError<SshException>(algorithm + " verification", SshException::JCE_ERROR);
            ERR_clear_error();
            Log::debug("Signature failed. Falling back to raw signature data.");
        }
        ERR_clear_error(); // a mismatch leaves a queue entry behind
        result = rc == 1;
    }

    // corrected is filled only when mayCorrect is true, so the recursion goes one level deep at
    // most.
    if (!result && !corrected.empty()) result = verifyJCESignature(signature, name, data, false);
    if (!result && Log::isDebugEnabled() && verbose())
        Log::debug("JCE Reports Invalid Signature: Expected signature length of {} (modulus={}) but got {}",
                   expected, getBitLength(), signature.size());
    return result;
}

bool Ssh2RsaPublicKey::equals(const SshPublicKey& other) const {
    // The pointer form of the cast yields null for a key of another kind, so such a key compares
    // unequal instead of throwing.
    if (!dynamic_cast<const SshRsaPublicKey*>(&other)) return false;
    return fingerprint_identity::sameFingerprint(*this, other);
}

// Has to rest on the same fingerprint as equals, so that equal keys hash alike.
std::size_t Ssh2RsaPublicKey::hashCode() const {
    return fingerprint_identity::fingerprintHash(*this);
}

} // namespace common::ssh::components::jce
