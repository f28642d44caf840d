/*
 * Keeps a DSA public key as an OpenSSL key, converts it to and from the SSH key blob, and verifies
 * SHA-1 signatures with it. The constructor and init both go through makePublicKey, and the
 * getters read the numbers back from the library key. getEncoded writes what init parses, and the
 * fingerprint is taken over those bytes. verifySignature accepts a bare r and s pair or one
 * wrapped with the algorithm name, and rebuilds the DER form that OpenSSL expects.
 */
#include "common/ssh/components/jce/Ssh2DsaPublicKey.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/ssh/components/jce/FingerprintIdentity.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/ssh/components/jce/Ssh2BaseJCEPrivateKey.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SimpleASNWriter.hpp"
#include "common/util/Utils.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <functional>

namespace common::ssh::components::jce {

using common::logger::Log;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

using common::util::EvpMdCtxPtr;
using common::util::throwOpenSslError;

// Refuses zero and negative numbers before the library sees them, whether they come from a caller
// or from a parsed blob.
EvpPkeyPtr makePublicKey(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& y) {
    if (p.signum() <= 0 || q.signum() <= 0 || g.signum() <= 0 || y.signum() <= 0)
        throw SshException("DSA key values must be positive", SshException::JCE_ERROR);
    return openssl_support::keyFromNumbers("DSA", EVP_PKEY_PUBLIC_KEY,
                                           {{OSSL_PKEY_PARAM_FFC_P, &p},
                                            {OSSL_PKEY_PARAM_FFC_Q, &q},
                                            {OSSL_PKEY_PARAM_FFC_G, &g},
                                            {OSSL_PKEY_PARAM_PUB_KEY, &y}},
                                           "DSA public key");
}

// The last argument labels the key type for the shared helper; name picks which of the key's
// numbers is read.
BigInteger bnParam(const EVP_PKEY* key, const char* name) {
    return openssl_support::readBigNumber(key, name, "DSA");
}

// DER INTEGER content: the shortest two's-complement form, a single 00 for zero.
std::vector<uint8_t> derInteger(std::span<const uint8_t> unsignedBytes) {
    // Content bytes 80 would read as negative in DER, so they become 00 80, while padded bytes 00
    // 00 7F shrink to 7F. A 20-byte half with its top bit set thus grows to 21 bytes.
    std::vector<uint8_t> bytes = BigInteger::fromUnsigned(unsignedBytes).toTwosComplement();
    if (bytes.empty()) bytes.push_back(0);
    return bytes;
}

} // namespace

Ssh2DsaPublicKey::Ssh2DsaPublicKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                   const BigInteger& y)
    : key_(makePublicKey(p, q, g, y)) {}

// Each getter asks the library key afresh, so after a successful init they report the new numbers.
BigInteger Ssh2DsaPublicKey::getP() const { return bnParam(key_.get(), OSSL_PKEY_PARAM_FFC_P); }
BigInteger Ssh2DsaPublicKey::getQ() const { return bnParam(key_.get(), OSSL_PKEY_PARAM_FFC_Q); }
BigInteger Ssh2DsaPublicKey::getG() const { return bnParam(key_.get(), OSSL_PKEY_PARAM_FFC_G); }
BigInteger Ssh2DsaPublicKey::getY() const { return bnParam(key_.get(), OSSL_PKEY_PARAM_PUB_KEY); }

// The order is name, p, q, g, y, and init reads the same order back. Changing it here alone would
// break that round trip and change the key's fingerprint.
std::vector<uint8_t> Ssh2DsaPublicKey::getEncoded() const {
    try {
        ByteArrayWriter writer;
        writer.writeString("ssh-dss");
        writer.writeBigInteger(getP());
        writer.writeBigInteger(getQ());
        writer.writeBigInteger(getG());
        writer.writeBigInteger(getY());
        return writer.toByteArray();
    } catch (...) {
        throw SshException("Failed to encoded DSA key", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::string Ssh2DsaPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

// Replaces the held key with the one in the blob. The key is assigned only after the whole blob
// has been parsed and accepted, so a failed call leaves the former key in place.
void Ssh2DsaPublicKey::init(std::span<const uint8_t> blob, std::size_t /*offset*/, std::size_t length) {
    try {
        // A length beyond the blob is cut down to the bytes that exist.
        ByteArrayReader reader(blob, 0, std::min(length, blob.size()));
        if (reader.readString() != "ssh-dss")
            throw SshException("The encoded key is not DSA", SshException::INTERNAL_ERROR);
        const BigInteger p = reader.readBigInteger();
        const BigInteger q = reader.readBigInteger();
        const BigInteger g = reader.readBigInteger();
        const BigInteger y = reader.readBigInteger();
        // A blob must end exactly after y; extra bytes would otherwise be dropped silently, and
        // the key would encode differently from its source.
        if (reader.available() != 0) throw common::util::IOException("trailing bytes after the key");
        key_ = makePublicKey(p, q, g, y);
    } catch (...) {
        throw SshException("Failed to obtain DSA key instance from JCE", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

// Probes the three things DSA needs, namely the key factory, the signature and the SHA-1 digest,
// and returns the name of the provider behind the key factory. The first one missing ends the
// probe with an IllegalStateException that nests the cause.
std::string Ssh2DsaPublicKey::test() {
    try {
        const auto keyFactory = JCEProvider::getKeyFactory("DSA");
        JCEProvider::getSignature("DSA");
        Ssh2BaseJCEPrivateKey::getJCESignature("SHA1WithDSA");
        return JCEProvider::getProviderName(EVP_KEYMGMT_get0_provider(keyFactory.get()));
    } catch (const std::exception& e) {
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

bool Ssh2DsaPublicKey::verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const {
    try {
        if (!key_) throw SshException("The DSA key is not loaded", SshException::BAD_API_USAGE);
        std::span<const uint8_t> raw = signature;
        // These sizes are bare r and s pairs of 20, 28 or 32 bytes each, for a q of 160, 224 or
        // 256 bits. Anything else must be wrapped as two length-prefixed strings. A wrapped
        // 40-byte pair takes 4 + 7 + 4 + 40 = 55 bytes, so it is not mistaken for a bare one.
        if (signature.size() != 40 && signature.size() != 56 && signature.size() != 64) {
            ByteArrayReader reader(signature);
            if (reader.readString() != "ssh-dss")
                throw SshException("The encoded signature is not DSA", SshException::INTERNAL_ERROR);
            // A view into the caller's signature, not a copy; it is used only during this call.
            raw = reader.readBinaryStringView();
        }
        // For 40 bytes, r is the first 20 and s the last 20.
        const std::size_t half = raw.size() / 2;
        const std::vector<uint8_t> r = derInteger(raw.first(half));
        const std::vector<uint8_t> s = derInteger(raw.subspan(half));
        // The integers are written first because the SEQUENCE header needs their total length.
        // With a 21-byte r and a 20-byte s the inner part is 23 + 22 = 45 bytes, and the whole is
        // 47.
        common::util::SimpleASNWriter inner;
        inner.writeByte(0x02);
        inner.writeData(r);
        inner.writeByte(0x02);
        inner.writeData(s);
        common::util::SimpleASNWriter der;
        der.writeByte(0x30);
        der.writeData(inner.toByteArray());
        const std::vector<uint8_t> encoded = der.toByteArray();

        const auto md = Ssh2BaseJCEPrivateKey::getJCESignature("SHA1WithDSA");
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx) throwOpenSslError<SshException>("EVP_MD_CTX_new", SshException::JCE_ERROR);
        // The same property query that chose the digest also steers the choice of the DSA
        // implementation; an empty one is passed as null, meaning no restriction.
        const std::string properties = JCEProvider::getFetchProperties("SHA1WithDSA");
        if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(md.get()), nullptr,
                                    properties.empty() ? nullptr : properties.c_str(), key_.get(), nullptr) != 1)
            throwOpenSslError<SshException>("SHA1WithDSA Signature not available", SshException::JCE_ERROR);
        // The hex strings are built before Log::debug is entered, so the test spares that work
        // when debug logging is off.
        if (Log::isDebugEnabled()) {
            using common::util::Utils;
            Log::debug("Encoded Signature: {}", Utils::bytesToHex(encoded));
            Log::debug("R: {} len={} numSize={}", Utils::bytesToHex(r), r.size(), half);
            Log::debug("S: {} len={} numSize={}", Utils::bytesToHex(s), s.size(), half);
        }
        // 1 means a match and 0 a mismatch, which is returned as false; a negative result is an
        // error and throws instead.
        const int rc = EVP_DigestVerify(ctx.get(), encoded.data(), encoded.size(), data.data(), data.size());
        if (rc < 0) throwOpenSslError<SshException>("SHA1WithDSA verification", SshException::JCE_ERROR);
        ERR_clear_error(); // a mismatch leaves a queue entry behind
        return rc == 1;
    } catch (...) {
        // Failures raised above, a key that is not loaded included, leave as an SshException made
        // with JCE_ERROR, so callers can tell them from a plain false.
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

bool Ssh2DsaPublicKey::equals(const SshPublicKey& other) const {
    // The dynamic type must match exactly; another kind of key, or a subclass, is unequal without
    // any fingerprint being compared.
    if (typeid(other) != typeid(Ssh2DsaPublicKey)) return false;
    return fingerprint_identity::sameFingerprint(*this, other);
}

std::size_t Ssh2DsaPublicKey::hashCode() const {
    // Built on the fingerprint, as equals is, because equal keys must have equal hashes; change
    // the two together.
    return fingerprint_identity::fingerprintHash(*this);
}

} // namespace common::ssh::components::jce
