/*
 * Encrypts and authenticates SSH packets with two ChaCha20 keys, one for the 4-byte length and one
 * for the payload, and a Poly1305 tag over both. Each packet begins with readPacketLength or
 * writePacketLength, which stores the sequence number as nonce and computes head_, the first
 * key-stream blocks of both keys. transform or openPacket then takes Poly1305's key and the start
 * of the payload stream from head_ and wipes it. The tag covers ciphertext, so encryption comes
 * before tagging and the tag check before decryption. The nested ChaCha20 and Poly1305 classes
 * offer the two primitives separately; the packet methods call the kernels directly.
 */
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/ssh/SecurityLevel.hpp"
#include "common/ssh/components/jce/ChaCha20Kernel.hpp"
#include "common/ssh/components/jce/Poly1305Kernel.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "common/util/SimdPath.hpp"

namespace common::ssh::components::jce {

namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::IOException;
using common::util::secureWipe;
using common::util::SimdPath;

constexpr int32_t PRIORITY = 4000;
// Both keys start each packet at block 0: the length, and Poly1305's key.
constexpr uint32_t FIRST_COUNTER = 0;
constexpr std::size_t POLY_BLOCK = 16;
constexpr std::size_t BLOCK = 64; // ChaCha20's

// For ranges already checked.
inline uint32_t loadLittleEndian(const uint8_t* p) noexcept {
    // Each byte is widened before its shift; as a promoted int, a byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void storeLittleEndian(uint32_t value, uint8_t* p) noexcept {
    for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Compares length with size - offset instead of adding, since a sum could wrap: offset 8 plus
// length 2^64 - 4 would come out as 4 and pass. The first test keeps the subtraction from going
// below zero.
void checkRange(std::size_t size, std::size_t offset, std::size_t length, const char* what) {
    if (offset > size || length > size - offset)
        throw std::out_of_range(std::string(what) + " range [" + std::to_string(offset) + ", " +
                                std::to_string(offset) + " + " + std::to_string(length) +
                                ") out of bounds for length " + std::to_string(size));
}

} // namespace

// ---- ChaCha20Poly1305 ----

ChaCha20Poly1305::ChaCha20Poly1305()
    : AbstractSshCipher("chacha20-poly1305@openssh.com", common::ssh::SecurityLevel::PARANOID, PRIORITY) {}

// The states hold the keys in words 4 to 11, and wipeHead catches the key stream of a packet that
// was started but not finished.
ChaCha20Poly1305::~ChaCha20Poly1305() {
    secureWipe(lengthState_.data(), sizeof lengthState_);
    secureWipe(payloadState_.data(), sizeof payloadState_);
    wipeHead();
}

// The iv is ignored because the nonce is the packet's sequence number. A key longer than needed is
// accepted and the excess left unread.
void ChaCha20Poly1305::init(int32_t mode, std::span<const uint8_t> /*iv*/, std::span<const uint8_t> key) {
    if (key.size() < static_cast<std::size_t>(KEY_LENGTH))
        throw IllegalArgumentException("ChaCha20-Poly1305 needs " + std::to_string(KEY_LENGTH) +
                                       " key bytes, got " + std::to_string(key.size()));
    mode_ = mode;
    // A head computed under the old key must not serve the next packet. Once it is marked empty,
    // transform and openPacket compute it again from the new states.
    wipeHead();
    for (auto* state : {&payloadState_, &lengthState_}) {
        // The first key half drives the payload and the second the length, as OpenSSH's packet
        // format lays down.
        const uint8_t* k = key.data() + (state == &payloadState_ ? 0 : KEY_HALF);
        *state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574}; // "expand 32-byte k"
        for (std::size_t i = 0; i < 8; ++i) (*state)[4 + i] = loadLittleEndian(k + 4 * i);
    }
    // A sequence number stored before still names the next transform's nonce.
    if (sequence_) setNonce(*sequence_);
}

// The eight bytes of the sequence number fill words 14 and 15 and the 64-bit counter returns to 0.
// This is the layout with an 8-byte nonce, not the 12-byte one of RFC 8439. Both states may share
// a nonce because their keys differ.
void ChaCha20Poly1305::setNonce(const common::util::UnsignedInteger64& sequence) {
    const auto nonce = sequence.toByteArray();
    for (auto* state : {&lengthState_, &payloadState_}) {
        (*state)[12] = FIRST_COUNTER;
        (*state)[13] = 0;
        (*state)[14] = loadLittleEndian(nonce.data());
        (*state)[15] = loadLittleEndian(nonce.data() + 4);
    }
}

void ChaCha20Poly1305::startPacket(const common::util::UnsignedInteger64& sequence) {
    // Kept so that init can restore the nonce when a new key arrives, and as the sign that a
    // packet length has been handled.
    sequence_ = sequence;
    setNonce(sequence);
    computeHead();
}

void ChaCha20Poly1305::computeHead() {
    // The level is kept for the rest of the packet, so cryptPayload and the tag run at the level
    // the head was made with even if the current level changes in between.
    headLevel_ = SimdPath::current();
    headBlocks_ = ChaCha20Kernel::headBlocks(headLevel_);
    // Fills head_ with the length's block at byte 0, the block with Poly1305's key at 64 and
    // payload key stream from 128 on. Sixteen blocks hold 14 * 64 = 896 bytes of payload stream,
    // two blocks none.
    ChaCha20Kernel::head(headLevel_, lengthState_, payloadState_, head_.data());
}

// Wipes only the blocks in use, so a second call does nothing. A headBlocks_ of 0 is what tells
// transform and openPacket that the head must be computed again.
void ChaCha20Poly1305::wipeHead() noexcept {
    secureWipe(head_.data(), BLOCK * headBlocks_);
    headBlocks_ = 0;
}

// The returned length is not authenticated yet, since the tag is checked with the rest of the
// packet. A value of 2^31 or more comes back negative.
int32_t ChaCha20Poly1305::readPacketLength(std::span<const uint8_t> encryptedLength,
                                           const common::util::UnsignedInteger64& sequence) {
    if (encryptedLength.size() < LENGTH_BYTES)
        throw IllegalArgumentException("Encrypted packet length needs 4 bytes, got " +
                                       std::to_string(encryptedLength.size()));
    startPacket(sequence);
    uint32_t value = 0;
    // The length is big-endian: decrypted bytes 00 00 01 2c build up to 300.
    for (std::size_t i = 0; i < LENGTH_BYTES; ++i)
        value = value << 8 | static_cast<uint8_t>(encryptedLength[i] ^ head_[i]);
    return static_cast<int32_t>(value);
}

// Each packet needs a new sequence number: repeating one under the same key would repeat both the
// key stream and Poly1305's key.
std::array<uint8_t, ChaCha20Poly1305::LENGTH_BYTES> ChaCha20Poly1305::writePacketLength(
    int32_t packetLength, const common::util::UnsignedInteger64& sequence) {
    startPacket(sequence);
    const auto value = static_cast<uint32_t>(packetLength);
    std::array<uint8_t, LENGTH_BYTES> encrypted{};
    for (std::size_t i = 0; i < LENGTH_BYTES; ++i)
        encrypted[i] = static_cast<uint8_t>(static_cast<uint8_t>(value >> (24 - 8 * i)) ^ head_[i]);
    return encrypted;
}

// Both buffers hold the packet from its encrypted length on. length counts the 16-byte tag in both
// directions: 48 means 32 payload bytes, followed by a tag that is written when encrypting and
// checked when decrypting.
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
    // A transform again for the same length call (after a refused tag) needs
    // the head once more.
    if (headBlocks_ == 0) computeHead();
    // A guard object instead of a call at the end, so the head is also wiped when a refused tag
    // throws.
    struct Wipe {
        ChaCha20Poly1305& cipher;
        ~Wipe() { cipher.wipeHead(); }
    } wipe{*this};
    if (mode_ == DECRYPT_MODE) doDecrypt(source.data(), destination.data(), payloadLength);
    else doEncrypt(source.data(), destination.data(), payloadLength);
}

// Opens a whole packet of encrypted length, ciphertext and tag, and returns the payload without
// its padding-length byte and padding.
std::vector<uint8_t> ChaCha20Poly1305::openPacket(std::span<const uint8_t> packet, uint8_t& padding) {
    if (mode_ != DECRYPT_MODE) throw IllegalStateException("ChaCha20-Poly1305 opens packets only when decrypting");
    if (!sequence_) throw IllegalStateException("ChaCha20-Poly1305 open before the length of its packet");
    // The least is 4 + 1 + 16 = 21 bytes. The check also keeps the subtraction below from
    // wrapping; a packet of 52 bytes gives a packetLength of 32.
    if (packet.size() < LENGTH_BYTES + 1 + TAG_LENGTH)
        throw IOException("ChaCha20-Poly1305 packet of " + std::to_string(packet.size()) +
                          " bytes is too short for its padding length and tag");
    const std::size_t packetLength = packet.size() - LENGTH_BYTES - TAG_LENGTH;
    if (headBlocks_ == 0) computeHead();
    struct Wipe {
        ChaCha20Poly1305& cipher;
        ~Wipe() { cipher.wipeHead(); }
    } wipe{*this};
    const uint8_t* in = packet.data();
    // Throws on a mismatch, so neither padding nor payload comes from unauthenticated data.
    checkTag(in, packetLength);
    // The padding length is the first byte under the key stream, the payload follows it.
    uint8_t first = 0;
    cryptPayload(in + LENGTH_BYTES, &first, 1);
    padding = first;
    // With a packetLength of 32, padding 31 leaves an empty payload and 32 would take the size
    // below zero. Both return an empty vector; padding is already set, so the caller can tell them
    // apart.
    if (padding > packetLength - 1) return {};
    std::vector<uint8_t> payload(packetLength - 1 - padding);
    // Skips one key-stream byte, the one spent on the padding length.
    cryptPayload(in + LENGTH_BYTES + 1, payload.data(), payload.size(), 1);
    return payload;
}

// XORs length bytes with the payload key stream from byte skip on, first out of head_ and then
// from newly made blocks. The head must have been computed, because the block count below
// subtracts 2 from headBlocks_.
void ChaCha20Poly1305::cryptPayload(const uint8_t* in, uint8_t* out, std::size_t length, std::size_t skip) {
    // The vector paths read a batch before writing it: in place works, a shifted
    // overlap would not.
    if (in != out && in < out + length && out < in + length)
        throw IllegalArgumentException("ChaCha20 source and destination overlap without being the same bytes");
    const auto xorBytes = [](uint8_t* to, const uint8_t* from, const uint8_t* stream, std::size_t n) {
        std::size_t i = 0;
        // Eight bytes at a time; memcpy makes this legal at any alignment.
        for (; i + 8 <= n; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, from + i, 8);
            std::memcpy(&b, stream + i, 8);
            a ^= b;
            std::memcpy(to + i, &a, 8);
        }
        for (; i < n; ++i) to[i] = static_cast<uint8_t>(from[i] ^ stream[i]);
    };
    // Block 0 of the head is the length's, block 1 Poly1305's key.
    const std::size_t inHead = BLOCK * (headBlocks_ - 2);
    std::size_t done = 0;
    std::size_t position = skip; // in the payload's key stream
    if (position < inHead) {
        // With an 8-block head, inHead is 6 * 64 = 384. For 500 bytes and a skip of 1 the head
        // supplies 383, position becomes 384, and the other 117 bytes start at counter 1 + 6 = 7.
        done = std::min(length, inHead - position);
        xorBytes(out, in, head_.data() + 2 * BLOCK + position, done);
        position = inHead;
    }
    if (done == length) return;
    // A copy, so payloadState_ stays at the packet's start and a repeated transform sees the same
    // stream.
    ChaCha20Kernel::State state = payloadState_;
    state[12] = static_cast<uint32_t>(1 + position / BLOCK); // block 0 is Poly1305's key
    // With the skips of 0 and 1 used here, only a two-block head leads into this branch: inHead is
    // 0, position stays at 1, and the first block has 63 bytes left to give.
    if (const std::size_t into = position % BLOCK; into != 0) {
        // A head without payload blocks: the first block's tail alone.
        alignas(64) std::array<uint8_t, BLOCK> stream{};
        // XOR over zeros yields the bare key stream, and the call moves the counter on to the
        // block where the rest continues.
        ChaCha20Kernel::xorKeyStream(headLevel_, state, stream.data(), stream.data(), BLOCK);
        const std::size_t n = std::min(length - done, BLOCK - into);
        xorBytes(out + done, in + done, stream.data() + into, n);
        secureWipe(stream.data(), stream.size());
        done += n;
    }
    if (done < length) ChaCha20Kernel::xorKeyStream(headLevel_, state, out + done, in + done, length - done);
    secureWipe(state.data(), sizeof state);
}

// The encrypted length from writePacketLength must already be in the first four bytes of out: it
// is covered by the tag but not written here.
void ChaCha20Poly1305::doEncrypt(const uint8_t* in, uint8_t* out, std::size_t payloadLength) {
    cryptPayload(in + LENGTH_BYTES, out + LENGTH_BYTES, payloadLength);
    const std::size_t authenticated = LENGTH_BYTES + payloadLength;
    // The tag is taken over out, the ciphertext, and lands right behind it. Its key is the start
    // of the head's second block.
    Poly1305Kernel::tag(headLevel_, head_.data() + BLOCK, out, authenticated, out + authenticated);
}

void ChaCha20Poly1305::checkTag(const uint8_t* in, std::size_t payloadLength) {
    const std::size_t authenticated = LENGTH_BYTES + payloadLength;
    std::array<uint8_t, TAG_LENGTH> expected;
    Poly1305Kernel::tag(headLevel_, head_.data() + BLOCK, in, authenticated, expected.data());
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
    // much of a tag was right.
    const bool match = CRYPTO_memcmp(expected.data(), in + authenticated, TAG_LENGTH) == 0;
    // Wiped before the throw, as this is the valid tag for the refused bytes.
    secureWipe(expected.data(), expected.size());
    if (!match) throw IOException("Corrupt authentication tag");
}

// The check must come first: it throws before out is written, and in place the decryption would
// overwrite the ciphertext that the tag covers.
void ChaCha20Poly1305::doDecrypt(const uint8_t* in, uint8_t* out, std::size_t payloadLength) {
    checkTag(in, payloadLength);
    cryptPayload(in + LENGTH_BYTES, out + LENGTH_BYTES, payloadLength);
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
    // The caller's counter fills only the low word; a carry goes into word 13 once the stream
    // passes 2^32 blocks.
    state_[12] = counter;
    state_[13] = 0;
    state_[14] = loadLittleEndian(nonce.data());
    state_[15] = loadLittleEndian(nonce.data() + 4);
}

ChaCha20Poly1305::ChaCha20::~ChaCha20() { secureWipe(state_.data(), sizeof state_); }

// Serves for decryption too, XOR being its own inverse. The counter moves in whole blocks, so
// calls join into one stream only if each earlier length is a multiple of 64: after 10 bytes, the
// other 54 of that block are skipped.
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
    secureWipe(r_.data(), sizeof r_);
    secureWipe(s_.data(), sizeof s_);
    secureWipe(k_.data(), sizeof k_);
    secureWipe(buffer_.data(), sizeof buffer_);
    secureWipe(h_.data(), sizeof h_);
}

// The first 16 key bytes become the multiplier r in five 26-bit limbs; the last 16 are kept as
// words and added to the result in doFinal. The accumulator is reset, so this starts a new
// message.
void ChaCha20Poly1305::Poly1305::setKey(std::span<const uint8_t> key) {
    if (key.size() != 32) throw IllegalArgumentException("Poly1305 key must be 256 bits.");
    const uint32_t t0 = loadLittleEndian(key.data()), t1 = loadLittleEndian(key.data() + 4),
                   t2 = loadLittleEndian(key.data() + 8), t3 = loadLittleEndian(key.data() + 12);
    // The clamp of RFC 8439 section 2.5.1, applied as the limbs are cut.
    r_[0] = t0 & 0x3ffffff;
    // Limb 1 takes the top 6 bits of t0 and the low 20 of t1; the later limbs straddle their words
    // in the same way.
    r_[1] = ((t0 >> 26) | (t1 << 6)) & 0x3ffff03;
    r_[2] = ((t1 >> 20) | (t2 << 12)) & 0x3ffc0ff;
    r_[3] = ((t2 >> 14) | (t3 << 18)) & 0x3f03fff;
    r_[4] = (t3 >> 8) & 0x00fffff;
    s_ = Poly1305Kernel::fold(r_);
    for (std::size_t i = 0; i < 4; ++i) k_[i] = loadLittleEndian(key.data() + 16 + 4 * i);
    h_ = {};
    count_ = 0;
}

// Input may come in pieces of any size. A full buffer is absorbed only when more follows, so after
// a non-empty update 1 to 16 bytes wait in buffer_ for doFinal.
void ChaCha20Poly1305::Poly1305::update(std::span<const uint8_t> input, std::size_t offset, std::size_t length) {
    checkRange(input.size(), offset, length, "Input");
    const uint8_t* p = input.data() + offset;
    while (length > 0) {
        if (count_ == POLY_BLOCK) processBlock();
        if (count_ == 0 && length > POLY_BLOCK) {
            // Whole blocks straight from the input, keeping back the last one.
            const std::size_t blocks = (length - 1) / POLY_BLOCK;
            // Of 40 bytes, (40 - 1) / 16 = 2 blocks are absorbed and 8 bytes buffered; of 32, one
            // block is absorbed and 16 bytes are kept.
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

// Each block gets a 1 bit just past its data. For 16 bytes it is topBit; a shorter block has it as
// a byte 1 in the buffer, followed by zeros, and topBit is 0. Without it, messages that differ
// only in trailing zeros could share a tag.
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
    // After an empty message there is nothing to absorb: h_ is 0 and the tag is simply the second
    // half of the key.
    if (count_ > 0) processBlock();
    constexpr uint32_t M = Poly1305Kernel::LIMB_MASK;
    uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
    // Full carry: every limb below 2^26, but h1 may reach 2^26 exactly.
    h1 += h0 >> 26; h0 &= M;
    h2 += h1 >> 26; h1 &= M;
    h3 += h2 >> 26; h2 &= M;
    h4 += h3 >> 26; h3 &= M;
    // Modulo p = 2^130 - 5, 2^130 equals 5, so what overflows the top limb returns at the bottom
    // times 5.
    h0 += (h4 >> 26) * 5; h4 &= M;
    h1 += h0 >> 26; h0 &= M;
    // g = h + 5 - 2^130; h >= p exactly when g is not negative. Chosen by mask.
    uint32_t g0 = h0 + 5;
    uint32_t g1 = h1 + (g0 >> 26); g0 &= M;
    uint32_t g2 = h2 + (g1 >> 26); g1 &= M;
    uint32_t g3 = h3 + (g2 >> 26); g2 &= M;
    uint32_t g4 = h4 + (g3 >> 26) - (1u << 26); g3 &= M;
    // If h is below p, g4 wraps and has bit 31 set, so 1 - 1 = 0 keeps h. Otherwise 0 - 1 is all
    // ones and picks g. Using no branch keeps the timing independent of h.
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
    // Limb 2 starts at bit 52, which is bit 20 of the second word; likewise 78 = 64 + 14 for limb
    // 3 and 104 = 96 + 8 for limb 4.
    acc = (acc >> 32) + (static_cast<uint64_t>(h2) << 20);
    const uint32_t w1 = static_cast<uint32_t>(acc);
    acc = (acc >> 32) + (static_cast<uint64_t>(h3) << 14);
    const uint32_t w2 = static_cast<uint32_t>(acc);
    acc = (acc >> 32) + (static_cast<uint64_t>(h4) << 8);
    const uint32_t w3 = static_cast<uint32_t>(acc);
    uint8_t* tag = output.data() + offset;
    // The upper half of f carries from word to word; the carry out of the last one is dropped,
    // since the tag is a sum modulo 2^128.
    uint64_t f = static_cast<uint64_t>(w0) + k_[0];
    storeLittleEndian(static_cast<uint32_t>(f), tag);
    f = (f >> 32) + w1 + k_[1];
    storeLittleEndian(static_cast<uint32_t>(f), tag + 4);
    f = (f >> 32) + w2 + k_[2];
    storeLittleEndian(static_cast<uint32_t>(f), tag + 8);
    f = (f >> 32) + w3 + k_[3];
    storeLittleEndian(static_cast<uint32_t>(f), tag + 12);
    // Only the accumulator and buffer count are reset. A Poly1305 key is good for one message, so
    // the next needs setKey first.
    h_ = {};
    count_ = 0;
    return static_cast<int32_t>(POLY_BLOCK);
}

} // namespace common::ssh::components::jce
