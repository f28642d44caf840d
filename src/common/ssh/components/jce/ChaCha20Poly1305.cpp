#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/ssh/SecurityLevel.hpp"
#include "common/ssh/components/jce/ChaCha20Kernel.hpp"
#include "common/ssh/components/jce/Poly1305Kernel.hpp"
#include "common/util/Arrays.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"

namespace common::ssh::components::jce {

namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::IOException;

constexpr int32_t PRIORITY = 4000;
constexpr uint32_t LENGTH_COUNTER = 0;
constexpr uint32_t POLY_KEY_COUNTER = 0;
constexpr uint32_t PAYLOAD_COUNTER = 1;
constexpr std::size_t POLY_BLOCK = 16;

// For ranges already checked.
inline uint32_t loadLittleEndian(const uint8_t* p) noexcept {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void storeLittleEndian(uint32_t value, uint8_t* p) noexcept {
    for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void checkRange(std::size_t size, std::size_t offset, std::size_t length, const char* what) {
    if (offset > size || length > size - offset)
        throw std::out_of_range(std::string(what) + " range [" + std::to_string(offset) + ", " +
                                std::to_string(offset) + " + " + std::to_string(length) +
                                ") out of bounds for length " + std::to_string(size));
}

// The core's size errors cannot come from our fixed 32-byte keys and 8-byte
// nonces; should they, they surface as Failure with the core error as cause.
template <class Failure, class Step>
void mapCoreErrors(Step&& step) {
    try {
        step();
    } catch (const ChaCha20Poly1305::ChaCha20::WrongKeySizeException& e) {
        std::throw_with_nested(Failure(e.what()));
    } catch (const ChaCha20Poly1305::ChaCha20::WrongNonceSizeException& e) {
        std::throw_with_nested(Failure(e.what()));
    }
}

} // namespace

// ---- ChaCha20Poly1305 ----

ChaCha20Poly1305::ChaCha20Poly1305()
    : AbstractSshCipher("chacha20-poly1305@openssh.com", common::ssh::SecurityLevel::PARANOID, PRIORITY) {}

ChaCha20Poly1305::~ChaCha20Poly1305() {
    OPENSSL_cleanse(lengthKey_.data(), lengthKey_.size());
    OPENSSL_cleanse(payloadKey_.data(), payloadKey_.size());
}

void ChaCha20Poly1305::init(int32_t mode, std::span<const uint8_t> /*iv*/, std::span<const uint8_t> key) {
    if (key.size() < static_cast<std::size_t>(KEY_LENGTH))
        throw IllegalArgumentException("ChaCha20-Poly1305 needs " + std::to_string(KEY_LENGTH) +
                                       " key bytes, got " + std::to_string(key.size()));
    mode_ = mode;
    std::copy_n(key.begin(), KEY_HALF, payloadKey_.begin());
    std::copy_n(key.begin() + KEY_HALF, KEY_HALF, lengthKey_.begin());
}

std::array<uint8_t, 8> ChaCha20Poly1305::nonce() const { return sequence_->toByteArray(); }

void ChaCha20Poly1305::cryptLength(std::span<const uint8_t, LENGTH_BYTES> in,
                                   std::span<uint8_t, LENGTH_BYTES> out) const {
    ChaCha20 stream(lengthKey_, nonce(), LENGTH_COUNTER);
    stream.encrypt(out, 0, in, 0, static_cast<int32_t>(LENGTH_BYTES));
}

int32_t ChaCha20Poly1305::readPacketLength(std::span<const uint8_t> encryptedLength,
                                           const common::util::UnsignedInteger64& sequence) {
    if (encryptedLength.size() < LENGTH_BYTES)
        throw IllegalArgumentException("Encrypted packet length needs 4 bytes, got " +
                                       std::to_string(encryptedLength.size()));
    sequence_ = sequence;
    std::array<uint8_t, LENGTH_BYTES> clear{};
    mapCoreErrors<IllegalStateException>(
        [&] { cryptLength(encryptedLength.first<LENGTH_BYTES>(), clear); });
    return static_cast<int32_t>(common::util::ByteArrayReader::readInt(clear, 0));
}

std::array<uint8_t, ChaCha20Poly1305::LENGTH_BYTES> ChaCha20Poly1305::writePacketLength(
    int32_t packetLength, const common::util::UnsignedInteger64& sequence) {
    sequence_ = sequence;
    const auto value = static_cast<uint32_t>(packetLength);
    const std::array<uint8_t, LENGTH_BYTES> clear = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    std::array<uint8_t, LENGTH_BYTES> encrypted{};
    mapCoreErrors<IllegalStateException>([&] { cryptLength(clear, encrypted); });
    return encrypted;
}

void ChaCha20Poly1305::transform(std::span<const uint8_t> source, std::size_t sourceOffset,
                                 std::span<uint8_t> destination, std::size_t destinationOffset, int32_t length) {
    if (length < 1) return;
    checkTransformRange(source, sourceOffset, destination, destinationOffset, length);
    if (!sequence_)
        throw IllegalStateException("ChaCha20-Poly1305 transform before the length of its packet");
    // The tag covers the length bytes in front of the packet, so the packet must
    // start right after them.
    if (sourceOffset != LENGTH_BYTES || destinationOffset != LENGTH_BYTES)
        throw IllegalArgumentException("ChaCha20-Poly1305 packets start at offset 4, not " +
                                       std::to_string(sourceOffset) + " and " + std::to_string(destinationOffset));
    if (length < TAG_LENGTH)
        throw IllegalArgumentException("Transform length " + std::to_string(length) +
                                       " leaves no room for the 16-byte tag");
    const auto payloadLength = static_cast<std::size_t>(length - TAG_LENGTH);
    mapCoreErrors<IOException>([&] {
        if (mode_ == DECRYPT_MODE) doDecrypt(source, destination, payloadLength);
        else doEncrypt(source, destination, payloadLength);
    });
}

void ChaCha20Poly1305::generatePoly1305Key(std::span<uint8_t, KEY_HALF> key) const {
    std::fill(key.begin(), key.end(), uint8_t{0});
    ChaCha20 stream(payloadKey_, nonce(), POLY_KEY_COUNTER);
    stream.encrypt(key, 0, key, 0, static_cast<int32_t>(KEY_HALF));
}

void ChaCha20Poly1305::generatePoly1305Tag(std::span<const uint8_t> authenticated,
                                           std::span<uint8_t, TAG_LENGTH> tag) const {
    std::array<uint8_t, KEY_HALF> oneTimeKey;
    generatePoly1305Key(oneTimeKey);
    Poly1305 mac;
    mac.setKey(oneTimeKey);
    OPENSSL_cleanse(oneTimeKey.data(), oneTimeKey.size());
    mac.update(authenticated, 0, authenticated.size());
    mac.doFinal(tag, 0);
}

void ChaCha20Poly1305::transformPayload(std::span<const uint8_t> source, std::span<uint8_t> destination,
                                        std::size_t length) const {
    ChaCha20 stream(payloadKey_, nonce(), PAYLOAD_COUNTER);
    stream.encrypt(destination, LENGTH_BYTES, source, LENGTH_BYTES, static_cast<int32_t>(length));
}

void ChaCha20Poly1305::doEncrypt(std::span<const uint8_t> source, std::span<uint8_t> destination,
                                 std::size_t payloadLength) const {
    transformPayload(source, destination, payloadLength);
    const std::size_t authenticated = LENGTH_BYTES + payloadLength;
    generatePoly1305Tag(destination.first(authenticated), destination.subspan(authenticated).first<TAG_LENGTH>());
}

void ChaCha20Poly1305::doDecrypt(std::span<const uint8_t> source, std::span<uint8_t> destination,
                                 std::size_t payloadLength) const {
    const std::size_t authenticated = LENGTH_BYTES + payloadLength;
    std::array<uint8_t, TAG_LENGTH> expected;
    generatePoly1305Tag(source.first(authenticated), expected);
    const bool match = common::util::Arrays::areEqual(expected, source.subspan(authenticated, TAG_LENGTH));
    OPENSSL_cleanse(expected.data(), expected.size());
    if (!match) throw IOException("Corrupt authentication tag");
    transformPayload(source, destination, payloadLength);
}

uint32_t ChaCha20Poly1305::littleEndianToInt(std::span<const uint8_t> bytes, std::size_t offset) {
    checkRange(bytes.size(), offset, 4, "Word");
    return loadLittleEndian(bytes.data() + offset);
}

void ChaCha20Poly1305::intToLittleEndian(uint32_t value, std::span<uint8_t> bytes, std::size_t offset) {
    checkRange(bytes.size(), offset, 4, "Word");
    storeLittleEndian(value, bytes.data() + offset);
}

std::unique_ptr<SshCipher> ChaCha20Poly1305::ChaCha20Poly1305Factory::create() const {
    return std::make_unique<ChaCha20Poly1305>();
}

// ---- ChaCha20 ----

ChaCha20Poly1305::ChaCha20::ChaCha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     uint32_t counter) {
    if (key.size() != 32) throw WrongKeySizeException();
    if (nonce.size() != 8) throw WrongNonceSizeException();
    state_[0] = 0x61707865; // "expand 32-byte k"
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = loadLittleEndian(key.data() + 4 * i);
    state_[12] = counter;
    state_[13] = 0;
    state_[14] = loadLittleEndian(nonce.data());
    state_[15] = loadLittleEndian(nonce.data() + 4);
}

ChaCha20Poly1305::ChaCha20::~ChaCha20() { OPENSSL_cleanse(state_.data(), sizeof state_); }

void ChaCha20Poly1305::ChaCha20::encrypt(std::span<uint8_t> destination, std::size_t destinationOffset,
                                         std::span<const uint8_t> source, std::size_t sourceOffset,
                                         int32_t length) {
    if (length < 1) return;
    const auto n = static_cast<std::size_t>(length);
    checkRange(source.size(), sourceOffset, n, "Source");
    checkRange(destination.size(), destinationOffset, n, "Destination");
    const uint8_t* in = source.data() + sourceOffset;
    uint8_t* out = destination.data() + destinationOffset;
    // The vector paths read a batch before writing it: in place works, a shifted
    // overlap would not.
    if (in != out && in < out + n && out < in + n)
        throw IllegalArgumentException("ChaCha20 source and destination overlap without being the same bytes");
    ChaCha20Kernel::xorKeyStream(state_, out, in, n);
}

void ChaCha20Poly1305::ChaCha20::quarterRound(std::array<uint32_t, 16>& state, int a, int b, int c, int d) {
    ChaCha20Kernel::quarterRound(state.data(), a, b, c, d);
}

// ---- Poly1305 ----

ChaCha20Poly1305::Poly1305::~Poly1305() {
    OPENSSL_cleanse(r_.data(), sizeof r_);
    OPENSSL_cleanse(s_.data(), sizeof s_);
    OPENSSL_cleanse(k_.data(), sizeof k_);
    OPENSSL_cleanse(buffer_.data(), sizeof buffer_);
    OPENSSL_cleanse(h_.data(), sizeof h_);
}

void ChaCha20Poly1305::Poly1305::setKey(std::span<const uint8_t> key) {
    if (key.size() != 32) throw IllegalArgumentException("Poly1305 key must be 256 bits.");
    const uint32_t t0 = loadLittleEndian(key.data()), t1 = loadLittleEndian(key.data() + 4),
                   t2 = loadLittleEndian(key.data() + 8), t3 = loadLittleEndian(key.data() + 12);
    // The clamp of RFC 8439 section 2.5.1, applied as the limbs are cut.
    r_[0] = t0 & 0x3ffffff;
    r_[1] = ((t0 >> 26) | (t1 << 6)) & 0x3ffff03;
    r_[2] = ((t1 >> 20) | (t2 << 12)) & 0x3ffc0ff;
    r_[3] = ((t2 >> 14) | (t3 << 18)) & 0x3f03fff;
    r_[4] = (t3 >> 8) & 0x00fffff;
    s_ = Poly1305Kernel::fold(r_);
    for (std::size_t i = 0; i < 4; ++i) k_[i] = loadLittleEndian(key.data() + 16 + 4 * i);
    h_ = {};
    count_ = 0;
}

void ChaCha20Poly1305::Poly1305::update(std::span<const uint8_t> input, std::size_t offset, std::size_t length) {
    checkRange(input.size(), offset, length, "Input");
    const uint8_t* p = input.data() + offset;
    while (length > 0) {
        if (count_ == POLY_BLOCK) processBlock();
        if (count_ == 0 && length > POLY_BLOCK) {
            // Whole blocks straight from the input, keeping back the last one.
            const std::size_t blocks = (length - 1) / POLY_BLOCK;
            Poly1305Kernel::absorb(h_, r_, p, blocks);
            p += blocks * POLY_BLOCK;
            length -= blocks * POLY_BLOCK;
        }
        const std::size_t take = std::min(POLY_BLOCK - count_, length);
        std::copy_n(p, take, buffer_.begin() + static_cast<std::ptrdiff_t>(count_));
        count_ += take;
        p += take;
        length -= take;
    }
}

void ChaCha20Poly1305::Poly1305::processBlock() {
    uint32_t topBit = Poly1305Kernel::FULL_BLOCK_BIT;
    if (count_ < POLY_BLOCK) {
        buffer_[count_] = 1;
        std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(count_) + 1, buffer_.end(), uint8_t{0});
        topBit = 0;
    }
    Poly1305Kernel::absorbBlock(h_, r_, s_, buffer_.data(), topBit);
    count_ = 0;
}

int32_t ChaCha20Poly1305::Poly1305::doFinal(std::span<uint8_t> output, std::size_t offset) {
    if (offset > output.size() || output.size() - offset < POLY_BLOCK)
        throw IOException("Output buffer is too short.");
    if (count_ > 0) processBlock();
    constexpr uint32_t M = Poly1305Kernel::LIMB_MASK;
    uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
    // Full carry: every limb below 2^26, but h1 may reach 2^26 exactly.
    h1 += h0 >> 26; h0 &= M;
    h2 += h1 >> 26; h1 &= M;
    h3 += h2 >> 26; h2 &= M;
    h4 += h3 >> 26; h3 &= M;
    h0 += (h4 >> 26) * 5; h4 &= M;
    h1 += h0 >> 26; h0 &= M;
    // g = h + 5 - 2^130; h >= p exactly when g is not negative. Chosen by mask.
    uint32_t g0 = h0 + 5;
    uint32_t g1 = h1 + (g0 >> 26); g0 &= M;
    uint32_t g2 = h2 + (g1 >> 26); g1 &= M;
    uint32_t g3 = h3 + (g2 >> 26); g2 &= M;
    uint32_t g4 = h4 + (g3 >> 26) - (1u << 26); g3 &= M;
    const uint32_t useG = (g4 >> 31) - 1; // all ones when g4 did not go below zero
    h0 = (h0 & ~useG) | (g0 & useG);
    h1 = (h1 & ~useG) | (g1 & useG);
    h2 = (h2 & ~useG) | (g2 & useG);
    h3 = (h3 & ~useG) | (g3 & useG);
    h4 = (h4 & ~useG) | (g4 & useG);
    // h mod 2^128 as four words, added to s with carry; sums, not ors, so a limb
    // at 2^26 still lands right.
    uint64_t acc = static_cast<uint64_t>(h0) + (static_cast<uint64_t>(h1) << 26);
    const uint32_t w0 = static_cast<uint32_t>(acc);
    acc = (acc >> 32) + (static_cast<uint64_t>(h2) << 20);
    const uint32_t w1 = static_cast<uint32_t>(acc);
    acc = (acc >> 32) + (static_cast<uint64_t>(h3) << 14);
    const uint32_t w2 = static_cast<uint32_t>(acc);
    acc = (acc >> 32) + (static_cast<uint64_t>(h4) << 8);
    const uint32_t w3 = static_cast<uint32_t>(acc);
    uint8_t* tag = output.data() + offset;
    uint64_t f = static_cast<uint64_t>(w0) + k_[0];
    storeLittleEndian(static_cast<uint32_t>(f), tag);
    f = (f >> 32) + w1 + k_[1];
    storeLittleEndian(static_cast<uint32_t>(f), tag + 4);
    f = (f >> 32) + w2 + k_[2];
    storeLittleEndian(static_cast<uint32_t>(f), tag + 8);
    f = (f >> 32) + w3 + k_[3];
    storeLittleEndian(static_cast<uint32_t>(f), tag + 12);
    h_ = {};
    count_ = 0;
    return static_cast<int32_t>(POLY_BLOCK);
}

} // namespace common::ssh::components::jce
