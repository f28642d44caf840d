/*
 * Encrypts or decrypts one direction's packets as a single CBC chain through an OpenSSL context.
 * init keys the context and copies the IV; each transform then updates the data and records the
 * last ciphertext block in chainingValue_. Normally the library carries the chain itself and the
 * copy is only kept current. When the cipher has to be finalised, because of a short update or the
 * force-new switch, initializeCipher restarts it from that copy.
 */
#include "common/ssh/components/jce/AbstractCBCCipher.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>

#include "common/ssh/components/jce/CipherSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"

namespace common::ssh::components::jce {

namespace {

using cipher_support::readSwitchOnce;
using cipher_support::throwTransformFailure;
using cipher_support::throwWithLibraryCause;

using common::util::IOException;

// -1 until the first instance reads the setting.
std::atomic<int> forceNewState{-1};

} // namespace

bool AbstractCBCCipher::isForceNewMode() {
    return readSwitchOnce(forceNewState, "zentrope.forceNewCBCMode");
}

void AbstractCBCCipher::resetForceNewModeForTests() { forceNewState.store(-1, std::memory_order_release); }

AbstractCBCCipher::AbstractCBCCipher(std::string transformation, std::string keyAlgorithm, int32_t keyLength,
                                     std::string algorithm, common::ssh::SecurityLevel securityLevel,
                                     int32_t priority)
    : AbstractJCECipher(std::move(transformation), std::move(keyAlgorithm), keyLength, std::move(algorithm),
                        securityLevel, priority),
      forceNewMode_(isForceNewMode()) {}

void AbstractCBCCipher::init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) {
    mode_ = mode;
    const auto keyLength = static_cast<std::size_t>(getKeyLength());
    const auto blockSize = static_cast<std::size_t>(getBlockSize());
    if (key.size() < keyLength) throw IOException("Invalid encryption key");
    if (iv.size() < blockSize) throw IOException("Invalid algorithm parameter");
    // The size of this buffer doubles as the block size in transform, and an empty one there means
    // init has not run.
    chainingValue_.assign(iv.begin(), iv.begin() + static_cast<std::ptrdiff_t>(blockSize));
    savedBlock_.assign(blockSize, 0);
    if (!initializeLibraryCipher(mode, key.first(keyLength), chainingValue_))
        throwWithLibraryCause("Invalid encryption key");
}

void AbstractCBCCipher::initializeCipher() {
    // The key schedule stays in the context: only the IV is set again.
    EVP_CIPHER_CTX* ctx = cipherContext();
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, chainingValue_.data(), mode_ == ENCRYPT_MODE ? 1 : 0, nullptr) != 1)
        throwWithLibraryCause("Invalid algorithm parameter");
    // With padding on, OpenSSL would append a block when encrypting and hold one back when
    // decrypting, and the output would no longer match the input length.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
}

void AbstractCBCCipher::updateIV(const uint8_t* lastCiphertextBlock) {
    std::memcpy(chainingValue_.data(), lastCiphertextBlock, chainingValue_.size());
}

void AbstractCBCCipher::transform(std::span<const uint8_t> source, std::size_t sourceOffset,
                                  std::span<uint8_t> destination, std::size_t destinationOffset, int32_t length) {
    if (length < 1) return;
    checkTransformRange(source, sourceOffset, destination, destinationOffset, length);
    if (chainingValue_.empty()) throw common::util::IllegalStateException("Cipher is not initialised");
    const std::size_t blockSize = chainingValue_.size();
    const auto total = static_cast<std::size_t>(length);
    const uint8_t* in = source.data() + sourceOffset;
    uint8_t* out = destination.data() + destinationOffset;
    // The chain continues from ciphertext, which is the source when decrypting and the output when
    // encrypting. For 48 bytes in 16-byte blocks that is bytes 32 to 47 of the one or the other.
    const bool decrypting = mode_ != ENCRYPT_MODE;
    // Read before the update, which may overwrite it in place.
    if (decrypting && total >= blockSize) std::memcpy(savedBlock_.data(), in + total - blockSize, blockSize);

    EVP_CIPHER_CTX* ctx = cipherContext();
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, length) != 1) throwTransformFailure("CBC");
    if (written >= length && !forceNewMode_) {
        // Every packet takes this path unless the switch is on.
        updateIV(decrypting ? savedBlock_.data() : out + total - blockSize);
        return;
    }
    // Fewer bytes came out than went in, so the final call must deliver the rest or fail. For 20
    // bytes in 16-byte blocks the update writes 16, and the final call refuses the 4 left over
    // because padding is off.
    if (written < length) {
        int more = 0;
        if (EVP_CipherFinal_ex(ctx, out + written, &more) != 1) throwTransformFailure("CBC");
        if (written + more != length)
            throw IOException("Cipher did not return all bytes: " + std::to_string(written + more) +
                              " != " + std::to_string(length));
    } else {
        // All output is already in place and the final call only closes the stream. It gets a
        // buffer of its own so that nothing can be written past the caller's range.
        uint8_t dropped[EVP_MAX_BLOCK_LENGTH];
        int more = 0;
        if (EVP_CipherFinal_ex(ctx, dropped, &more) != 1) throwTransformFailure("CBC");
        OPENSSL_cleanse(dropped, sizeof dropped);
    }
    // Must come before the restart, which loads chainingValue_ as the new IV.
    updateIV(decrypting ? savedBlock_.data() : out + total - blockSize);
    initializeCipher();
}

} // namespace common::ssh::components::jce
