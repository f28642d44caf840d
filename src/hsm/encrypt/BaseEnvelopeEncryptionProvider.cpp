/*
 * Seals a text under a data key used for that one value and packs wrapped key, IV and sealed bytes
 * into a single Base64 text; decrypt takes the same layout apart. Wrapping and unwrapping the data
 * key is left to the subclass through encryptKey and decryptKey, and both directions set up their
 * cipher in gcmContext. decrypt checks all lengths before it asks for the key, and returns text
 * only after the tag has verified. Working data lives in locals, so concurrent calls share nothing
 * here.
 */
#include "hsm/encrypt/BaseEnvelopeEncryptionProvider.hpp"

#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "hsm/encrypt/GcmIvFolding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

namespace hsm::encrypt {
namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::SecureBytes;
using common::util::throwOpenSslError;

constexpr std::size_t HEADER_LENGTH = 3;

// The library takes lengths as int; a size above 2,147,483,647 would not survive the cast.
int intLength(std::size_t size) {
    if (size > INT_MAX) throw IllegalArgumentException("Value too large to encrypt");
    return static_cast<int>(size);
}

// Set up in a fixed order: cipher, then IV length, then key and IV, because the last call reads as
// many IV bytes as the length set before it. Its -1 keeps the direction chosen by the first call.
common::util::EvpCipherCtxPtr gcmContext(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
    common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throwOpenSslError<IllegalStateException>("EVP_CIPHER_CTX_new");
    // Written envelopes carry 256-bit keys; an unwrapped key of another AES size is used as it is.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm() : nullptr;
    if (cipher == nullptr) throw IllegalStateException("AES-GCM: invalid key length " + std::to_string(key.size()));
    std::array<uint8_t, 16> folded{};
    // A 200-byte IV is swapped for its 16-byte equivalent, while the 12-byte IVs that encrypt
    // writes pass unchanged. From here iv points into folded, which therefore has to outlive the
    // calls below.
    if (iv.size() > LIBRARY_GCM_IV_LIMIT) {
        folded = foldGcmIv(key, iv);
        iv = folded;
    }
    const int ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) &&
                   EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) &&
                   EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), -1);
    // Wiped before the result is tested, so the failing path clears it too; the context holds its
    // own copy of the IV.
    common::util::secureWipe(folded.data(), folded.size()); // derived from the hash subkey
    if (!ok) throwOpenSslError<IllegalStateException>("EVP_CipherInit_ex");
    return ctx;
}

} // namespace

SecureBytes BaseEnvelopeEncryptionProvider::randomBytes(std::size_t count) {
    SecureBytes bytes(count);
    if (RAND_priv_bytes(bytes.data(), intLength(count)) != 1) throwOpenSslError<IllegalStateException>("RAND_priv_bytes");
    return bytes;
}

std::string BaseEnvelopeEncryptionProvider::encrypt(std::string_view plaintext) const {
    // GCM breaks down when an IV repeats under one key; a new key for each call keeps that from
    // depending on the IV alone.
    const SecureBytes dataKey = randomBytes(DATA_KEY_LENGTH);
    const SecureBytes iv = randomBytes(IV_LENGTH);
    const int textLength = intLength(plaintext.size());

    // GCM ciphertext is as long as the text, so 5 bytes of text need 21 here, with the tag at
    // offset 5.
    std::vector<uint8_t> sealed(plaintext.size() + TAG_LENGTH);
    auto ctx = gcmContext(true, dataKey, iv);
    int written = 0, tail = 0;
    if (!EVP_EncryptUpdate(ctx.get(), sealed.data(), &written, reinterpret_cast<const uint8_t*>(plaintext.data()),
                           textLength) ||
        !EVP_EncryptFinal_ex(ctx.get(), sealed.data() + written, &tail) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LENGTH),
                             sealed.data() + plaintext.size()))
        throwOpenSslError<IllegalStateException>("AES-GCM encryption");

    const std::vector<uint8_t> wrapped = encryptKey(dataKey);
    // Must precede the header, whose two length bytes would silently drop the higher bits of a
    // larger size.
    if (wrapped.size() > MAX_WRAPPED_KEY_LENGTH) throw IllegalArgumentException("Wrapped key too large.");

    std::vector<uint8_t> envelope;
    envelope.reserve(HEADER_LENGTH + wrapped.size() + iv.size() + sealed.size());
    // Big-endian: a wrapped key of 384 bytes gives the bytes 1 and 128. With a 12-byte IV and 5
    // bytes of text the envelope is 3 + 384 + 12 + 21 = 420 bytes.
    envelope.push_back(static_cast<uint8_t>(wrapped.size() >> 8));
    envelope.push_back(static_cast<uint8_t>(wrapped.size()));
    envelope.push_back(static_cast<uint8_t>(iv.size()));
    envelope.insert(envelope.end(), wrapped.begin(), wrapped.end());
    envelope.insert(envelope.end(), iv.begin(), iv.end());
    envelope.insert(envelope.end(), sealed.begin(), sealed.end());
    return common::util::Base64::encodeBytes(envelope, true);
}

std::string BaseEnvelopeEncryptionProvider::decrypt(std::string_view storedText) const {
    const std::vector<uint8_t> envelope = common::util::Base64::decodeStrict(storedText);
    if (envelope.size() < HEADER_LENGTH) throw IllegalArgumentException("Invalid envelope payload.");
    // The shift binds before the OR, so the bytes 1 and 128 read back as 256 + 128 = 384.
    const std::size_t wrappedLength = static_cast<std::size_t>(envelope[0]) << 8 | envelope[1];
    const std::size_t ivLength = envelope[2];
    if (wrappedLength == 0 || ivLength == 0) throw IllegalArgumentException("Invalid envelope lengths.");
    // The ciphertext may be empty, but not the tag: at least one byte after the IV.
    if (envelope.size() - HEADER_LENGTH < wrappedLength + ivLength + 1)
        throw IllegalArgumentException("Incomplete envelope payload.");

    const std::span<const uint8_t> all(envelope);
    const auto wrapped = all.subspan(HEADER_LENGTH, wrappedLength);
    const auto iv = all.subspan(HEADER_LENGTH + wrappedLength, ivLength);
    const auto sealed = all.subspan(HEADER_LENGTH + wrappedLength + ivLength);
    // Between 1 and 15 bytes after the IV pass the check above and stop here; otherwise the
    // subtraction below would wrap around.
    if (sealed.size() < TAG_LENGTH) throw IllegalStateException("AES-GCM: ciphertext shorter than its tag");
    const auto ciphertext = sealed.first(sealed.size() - TAG_LENGTH);
    const auto tag = sealed.last(TAG_LENGTH);

    // The unwrapped key may have any length at this point; gcmContext refuses one that is not 16,
    // 24 or 32 bytes.
    const SecureBytes dataKey = decryptKey(wrapped);
    auto ctx = gcmContext(false, dataKey, iv);
    // For GCM a null output pointer marks the input as additional data, which an empty buffer
    // could cause. The spare byte is never part of the result.
    SecureBytes plain(ciphertext.size() + 1); // never zero-sized
    int written = 0, tail = 0;
    // The expected tag may follow the ciphertext but has to be set before the final call, which
    // compares it.
    if (!EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(), intLength(ciphertext.size())) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LENGTH),
                             const_cast<uint8_t*>(tag.data())))
        throwOpenSslError<IllegalStateException>("AES-GCM decryption");
    // The tag is checked here, in constant time, before any byte leaves.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &tail) != 1)
        throw IllegalStateException(common::util::takeOpenSslError(
            "AES-GCM decryption", {.newest = false, .whenEmpty = "Tag mismatch"}));
    // An ordinary string copy of the plaintext, which is why wiping it falls to the caller.
    return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(written + tail));
}

} // namespace hsm::encrypt
