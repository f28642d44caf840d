/*
 * Runs a block cipher in counter mode over one direction's byte stream, in one of two ways chosen
 * at construction. With a library counter mode, applyLibraryMode leaves the counting to OpenSSL;
 * when the context's cipher is an ECB one, applyOwnMode encrypts successive counter blocks and
 * XORs the result into the data, keeping unused key stream for the next call. init must come
 * before transform. With the force-new switch on, each transform also advances counter_ and
 * restarts the cipher from it.
 */
#include "common/ssh/components/jce/AbstractCTRCipher.hpp"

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

// out = in ^ keyStream; out may be in (in place), never keyStream.
void xorKeyStream(uint8_t* out, const uint8_t* in, const uint8_t* keyStream, std::size_t n) {
    std::size_t i = 0;
    // Eight bytes at a time, then singly: 20 bytes take two words and four single bytes. memcpy
    // allows unaligned addresses, and byte order does not matter to XOR.
    for (; n - i >= 8; i += 8) {
        uint64_t a, k;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&k, keyStream + i, 8);
        a ^= k;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ keyStream[i]);
}

uint64_t loadBigEndian64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

void storeBigEndian64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

} // namespace

bool AbstractCTRCipher::isForceNewMode() {
    return readSwitchOnce(forceNewState, "zentrope.forceNewCTRMode");
}

void AbstractCTRCipher::resetForceNewModeForTests() { forceNewState.store(-1, std::memory_order_release); }

AbstractCTRCipher::AbstractCTRCipher(std::string transformation, std::string keyAlgorithm, int32_t keyLength,
                                     std::string algorithm, common::ssh::SecurityLevel securityLevel,
                                     int32_t priority)
    : AbstractJCECipher(std::move(transformation), std::move(keyAlgorithm), keyLength, std::move(algorithm),
                        securityLevel, priority),
      forceNewMode_(isForceNewMode()),
      ownMode_(EVP_CIPHER_get_mode(cipherAlgorithm()) == EVP_CIPH_ECB_MODE) {}

// Adds to the low 8 bytes as one big-endian number and passes an overflow on to the bytes above.
// If the low half is 2^64 - 2 and blocks is 3, it becomes 1; that is less than before, which shows
// the wrap, so addCarry adds one to the upper bytes.
void AbstractCTRCipher::updateCounter(std::span<uint8_t> counter, uint64_t blocks) noexcept {
    if (counter.size() < 8) return; // no block cipher here is narrower
    uint8_t* low = counter.data() + counter.size() - 8;
    const uint64_t before = loadBigEndian64(low);
    const uint64_t after = before + blocks; // modulo 2^64
    storeBigEndian64(low, after);
    if (after < before) addCarry(counter, counter.size() - 8);
}

// Adds one to the big-endian number in the first end bytes. updateCounter passes the upper part
// only, fillKeyStream the whole block; all 0xFF wraps to zero.
void AbstractCTRCipher::addCarry(std::span<uint8_t> counter, std::size_t end) noexcept {
    for (std::size_t i = std::min(end, counter.size()); i-- > 0;)
        if (++counter[i] != 0) return; // no carry on
}

void AbstractCTRCipher::init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) {
    mode_ = mode;
    blockCount_ = 0;
    const auto keyLength = static_cast<std::size_t>(getKeyLength());
    const auto blockSize = static_cast<std::size_t>(getBlockSize());
    if (key.size() < keyLength) throw IOException("Invalid encryption key");
    if (iv.size() < blockSize) throw IOException("Invalid algorithm parameter");
    counter_.assign(iv.begin(), iv.begin() + static_cast<std::ptrdiff_t>(blockSize));
    // The library's own counter mode takes the starting counter along with the key and needs none
    // of the key-stream buffers below.
    if (!ownMode_) {
        if (!initializeLibraryCipher(mode, key.first(keyLength), counter_))
            throwWithLibraryCause("Invalid encryption key");
        return;
    }
    // The key stream is the encryption of the counters, whichever the direction.
    if (!initializeLibraryCipher(ENCRYPT_MODE, key.first(keyLength), {}))
        throwWithLibraryCause("Invalid encryption key");
    keyStream_.assign(KEY_STREAM_BLOCKS * blockSize, 0);
    // nextCounter_ runs ahead by one for each key-stream block made, while counter_ stays at the
    // point a restart goes back to.
    nextCounter_ = counter_;
    keyStreamTailOffset_ = 0;
    // An empty tail makes the first transform generate fresh key stream.
    keyStreamTail_ = 0;
}

void AbstractCTRCipher::initializeCipher() {
    if (ownMode_) {
        // A restart drops what is left of a partly used key-stream block, as the
        // library's own counter mode does.
        std::copy(counter_.begin(), counter_.end(), nextCounter_.begin());
        keyStreamTail_ = 0;
        return;
    }
    // The key schedule stays in the context: only the counter is set again.
    EVP_CIPHER_CTX* ctx = cipherContext();
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, counter_.data(), mode_ == ENCRYPT_MODE ? 1 : 0, nullptr) != 1)
        throwWithLibraryCause("Invalid algorithm parameter");
}

void AbstractCTRCipher::transform(std::span<const uint8_t> source, std::size_t sourceOffset,
                                  std::span<uint8_t> destination, std::size_t destinationOffset, int32_t length) {
    if (length < 1) return;
    checkTransformRange(source, sourceOffset, destination, destinationOffset, length);
    if (counter_.empty()) throw common::util::IllegalStateException("Cipher is not initialised");
    // Counted in blocks, not bytes: 48 bytes with a 16-byte counter are 3.
    const int64_t blocks = length / static_cast<int32_t>(counter_.size());
    const uint8_t* in = source.data() + sourceOffset;
    uint8_t* out = destination.data() + destinationOffset;
    if (ownMode_) applyOwnMode(in, out, static_cast<std::size_t>(length));
    else applyLibraryMode(in, out, length);
    blockCount_ += blocks;
    // Without the switch counter_ keeps its starting value, since the library or nextCounter_
    // carries the position.
    if (!forceNewMode_) return;
    // The order matters: the count is added to counter_, the cipher restarts from the result, and
    // the count is then cleared so that the next call does not add it again.
    updateCounter(counter_, static_cast<uint64_t>(blockCount_));
    initializeCipher();
    blockCount_ = 0;
}

void AbstractCTRCipher::applyLibraryMode(const uint8_t* in, uint8_t* out, int32_t length) {
    EVP_CIPHER_CTX* ctx = cipherContext();
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, length) != 1) throwTransformFailure("CTR");
    if (written >= length && !forceNewMode_) return; // every packet, unless the switch is on
    // The final call must supply the missing bytes, and the total must match the input length
    // exactly.
    if (written < length) {
        int more = 0;
        if (EVP_CipherFinal_ex(ctx, out + written, &more) != 1) throwTransformFailure("CTR");
        if (written + more != length)
            throw IOException("Cipher did not return all bytes: " + std::to_string(written + more) +
                              " != " + std::to_string(length));
    } else {
        // Nothing is left to deliver, so the final call writes to a side buffer instead of past
        // the caller's output.
        uint8_t dropped[EVP_MAX_BLOCK_LENGTH];
        int more = 0;
        if (EVP_CipherFinal_ex(ctx, dropped, &more) != 1) throwTransformFailure("CTR");
        OPENSSL_cleanse(dropped, sizeof dropped);
    }
}

// With 16-byte blocks, a 20-byte call makes 2 blocks, uses 20 of the 32 key-stream bytes and
// leaves a tail of 12 at offset 20. An 8-byte call after it uses bytes 20 to 27 and leaves 4, with
// no new block made.
void AbstractCTRCipher::applyOwnMode(const uint8_t* in, uint8_t* out, std::size_t length) {
    const std::size_t blockSize = counter_.size();
    std::size_t done = 0;
    // Left-over key stream is used first; skipping it would put this side out of step with the
    // peer.
    if (keyStreamTail_ > 0) {
        done = std::min(keyStreamTail_, length);
        xorKeyStream(out, in, keyStream_.data() + keyStreamTailOffset_, done);
        keyStreamTailOffset_ += done;
        keyStreamTail_ -= done;
    }
    while (done < length) {
        const std::size_t remaining = length - done;
        // Rounded up to cover a partial last block, and capped at what keyStream_ holds. A capped
        // round uses its key stream completely, so only the last round can leave a tail.
        const std::size_t blocks = std::min((remaining + blockSize - 1) / blockSize, KEY_STREAM_BLOCKS);
        fillKeyStream(blocks);
        const std::size_t bytes = std::min(remaining, blocks * blockSize);
        xorKeyStream(out + done, in + done, keyStream_.data(), bytes);
        keyStreamTailOffset_ = bytes;
        keyStreamTail_ = blocks * blockSize - bytes;
        done += bytes;
    }
}

// Overwrites keyStream_ from its start, so any tail must be used up first, and blocks must not
// exceed KEY_STREAM_BLOCKS.
void AbstractCTRCipher::fillKeyStream(std::size_t blocks) {
    const std::size_t blockSize = counter_.size();
    uint8_t* stream = keyStream_.data();
    for (std::size_t b = 0; b < blocks; ++b) {
        std::memcpy(stream + b * blockSize, nextCounter_.data(), blockSize);
        addCarry(nextCounter_, blockSize); // the whole block is the counter
    }
    // One library call for all the counter blocks, encrypted in place.
    int written = 0;
    // In ECB mode each counter block is encrypted independently, so one call over the batch gives
    // the same key stream as one call per block.
    if (EVP_EncryptUpdate(cipherContext(), stream, &written, stream, static_cast<int>(blocks * blockSize)) != 1)
        throwTransformFailure("CTR");
}

} // namespace common::ssh::components::jce
