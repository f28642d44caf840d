/*
 * Loads, encodes, signs and verifies Ed25519 and Ed448 keys through OpenSSL, with the variant
 * argument supplying the names and sizes that differ. Public keys arrive as raw bytes, directly or
 * unpacked from an SSH blob, and each of these routes ends in loadPublicKey. Signatures pass from
 * the optional SSH wrapper to the raw check. The functions hold no state of their own: the key
 * classes own the keys and pass them in, possibly null before loading, so each function taking a
 * key handles null itself.
 */
#include "common/ssh/components/jce/EdwardsCurveSupport.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace common::ssh::components::jce::edwards {

using common::logger::Log;
using common::util::ByteArrayReader;

namespace {

using common::util::EvpMdCtxPtr;
using common::util::takeOpenSslError;

// Cuts the four characters "ssh-", so "ssh-ed25519" becomes "ed25519" in messages.
std::string shortName(const EdwardsVariant& variant) { return std::string(variant.sshName).substr(4); }

// A null key counts as not of the variant, so callers need no separate null test.
bool isVariant(const EdwardsVariant& variant, const EVP_PKEY* key) {
    return key && EVP_PKEY_is_a(key, variant.libraryName);
}

} // namespace

EvpPkeyPtr loadPublicKey(const EdwardsVariant& variant, std::span<const uint8_t> raw) {
    JCEProvider::getKeyFactory(variant.libraryName); // the provider rule, and a clear error when absent
    // The properties steer OpenSSL to the configured provider; an empty string is passed as null,
    // meaning no property query.
    const std::string properties = JCEProvider::getFetchProperties(variant.libraryName);
    EvpPkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, variant.libraryName,
                                                  properties.empty() ? nullptr : properties.c_str(), raw.data(),
                                                  raw.size()));
    if (!key)
        throw SshException(std::string("Invalid ") + variant.libraryName + " public key: " + takeOpenSslError(),
                           SshException::JCE_ERROR);
    return key;
}

// Asks OpenSSL twice: with a null buffer for the length, then for the bytes. It works on a public
// key and on a pair alike.
std::vector<uint8_t> rawPublicKey(const EVP_PKEY* key) {
    std::size_t length = 0;
    if (!key || EVP_PKEY_get_raw_public_key(key, nullptr, &length) != 1)
        throw SshException("No raw public key: " + takeOpenSslError(), SshException::JCE_ERROR);
    std::vector<uint8_t> raw(length);
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1)
        throw SshException("No raw public key: " + takeOpenSslError(), SshException::JCE_ERROR);
    raw.resize(length);
    return raw;
}

// Going through the raw public bytes leaves the private half behind, so the copy of a pair cannot
// sign. The type is tested first because raw bytes no longer say which variant they came from.
EvpPkeyPtr publicCopy(const EdwardsVariant& variant, const EVP_PKEY* key) {
    if (!isVariant(variant, key))
        throw SshException(std::string("The library key is not an ") + variant.libraryName + " key",
                           SshException::INTERNAL_ERROR);
    return loadPublicKey(variant, rawPublicKey(key));
}

// An Ed25519 blob has 4 + 11 + 4 + 32 = 51 bytes, an Ed448 blob 4 + 9 + 4 + 57 = 74. Failures, a
// null key included, leave as INTERNAL_ERROR with the first exception attached as the cause.
std::vector<uint8_t> encode(const EdwardsVariant& variant, const EVP_PKEY* key) {
    try {
        if (!key) throw SshException("The key is not loaded", SshException::BAD_API_USAGE);
        common::util::ByteArrayWriter writer(32);
        writer.writeString(variant.sshName);
        writer.writeBinaryString(rawPublicKey(key));
        return writer.toByteArray();
    } catch (const std::exception&) {
        throw SshException("Failed to encoded key data", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

EvpPkeyPtr decode(const EdwardsVariant& variant, std::span<const uint8_t> blob, std::size_t length) {
    // The name error is thrown inside the try block; this flag lets the handler pass it on as it
    // is, while other failures are logged and wrapped.
    bool wrongName = false;
    try {
        // A length beyond the blob is cut to its real size, so the reader stays inside the
        // caller's bytes.
        ByteArrayReader reader(blob, 0, std::min(length, blob.size()));
        if (reader.readString() != variant.sshName) {
            wrongName = true;
            throw SshException("The encoded key is not " + shortName(variant), SshException::INTERNAL_ERROR);
        }
        return loadPublicKey(variant, reader.readBinaryStringView()); // bytes after the key are not read
    } catch (const std::exception&) {
        if (wrongName) throw;
        Log::error("Failed to initialise public key", std::current_exception());
        throw SshException("Failed to read encoded key data", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

// Three outcomes: true for a match, false for a mismatch, an exception when no verdict was
// possible. Callers must not treat the exception as a mismatch.
bool verifyRaw(const EdwardsVariant& variant, const EVP_PKEY* key, std::span<const uint8_t> signature,
               std::span<const uint8_t> data) {
    try {
        if (!key) throw SshException("The key is not loaded", SshException::BAD_API_USAGE);
        JCEProvider::getSignature(variant.libraryName);
        const std::string properties = JCEProvider::getFetchProperties(variant.libraryName);
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        // No digest is named because EdDSA hashes internally and needs the whole message in a
        // single call. The const_cast only satisfies OpenSSL's signature.
        if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr,
                                            properties.empty() ? nullptr : properties.c_str(),
                                            const_cast<EVP_PKEY*>(key), nullptr) != 1)
            throw SshException(std::string(variant.libraryName) + " verification refused: " + takeOpenSslError(),
                               SshException::JCE_ERROR);
        // A result of 1 is a match, 0 a mismatch, and a negative value an error.
        const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
        if (rc < 0)
            throw SshException(std::string(variant.libraryName) + " verification: " + takeOpenSslError(),
                               SshException::JCE_ERROR);
        ERR_clear_error(); // a mismatch leaves a queue entry behind
        return rc == 1;
    } catch (...) {
        // The inner error codes end up in the cause; the exception that leaves carries
        // INTERNAL_ERROR.
        throw SshException(std::current_exception(), SshException::INTERNAL_ERROR);
    }
}

// Tells the two forms apart by the first four bytes. For Ed25519 a leading 00 00 00 0B, 11 being
// the length of "ssh-ed25519", selects the blob form; for Ed448 the number is 9. Other values
// leave the whole array as the raw signature.
bool verifySignature(const EdwardsVariant& variant, const EVP_PKEY* key, std::span<const uint8_t> signature,
                     std::span<const uint8_t> data) {
    try {
        std::span<const uint8_t> raw = signature;
        ByteArrayReader reader(signature);
        const std::string expected = variant.sshName;
        if (reader.readInt() == static_cast<int64_t>(expected.size())) {
            // The length just read belongs to the name string, so the reader must go back before
            // reading that string.
            reader.reset();
            // A blob must carry the key's own name.
            if (reader.readString() != expected)
                throw SshException("The encoded signature is not " + shortName(variant), SshException::INTERNAL_ERROR);
            raw = reader.readBinaryStringView();
        }
        return verifyRaw(variant, key, raw, data);
    } catch (...) {
        // Also wraps what verifyRaw throws, so its INTERNAL_ERROR reaches the caller as the cause
        // of a JCE_ERROR.
        throw SshException(std::current_exception(), SshException::JCE_ERROR);
    }
}

std::string test(const EdwardsVariant& variant) {
    try {
        const auto keyFactory = JCEProvider::getKeyFactory(variant.libraryName);
        return JCEProvider::getProviderName(EVP_KEYMGMT_get0_provider(keyFactory.get()));
    } catch (const std::exception& e) {
        // Keeps the message and nests the original exception, so a caller can still unwrap the
        // reason.
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

// OpenSSL derives the public half from the seed, so bytes after keyLength are ignored: of a
// 64-byte Ed25519 input only the first 32 count.
EvpPkeyPtr loadPrivateKey(const EdwardsVariant& variant, std::span<const uint8_t> privateBytes) {
    // Must precede the OpenSSL call, which is told keyLength and would read past a shorter buffer.
    if (privateBytes.size() < variant.keyLength)
        throw std::out_of_range(std::string(variant.libraryName) + " private key of " +
                                std::to_string(privateBytes.size()) + " bytes is shorter than its seed");
    EvpPkeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, variant.libraryName, nullptr, privateBytes.data(),
                                                   variant.keyLength));
    if (!key)
        throw SshException(std::string("Invalid ") + variant.libraryName + " private key: " + takeOpenSslError(),
                           SshException::JCE_ERROR);
    return key;
}

// Asks only for the length of the private part, so the seed is not copied out. The query fails for
// a key with just a public half, which is how such a key is refused.
void checkPrivateKey(const EdwardsVariant& variant, const EVP_PKEY* key) {
    std::size_t length = 0;
    if (!isVariant(variant, key) || EVP_PKEY_get_raw_private_key(key, nullptr, &length) != 1 ||
        length != variant.keyLength) {
        ERR_clear_error();
        throw SshException(std::string("The library key is not an ") + variant.libraryName + " private key",
                           SshException::INTERNAL_ERROR);
    }
}

// Uses the same two-step query as rawPublicKey, but into a buffer that wipes itself. A missing key
// or seed is std::out_of_range here, not SshException.
common::util::SecureBytes seed(const EVP_PKEY* key) {
    std::size_t length = 0;
    if (!key || EVP_PKEY_get_raw_private_key(key, nullptr, &length) != 1)
        throw std::out_of_range("The key has no seed");
    common::util::SecureBytes out(length);
    if (EVP_PKEY_get_raw_private_key(key, out.data(), &length) != 1) throw std::out_of_range("The key has no seed");
    out.resize(length);
    return out;
}

// The first EVP_DigestSign call, with a null buffer, only reports the size, 64 or 114 bytes; the
// second one signs. Both take the whole message, since EdDSA has no incremental form here.
std::vector<uint8_t> sign(const EdwardsVariant& variant, const EVP_PKEY* key, std::span<const uint8_t> data) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!ctx || !key ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(key), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
        throw common::util::IOException(std::string(variant.libraryName) + " signing refused: " + takeOpenSslError());
    std::vector<uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
        throw common::util::IOException(std::string(variant.libraryName) + " signing failed: " + takeOpenSslError());
    signature.resize(length);
    return signature;
}

} // namespace common::ssh::components::jce::edwards
