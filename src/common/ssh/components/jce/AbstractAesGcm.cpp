/*
 * Encrypts and decrypts whole SSH packets with OpenSSL's AES-GCM, one nonce per packet. init keys
 * the context; transform then hands each packet to encryptPacket or decryptPacket, while
 * openPacket is a second way to decrypt that returns a vector of its own. These three begin with
 * startPacket, which loads the current nonce and authenticates the clear length field. The nonce
 * moves on only after success, so both ends stay in step as long as they process the same packets
 * in the same order.
 */
#include "common/ssh/components/jce/AbstractAesGcm.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/ssh/SecurityLevel.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace common::ssh::components::jce {

namespace {

using common::util::IOException;
using common::util::takeOpenSslError;

// True when the two ranges share bytes without starting at the same one.
bool overlapsShifted(const uint8_t* a, std::size_t aLength, const uint8_t* b, std::size_t bLength) noexcept {
    // An exact in-place call does not count: OpenSSL can write over its own input when both start
    // at the same byte.
    if (a == b) return false;
    // Compared as integers, because ordering pointers into unrelated arrays has no specified
    // result.
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    // The lower range must reach past the start of the higher one. With a at 100 and 20 bytes
    // long, b at 104 overlaps (4 < 20) and b at 120 does not.
    return x < y ? y - x < aLength : x - y < bLength;
}

} // namespace

AbstractAesGcm::AbstractAesGcm(int32_t keyLength, std::string algorithm, int32_t priority)
    : AbstractJCECipher("AES/GCM/NoPadding", "AES", keyLength, std::move(algorithm),
                        common::ssh::SecurityLevel::PARANOID, priority) {}

// std::array does not clear itself, so the nonce is wiped here with a call the optimiser will not
// drop.
AbstractAesGcm::~AbstractAesGcm() { OPENSSL_cleanse(iv_.data(), iv_.size()); }

void AbstractAesGcm::init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) {
    const auto keyLength = static_cast<std::size_t>(getKeyLength());
    if (key.size() < keyLength)
        throw common::util::IllegalArgumentException("AES-GCM key of " + std::to_string(key.size()) +
                                                     " bytes is shorter than " + std::to_string(keyLength));
    if (iv.size() < NONCE_LENGTH)
        throw common::util::IllegalArgumentException("AES-GCM IV of " + std::to_string(iv.size()) +
                                                     " bytes is shorter than 12");
    // Cleared until both OpenSSL calls succeed, so that a refused key or nonce leaves an object
    // that rejects packets. The length checks above throw earlier and leave a previous keying in
    // force.
    keyed_ = false;
    mode_ = mode;
    std::copy_n(iv.begin(), NONCE_LENGTH, iv_.begin());
    // Every mode other than ENCRYPT_MODE decrypts.
    const int enc = mode == ENCRYPT_MODE ? 1 : 0;
    // The key schedule and hash key are made here, once; packets only set nonces.
    if (EVP_CipherInit_ex2(cipherContext(), nullptr, key.data(), nullptr, enc, nullptr) != 1) {
        // Empties the thread's error queue, so that a later failure does not find this entry.
        ERR_clear_error();
        throw IOException("Invalid encryption key");
    }
    // The nonce goes in by a second call so that its refusal gets its own message. The length test
    // comes first because OpenSSL reads as many bytes as the context expects, and iv_ holds 12.
    if (EVP_CIPHER_CTX_get_iv_length(cipherContext()) != static_cast<int>(NONCE_LENGTH) ||
        EVP_CipherInit_ex2(cipherContext(), nullptr, nullptr, iv_.data(), enc, nullptr) != 1) {
        ERR_clear_error();
        throw IOException("Invalid algorithm parameter");
    }
    keyed_ = true;
}

void AbstractAesGcm::transform(std::span<const uint8_t> source, std::size_t sourceOffset,
                               std::span<uint8_t> destination, std::size_t destinationOffset, int32_t length) {
    // An empty or negative length is a no-op that uses up no nonce; past this point the casts to
    // an unsigned size are sound.
    if (length < 1) return;
    checkTransformRange(source, sourceOffset, destination, destinationOffset, length);
    if (!keyed_) throw common::util::IllegalStateException(getAlgorithm() + " used before init");
    if (mode_ == ENCRYPT_MODE)
        encryptPacket(source, sourceOffset, destination, destinationOffset, static_cast<std::size_t>(length));
    else
        decryptPacket(source, sourceOffset, destination, destinationOffset, static_cast<std::size_t>(length));
    incrementIv(); // only a packet transformed completely moves the counter
}

void AbstractAesGcm::startPacket(const uint8_t* lengthField) {
    EVP_CIPHER_CTX* ctx = cipherContext();
    int ignored = 0;
    // With no key given the key schedule is kept, and -1 keeps the direction set by init. The null
    // output pointer makes OpenSSL take the length field as associated data: authenticated but not
    // encrypted.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv_.data(), -1, nullptr) != 1 ||
        EVP_CipherUpdate(ctx, nullptr, &ignored, lengthField, static_cast<int>(LENGTH_FIELD)) != 1)
        throw IOException(takeOpenSslError({.whenEmpty = "AES-GCM cannot start the packet"}));
}

// For length 36 the body is 32 bytes, the tag lands at out + 36 and the destination needs 52 bytes
// from its offset. The room check subtracts unsigned sizes, which cannot wrap only because
// transform ran checkTransformRange first.
void AbstractAesGcm::encryptPacket(std::span<const uint8_t> source, std::size_t sourceOffset,
                                   std::span<uint8_t> destination, std::size_t destinationOffset,
                                   std::size_t length) {
    if (length < LENGTH_FIELD)
        throw IOException("AES-GCM packet of " + std::to_string(length) + " bytes lacks its length field");
    // The range check covered length bytes; the tag needs 16 more.
    if (destination.size() - destinationOffset - length < static_cast<std::size_t>(TAG_LENGTH))
        throw std::out_of_range("Output buffer of " + std::to_string(destination.size()) +
                                " bytes has no room for the tag after " + std::to_string(length) + " bytes");
    const uint8_t* in = source.data() + sourceOffset;
    uint8_t* out = destination.data() + destinationOffset;
    const std::size_t body = length - LENGTH_FIELD;
    EVP_CIPHER_CTX* ctx = cipherContext();
    uint8_t lengthField[LENGTH_FIELD];
    // Copied aside because the body is written before the length. If out starts 4 bytes before in,
    // out + 4 is in itself, and the length would be overwritten.
    std::memcpy(lengthField, in, LENGTH_FIELD);

    startPacket(lengthField);
    // In place or apart, OpenSSL writes the destination directly; a shifted
    // overlap goes through scratch so that no source byte is overwritten unread.
    const bool shifted = overlapsShifted(in, length, out, length + TAG_LENGTH);
    uint8_t* cipherText = shifted ? scratch(body + TAG_LENGTH) : out + LENGTH_FIELD;
    int written = 0;
    int last = 0;
    // An empty body skips the update but still gets a tag over its length field. The tag can be
    // read only after the final call.
    if ((body > 0 && EVP_CipherUpdate(ctx, cipherText, &written, in + LENGTH_FIELD, static_cast<int>(body)) != 1) ||
        EVP_CipherFinal_ex(ctx, cipherText + written, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LENGTH, cipherText + body) != 1)
        throw IOException(takeOpenSslError({.whenEmpty = "AES-GCM encryption failed"}));
    if (shifted) std::memmove(out + LENGTH_FIELD, cipherText, body + TAG_LENGTH);
    std::memmove(out, lengthField, LENGTH_FIELD);
}

// For length 52 the body is 32 bytes, the tag is read at in + 36 and 36 bytes are written out. A
// 20-byte packet, length field and tag alone, is the shortest accepted.
void AbstractAesGcm::decryptPacket(std::span<const uint8_t> source, std::size_t sourceOffset,
                                   std::span<uint8_t> destination, std::size_t destinationOffset,
                                   std::size_t length) {
    if (length < LENGTH_FIELD + TAG_LENGTH)
        throw IOException("AES-GCM packet of " + std::to_string(length) + " bytes is too short for its tag");
    const uint8_t* in = source.data() + sourceOffset;
    uint8_t* out = destination.data() + destinationOffset;
    const std::size_t body = length - LENGTH_FIELD - TAG_LENGTH;
    EVP_CIPHER_CTX* ctx = cipherContext();
    uint8_t lengthField[LENGTH_FIELD];
    std::memcpy(lengthField, in, LENGTH_FIELD);

    startPacket(lengthField);
    // Unverified plaintext stays in scratch: the destination is written only
    // once the tag matched, and the source is not read after that. OpenSSL
    // compares the tag with CRYPTO_memcmp.
    uint8_t* plain = scratch(body);
    int written = 0;
    int last = 0;
    auto* tag = const_cast<uint8_t*>(in + LENGTH_FIELD + body); // OpenSSL copies it, never writes
    // The received tag must be set before the final call, since that call does the comparison.
    const bool ok =
        (body == 0 || EVP_CipherUpdate(ctx, plain, &written, in + LENGTH_FIELD, static_cast<int>(body)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LENGTH, tag) == 1 &&
        EVP_CipherFinal_ex(ctx, plain + written, &last) == 1;
    if (!ok) {
        // scratch_ outlives this call, so rejected plaintext is wiped rather than left there.
        if (body > 0) OPENSSL_cleanse(plain, body);
        throw IOException(takeOpenSslError({.whenEmpty = "Tag mismatch"})); // a mismatch queues nothing
    }
    std::memcpy(out, lengthField, LENGTH_FIELD);
    if (body > 0) std::memcpy(out + LENGTH_FIELD, plain, body);
}

// A 52-byte packet has a 32-byte body: 16 bytes go to head, head[0] becomes first, the other 15 go
// to the front of rest, and the last 16 are decrypted straight in behind them, filling its 31
// bytes. The strict size check above the body computation guarantees at least one body byte, so
// body - 1 cannot wrap.
std::vector<uint8_t> AbstractAesGcm::openPacket(std::span<const uint8_t> packet, uint8_t& first) {
    if (!keyed_) throw common::util::IllegalStateException(getAlgorithm() + " used before init");
    if (mode_ != DECRYPT_MODE)
        throw common::util::IllegalStateException(getAlgorithm() + " opens packets only when decrypting");
    if (packet.size() <= LENGTH_FIELD + TAG_LENGTH)
        throw IOException("AES-GCM packet of " + std::to_string(packet.size()) +
                          " bytes is too short for its padding length and tag");
    const uint8_t* in = packet.data();
    const std::size_t body = packet.size() - LENGTH_FIELD - TAG_LENGTH;
    EVP_CIPHER_CTX* ctx = cipherContext();
    startPacket(in);
    // The first block apart, the rest where it stays; the counter mode runs on
    // across the two updates, block-aligned.
    std::array<uint8_t, 16> head;
    const std::size_t headLength = std::min(body, head.size());
    std::vector<uint8_t> rest(body - 1);
    // Wipes on every way out, exceptions included. rest is held by pointer so that success can
    // detach it, while head is always wiped.
    struct Wipe {
        std::array<uint8_t, 16>& head;
        std::vector<uint8_t>* rest;
        ~Wipe() {
            OPENSSL_cleanse(head.data(), head.size());
            if (rest && !rest->empty()) OPENSSL_cleanse(rest->data(), rest->size());
        }
    } wipe{head, &rest};
    auto* tag = const_cast<uint8_t*>(in + LENGTH_FIELD + body); // OpenSSL copies it, never writes
    // A zero-length step counts as done, which covers a body that fits in head entirely.
    const auto update = [ctx](uint8_t* out, const uint8_t* from, std::size_t n) {
        int written = 0;
        return n == 0 || (EVP_CipherUpdate(ctx, out, &written, from, static_cast<int>(n)) == 1 &&
                          static_cast<std::size_t>(written) == n);
    };
    bool ok = update(head.data(), in + LENGTH_FIELD, headLength);
    if (ok) {
        std::copy_n(head.begin() + 1, headLength - 1, rest.begin());
        int last = 0;
        ok = update(rest.data() + headLength - 1, in + LENGTH_FIELD + headLength, body - headLength) &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LENGTH, tag) == 1 &&
             EVP_CipherFinal_ex(ctx, rest.data() + rest.size(), &last) == 1;
    }
    if (!ok) throw IOException(takeOpenSslError({.whenEmpty = "Tag mismatch"})); // the guard wipes both
    first = head[0];
    // The guard's destructor runs after the return value is formed, so without this it could wipe
    // the very buffer the caller receives.
    wipe.rest = nullptr; // verified: the caller's now
    incrementIv();
    return rest;
}

// Growing may move the buffer, so a pointer from an earlier call must not be used after this one.
uint8_t* AbstractAesGcm::scratch(std::size_t size) {
    if (scratch_.size() < size) scratch_.resize(size);
    return scratch_.data();
}

void AbstractAesGcm::incrementIv() noexcept {
    // Runs from byte 11 down to byte 4 and stops at the first byte that does not wrap: an ending
    // of 00 FF becomes 01 00.
    for (std::size_t i = NONCE_LENGTH; i-- > 4;)
        if (++iv_[i] != 0) return;
}

} // namespace common::ssh::components::jce
