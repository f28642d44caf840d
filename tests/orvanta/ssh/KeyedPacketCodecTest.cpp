// The keyed packet formats: one codec encodes, another keyed alike decodes;
// expected packets are built here straight over OpenSSL (and our UMAC).
#include "orvanta/ssh/PacketCodec.hpp"

#include "KeyedPacketSupport.hpp"
#include "common/ssh/components/jce/AES128Gcm.hpp"
#include "common/ssh/components/jce/HmacSha256ETM.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/zlib/ZLibCompression.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace keyed_test {
namespace {

using common::util::ByteBuffer;
using orvanta::ssh::DecodedPacket;
using orvanta::ssh::PacketLengthException;
using Bytes = std::vector<uint8_t>;

// Bounds what a codec accepts on input, packet and MAC together. It is far above the 35000 byte
// payloads used here, so only the tests about limits come near it.
constexpr int32_t MAXIMUM = 131328;
// Capacity for encoding in place: payload, header, padding and MAC all have to fit, or encode
// refuses the packet.
constexpr std::size_t WRITE_BUFFER = 69632;

void putInt(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Takes the low byte of each draw. The tests seed the generator with constants, so a failing
// payload comes back on the next run.
Bytes randomBytes(std::mt19937& random, std::size_t size) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Returns the packet with its MAC or tag, taken from index 0 to the position where encode leaves
// the buffer. The codec moves on by one packet, so the order of calls is part of the result.
Bytes encode(PacketCodec& codec, const Bytes& payload, std::size_t capacity = WRITE_BUFFER) {
    ByteBuffer buffer(capacity);
    buffer.put(payload);
    buffer.flip();
    codec.encode(buffer);
    const auto bytes = buffer.array();
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(buffer.position()));
}

// The socket connection's read buffer: unread bytes stay in front, reads append.
class ReadStream {
public:
    // With the limit at 0 the new buffer reads as empty, and the first append can treat it like
    // one that has been read to its end.
    explicit ReadStream(std::size_t capacity) : buffer_(capacity) { buffer_.limit(0); }
    void append(std::span<const uint8_t> bytes) {
        // Moves the unread bytes to the front and opens the room behind them for writing; flip
        // then makes old and new readable together. With 5 bytes unread and 3 appended, 8 are
        // readable. The capacity must cover both.
        buffer_.compact();
        buffer_.put(bytes);
        buffer_.flip();
    }
    ByteBuffer& buffer() { return buffer_; }
    std::size_t unread() const { return buffer_.remaining(); }

private:
    ByteBuffer buffer_;
};

// Decodes the wire in reads of the given sizes (0: the rest at once).
std::vector<DecodedPacket> decodeInPieces(PacketCodec& codec, const Bytes& wire, const std::vector<std::size_t>& pieces) {
    ReadStream stream(wire.size() + 1);
    std::vector<DecodedPacket> packets;
    std::size_t at = 0;
    for (std::size_t i = 0; at < wire.size(); ++i) {
        // The sizes are used in turn and start over at the end of the list. An empty list delivers
        // everything in one read. A size must be positive, or the loop would not advance, so
        // callers turn a zero into an empty list.
        const std::size_t piece = pieces.empty() ? wire.size() : pieces[i % pieces.size()];
        // The last read takes what is left: 10 bytes in pieces of 7 arrive as 7 and 3.
        const std::size_t n = std::min(piece, wire.size() - at);
        stream.append(std::span(wire).subspan(at, n));
        at += n;
        // After taking just the length of a packet, decode answers nothing; the inner loop
        // therefore runs until canDecode says that more input is needed, not until the first empty
        // answer.
        while (codec.canDecode(stream.buffer()))
            if (auto packet = codec.decode(stream.buffer())) packets.push_back(std::move(*packet));
    }
    EXPECT_EQ(stream.unread(), 0u);
    EXPECT_TRUE(codec.isExpectingNewPacket());
    return packets;
}

// Without a refusal: wire decodes, in the given pieces, to the one payload that
// plain (length, padding length, payload, padding) frames. With one: exactly
// that refusal, nothing counted.
void expectPayloadOrRefusal(PacketCodec& codec, const Bytes& wire, const std::vector<std::size_t>& pieces,
                            const Bytes& plain, const std::optional<std::string>& refusal) {
    if (!refusal) {
        const auto packets = decodeInPieces(codec, wire, pieces);
        ASSERT_EQ(packets.size(), 1u);
        const std::size_t length = (std::size_t{plain[0]} << 24) | (std::size_t{plain[1]} << 16) |
                                   (std::size_t{plain[2]} << 8) | plain[3];
        // The packet length counts the padding length byte, the payload and the padding. For a
        // length of 28 with 4 bytes of padding the payload is 28 - 1 - 4 = 23 bytes, at offsets 5
        // to 27.
        const auto payloadEnd = plain.begin() + 5 + static_cast<std::ptrdiff_t>(length - 1 - plain[4]);
        EXPECT_EQ(packets[0].payload, Bytes(plain.begin() + 5, payloadEnd));
        EXPECT_EQ(codec.getIncomingSequence(), 1u);
        return;
    }
    try {
        decodeInPieces(codec, wire, pieces);
        ADD_FAILURE() << "no refusal";
    } catch (const common::util::IOException& e) {
        EXPECT_EQ(e.what(), *refusal);
    }
    // A refused packet must leave the sequence number and both re-key counters alone, as if it had
    // never arrived.
    EXPECT_EQ(codec.getIncomingSequence(), 0u);
    EXPECT_EQ(codec.getIncomingPacketsSinceKex(), 0u);
    EXPECT_EQ(codec.getIncomingBytesSinceKex(), 0u);
}

// ---- packets built straight over the library ------------------------------------

class EvpCipher {
public:
    // Owns the OpenSSL context until destruction. One object stands for one running cipher stream,
    // so successive updates continue it, and a new packet with its own nonce needs a new object.
    EvpCipher(const EVP_CIPHER* type, std::span<const uint8_t> key, std::span<const uint8_t> iv) : ctx_(EVP_CIPHER_CTX_new()) {
        EXPECT_EQ(EVP_EncryptInit_ex(ctx_, type, nullptr, key.data(), iv.data()), 1);
        // The packets bring their own SSH padding; with OpenSSL's left on, a finished CBC stream
        // would gain a block.
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
    }
    ~EvpCipher() { EVP_CIPHER_CTX_free(ctx_); }
    // With no output buffer, OpenSSL takes the bytes as associated data: covered by the tag but
    // not encrypted. This has to come before the first update.
    void aad(std::span<const uint8_t> bytes) {
        int n = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx_, nullptr, &n, bytes.data(), static_cast<int>(bytes.size())), 1);
    }
    Bytes update(std::span<const uint8_t> in) {
        // A block cipher may give out up to one block more than it was handed, so there is spare
        // room, and the result is cut to what was written.
        Bytes out(in.size() + 32);
        int n = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx_, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    // To be called last: the tag exists only once the final step has run, and for GCM that step
    // adds no bytes of its own.
    Bytes gcmTag() {
        uint8_t rest[16];
        int n = 0;
        EXPECT_EQ(EVP_EncryptFinal_ex(ctx_, rest, &n), 1);
        Bytes tag(16);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), 1);
        return tag;
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

// Hashes the sequence number as four bytes, highest first, and then the data. The key length is
// passed in because the suites use the first 20, 32 or 64 bytes of one shared key.
Bytes hmac(const EVP_MD* md, uint32_t sequence, std::span<const uint8_t> data, std::size_t keyLength) {
    Bytes input;
    putInt(input, sequence);
    input.insert(input.end(), data.begin(), data.end());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(md, macKey().data(), static_cast<int>(keyLength), input.data(), input.size(), out.data(), &n);
    out.resize(n);
    return out;
}

// The key is good for a single packet; the caller derives a new one for each sequence number.
Bytes poly1305(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    Bytes tag(16);
    std::size_t n = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &n, tag.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}

// OpenSSH's ChaCha20 (64-bit counter, 64-bit nonce) as OpenSSL's: its 16-byte IV
// is counter word 12 then words 13 to 15, so counter, zero, then the nonce.
Bytes chacha20(std::span<const uint8_t> key, uint32_t sequence, uint32_t counter, std::span<const uint8_t> in) {
    Bytes iv(16, 0);
    // The counter goes in lowest byte first and the sequence number highest byte first. For
    // counter 1 and sequence 3, iv[0] is 1, iv[15] is 3 and the rest is zero.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
    for (int i = 0; i < 4; ++i) iv[12 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
    EvpCipher cipher(EVP_chacha20(), key, iv);
    return cipher.update(in);
}

// The plaintext packet with the padding the Part's table gives.
Bytes plainPacket(const Suite& suite, const Bytes& payload) {
    // Tells whether the four length bytes count towards the whole blocks. They do where the cipher
    // covers them, in the two original-format suites, and not where the length travels apart.
    const bool lengthCovered = suite.kind == Kind::CTR_HMAC_SHA256 || suite.kind == Kind::CBC_HMAC_SHA1;
    const std::size_t b = static_cast<std::size_t>(suite.block);
    // Rounds up to a block and adds the least padding of 4. A payload of 45 with 16 byte blocks
    // gives 54 % 16 = 6, so 4 + 10 = 14 with the length covered, and 50 % 16 = 2, so 4 + 14 = 18
    // without. The outer remainder turns a full block into 0: a payload of 7 with the length
    // covered gets just 4.
    const std::size_t padding = 4 + ((b - (payload.size() + (lengthCovered ? 9 : 5)) % b) % b);
    Bytes packet;
    putInt(packet, static_cast<uint32_t>(1 + payload.size() + padding));
    packet.push_back(static_cast<uint8_t>(padding));
    packet.insert(packet.end(), payload.begin(), payload.end());
    Bytes pad(padding);
    // The same filler that the codecs under test are given, so that whole packets can be compared
    // byte for byte.
    fixedPadding(pad);
    packet.insert(packet.end(), pad.begin(), pad.end());
    return packet;
}

// Takes the left side by value, so a chain of sums, or a moved wire, grows one buffer without
// copying it at each step.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An encrypt-then-MAC suite's first packet from any plaintext packet: the
// length as it stands, the rest under AES-128-CTR, the MAC over both.
Bytes encryptThenMac(Kind kind, const Bytes& plain, uint32_t sequence) {
    EvpCipher ctr(EVP_aes_128_ctr(), cipherKey(), cipherIv());
    // The key stream starts at the fifth byte of the packet, as the clear length uses none of it.
    // This holds for the first packet only, because each call starts a new stream.
    const Bytes sent = Bytes(plain.begin(), plain.begin() + 4) + ctr.update(std::span(plain).subspan(4));
    if (kind == Kind::CTR_HMAC_SHA512_ETM) return sent + hmac(EVP_sha512(), sequence, sent, 64);
    // OpenSSL offers no UMAC, so this one tag comes from the implementation under test. What is
    // checked independently for this suite is the framing and the encryption.
    auto umac = makeMac(Kind::CTR_UMAC64_ETM);
    Bytes tag(8);
    umac->generate(sequence, sent, 0, sent.size(), tag, 0);
    return sent + tag;
}

// An original-format suite's first packet from any plaintext packet: all of it
// under the cipher, the MAC over the plaintext after.
Bytes originalWithMac(Kind kind, const Bytes& plain, uint32_t sequence) {
    if (kind == Kind::CBC_HMAC_SHA1) {
        EvpCipher cbc(EVP_aes_128_cbc(), cipherKey(), cipherIv());
        // Here the MAC is computed over the plaintext with its length, not over what is sent. The
        // plaintext must be whole blocks, since the padding of the library is switched off.
        return cbc.update(plain) + hmac(EVP_sha1(), sequence, plain, 20);
    }
    EvpCipher ctr(EVP_aes_128_ctr(), cipherKey(), cipherIv());
    return ctr.update(plain) + hmac(EVP_sha256(), sequence, plain, 32);
}

// An AES-GCM suite's first packet from any plaintext packet: the length in
// the clear as associated data, the rest encrypted, the tag after.
Bytes gcmSealed(const Bytes& plain) {
    EvpCipher gcm(EVP_aes_256_gcm(), cipherKey(), std::span(cipherIv()).first(12));
    const auto length = std::span(plain).first(4);
    gcm.aad(length);
    // Kept as a statement of its own: the operands of an overloaded + may be evaluated in either
    // order, and the tag can be fetched only after the text has been encrypted.
    const Bytes encrypted = gcm.update(std::span(plain).subspan(4));
    return Bytes(length.begin(), length.end()) + encrypted + gcm.gcmTag();
}

// A ChaCha20-Poly1305 packet from any plaintext packet: the length under the
// length key, the rest under the payload key from block 1, the tag over both.
Bytes chachaSealed(const Bytes& plain, uint32_t sequence) {
    // One key of 64 bytes is split in two: bytes 0 to 31 serve the payload and the tag, bytes 32
    // to 63 the length alone.
    const auto key = std::span(cipherKey());
    const auto payloadKey = key.first(32);
    // Encrypting 32 zeros yields the raw key stream of block 0, which becomes the one-time key of
    // the tag. The payload therefore starts at block 1; at block 0 it would share key stream with
    // that key.
    const Bytes polyKey = chacha20(payloadKey, sequence, 0, Bytes(32, 0));
    const Bytes sent = chacha20(key.subspan(32, 32), sequence, 0, std::span(plain).first(4)) +
                       chacha20(payloadKey, sequence, 1, std::span(plain).subspan(4));
    // The tag covers the encrypted length and the encrypted rest, so a receiver can check it
    // before it decrypts the payload.
    return sent + poly1305(polyKey, sent);
}

// The first packet of a direction with the suite's keys, numbered sequence.
Bytes expectedPacket(const Suite& suite, const Bytes& payload, uint32_t sequence) {
    const Bytes plain = plainPacket(suite, payload);
    switch (suite.kind) {
    case Kind::CTR_HMAC_SHA256:
    case Kind::CBC_HMAC_SHA1:
        return originalWithMac(suite.kind, plain, sequence);
    // The number is not passed on, because this suite's nonce does not depend on it: packets
    // numbered 0 and 3 are expected to be identical.
    case Kind::GCM_256:
        return gcmSealed(plain);
    case Kind::CTR_HMAC_SHA512_ETM:
    case Kind::CTR_UMAC64_ETM:
        return encryptThenMac(suite.kind, plain, sequence);
    case Kind::CHACHA20_POLY1305:
        return chachaSealed(plain, sequence);
    }
    // Reached only by a value outside the listed suites; the empty result then fails the
    // comparison.
    return {};
}

// ---- round trips ------------------------------------------------------------------

TEST(KeyedPacketCodecTest, RandomPayloadsRoundTripWholeInRandomPiecesAndByteByByte) {
    std::mt19937 random(24);
    for (const auto& suite : SUITES) {
        SCOPED_TRACE(suite.name);
        auto encoder = keyedCodec(suite.kind, PacketDirection::OUTGOING);
        ASSERT_EQ(encoder->getOutgoingFormat(), suite.format);
        // The edges go in by hand, an empty payload, the largest one and a single byte, since the
        // random sizes after them need not hit these.
        std::vector<Bytes> payloads = {Bytes{}, randomBytes(random, 35000), randomBytes(random, 1)};
        for (int i = 0; i < 12; ++i) payloads.push_back(randomBytes(random, random() % 35001));
        Bytes wire;
        for (const auto& payload : payloads) {
            const Bytes packet = encode(*encoder, payload);
            // The predicted length leaves out the MAC or tag, which is added from the suite's
            // table.
            EXPECT_EQ(packet.size(), encoder->packetLengthFor(payload.size()) + suite.macLength);
            wire = std::move(wire) + packet;
        }
        std::vector<std::size_t> randomPieces;
        for (int i = 0; i < 64; ++i) randomPieces.push_back(1 + random() % 3000);
        const std::vector<std::pair<const char*, std::vector<std::size_t>>> deliveries = {
            {"whole", {}}, {"random pieces", randomPieces}, {"byte by byte", {1}}};
        for (const auto& [how, pieces] : deliveries) {
            SCOPED_TRACE(how);
            // A new decoder for each delivery, because the cipher stream and the sequence number
            // must both start at the first packet.
            auto decoder = keyedCodec(suite.kind, PacketDirection::INCOMING);
            ASSERT_EQ(decoder->getIncomingFormat(), suite.format);
            const auto decoded = decodeInPieces(*decoder, wire, pieces);
            ASSERT_EQ(decoded.size(), payloads.size());
            for (std::size_t i = 0; i < payloads.size(); ++i) {
                EXPECT_EQ(decoded[i].payload, payloads[i]) << "packet " << i;
                EXPECT_EQ(decoded[i].sequenceNumber, i);
            }
        }
    }
}

TEST(KeyedPacketCodecTest, PacketsEqualThoseBuiltStraightOverTheLibraryAndDecodeBack) {
    const Bytes payload = pattern(45, 0x5E, 1); // 45 bytes: padding differs by table row
    for (const auto& suite : SUITES) {
        SCOPED_TRACE(suite.name);
        for (const uint32_t sequence : {0u, 3u}) {
            SCOPED_TRACE("sequence " + std::to_string(sequence));
            auto encoder = keyedCodec(suite.kind, PacketDirection::OUTGOING);
            // Only the number is moved, the cipher still stands at its start. The two rounds thus
            // differ in the MAC or nonce alone.
            encoder->setOutgoingSequence(sequence);
            const Bytes packet = encode(*encoder, payload);
            EXPECT_EQ(packet, expectedPacket(suite, payload, sequence));
            auto decoder = keyedCodec(suite.kind, PacketDirection::INCOMING);
            decoder->setIncomingSequence(sequence);
            // Decodes the packet built by the helpers, not the encoder's own, so an error made
            // alike by encoder and decoder cannot go unnoticed.
            const auto decoded = decodeInPieces(*decoder, expectedPacket(suite, payload, sequence), {});
            ASSERT_EQ(decoded.size(), 1u);
            EXPECT_EQ(decoded[0].payload, payload);
        }
    }
}

TEST(KeyedPacketCodecTest, AfterSequence4294967295TheMacAndNonceCarryZero) {
    const Bytes payload = pattern(20, 0x30, 1);
    for (const auto& suite : SUITES) {
        if (suite.kind != Kind::CTR_HMAC_SHA512_ETM && suite.kind != Kind::CHACHA20_POLY1305) continue;
        SCOPED_TRACE(suite.name);
        auto encoder = keyedCodec(suite.kind, PacketDirection::OUTGOING);
        encoder->setOutgoingSequence(4294967295u);
        const Bytes last = encode(*encoder, payload);
        const Bytes wrapped = encode(*encoder, payload);
        // The first packet took 4294967295 and the second took 0, which leaves 1 as the next
        // number: the count wraps at 32 bits and does not stop.
        EXPECT_EQ(encoder->getOutgoingSequence(), 1u);
        if (suite.kind == Kind::CHACHA20_POLY1305) {
            // Each packet is keyed by its number alone.
            EXPECT_EQ(last, expectedPacket(suite, payload, 4294967295u));
            EXPECT_EQ(wrapped, expectedPacket(suite, payload, 0));
        } else {
            // The MAC covers the packet as sent, after the number 0.
            const auto sent = std::span(wrapped).first(wrapped.size() - 64);
            // The second packet continues the CTR stream of the first, and the helpers build only
            // first packets, so just the MAC is computed again, over the bytes as sent.
            EXPECT_EQ(Bytes(wrapped.end() - 64, wrapped.end()), hmac(EVP_sha512(), 0, sent, 64));
        }
        auto decoder = keyedCodec(suite.kind, PacketDirection::INCOMING);
        decoder->setIncomingSequence(4294967295u);
        const auto decoded = decodeInPieces(*decoder, last + wrapped, {});
        ASSERT_EQ(decoded.size(), 2u);
        EXPECT_EQ(decoded[1].sequenceNumber, 0u);
        EXPECT_EQ(decoded[1].payload, payload);
    }
    // The original format's MAC over the plaintext: a decoder one number off refuses it.
    auto encoder = keyedCodec(Kind::CTR_HMAC_SHA256, PacketDirection::OUTGOING);
    encoder->setOutgoingSequence(4294967295u);
    const Bytes first = encode(*encoder, payload);
    // The first packet was encoded in a statement of its own; with both calls in one sum the order
    // would be open, and the packets could end up swapped on the wire.
    const Bytes wire = first + encode(*encoder, payload);
    auto decoder = keyedCodec(Kind::CTR_HMAC_SHA256, PacketDirection::INCOMING);
    decoder->setIncomingSequence(4294967295u);
    EXPECT_EQ(decodeInPieces(*decoder, wire, {}).size(), 2u);
    // This decoder still counts from 0 while the packet was made under 4294967295, so the keys
    // match and only the number is wrong.
    auto offByOne = keyedCodec(Kind::CTR_HMAC_SHA256, PacketDirection::INCOMING);
    ReadStream stream(wire.size());
    stream.append(first);
    EXPECT_THROW(offByOne->decode(stream.buffer()), common::util::IOException);
}

// ---- padding --------------------------------------------------------------------

TEST(KeyedPacketCodecTest, PaddingFollowsTheTable) {
    struct Row {
        const char* name;
        // Without a kind the codec is built bare, which checks the rule for the time before the
        // first NEWKEYS.
        std::optional<Kind> kind; // none: before keys
        std::size_t block;
        bool lengthCovered;
    };
    const Row rows[] = {
        {"before keys", std::nullopt, 8, true},
        {"aes128-ctr with an ordinary MAC", Kind::CTR_HMAC_SHA256, 16, true},
        {"aes128-cbc with an ordinary MAC", Kind::CBC_HMAC_SHA1, 16, true},
        {"aes256-gcm", Kind::GCM_256, 16, false},
        {"encrypt-then-MAC", Kind::CTR_HMAC_SHA512_ETM, 16, false},
        {"chacha20-poly1305", Kind::CHACHA20_POLY1305, 8, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto codec = row.kind ? keyedCodec(*row.kind, PacketDirection::OUTGOING)
                              : std::make_unique<PacketCodec>(MAXIMUM, fixedPadding);
        EXPECT_EQ(codec->getOutgoingBlockSize(), static_cast<int32_t>(row.block));
        // Runs through three whole blocks, so each remainder occurs, including those where the
        // least padding just fits and those where it spills into another block.
        for (std::size_t length = 0; length <= 3 * row.block; ++length) {
            const std::size_t padding = codec->paddingLengthFor(length);
            const std::size_t total = 5 + length + padding;
            EXPECT_GE(padding, 4u);
            // The most padding is 4 plus one byte less than a block, so 19 for 16 byte blocks and
            // 11 for 8 byte ones.
            EXPECT_LE(padding, row.block + 3);
            // An example with the length not covered: 3 bytes under ChaCha20-Poly1305 get 4 bytes
            // of padding, a total of 12, and 12 - 4 = 8 is one block.
            EXPECT_EQ((row.lengthCovered ? total : total - 4) % row.block, 0u) << "payload " << length;
            EXPECT_EQ(encode(*codec, Bytes(length, 7)).size(), total + codec->getOutgoingMacLength());
        }
    }
}

// ---- refusals -------------------------------------------------------------------

// A cipher that counts its transforms, so a test can tell that nothing was decrypted.
class CountingCipher final : public SshCipher {
public:
    // Takes over the cipher but only borrows the counter, which must outlive the codec that the
    // wrapper is installed in.
    explicit CountingCipher(std::unique_ptr<SshCipher> inner, int* transforms) : inner_(std::move(inner)), transforms_(transforms) {}
    std::string getAlgorithm() const override { return inner_->getAlgorithm(); }
    int32_t getPriority() const override { return inner_->getPriority(); }
    common::ssh::SecurityLevel getSecurityLevel() const override { return inner_->getSecurityLevel(); }
    int32_t getBlockSize() const override { return inner_->getBlockSize(); }
    int32_t getKeyLength() const override { return inner_->getKeyLength(); }
    int32_t getMacLength() const override { return inner_->getMacLength(); }
    int32_t getTagLength() const override { return inner_->getTagLength(); }
    common::ssh::components::LengthFraming getLengthFraming() const override { return inner_->getLengthFraming(); }
    // Reading a length is passed on without being counted, so the counter shows decrypted packet
    // data only.
    int32_t readPacketLength(std::span<const uint8_t> bytes, const common::util::UnsignedInteger64& s) override {
        return inner_->readPacketLength(bytes, s);
    }
    std::array<uint8_t, 4> writePacketLength(int32_t length, const common::util::UnsignedInteger64& s) override {
        return inner_->writePacketLength(length, s);
    }
    void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override {
        inner_->init(mode, iv, key);
    }
    bool isMAC() const override { return inner_->isMAC(); }
    void transform(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                   std::size_t destinationOffset, int32_t length) override {
        ++*transforms_;
        inner_->transform(source, sourceOffset, destination, destinationOffset, length);
    }

private:
    std::unique_ptr<SshCipher> inner_;
    int* transforms_;
};

// Fetches the message from the cipher itself by opening a forged packet, so the tests need not fix
// its wording. If the forgery were accepted, the text returned would match no refusal.
std::string gcmTagError() {
    common::ssh::components::jce::AES256Gcm gcm;
    gcm.init(SshCipher::DECRYPT_MODE, cipherIv(), cipherKey());
    // Four bytes of length, one block of text and a 16 byte tag, all zero and therefore not a tag
    // made under this key.
    Bytes packet(4 + 16 + 16, 0);
    try {
        gcm.transform(packet, 0, packet, 0, static_cast<int32_t>(packet.size()));
    } catch (const common::util::IOException& e) {
        return e.what();
    }
    return "no error";
}

TEST(KeyedPacketCodecTest, OneFlippedBitAnywhereGivesTheFormatsErrorAndNothingIsDecoded) {
    const Bytes payload = pattern(40, 0x10, 3);
    // A flip in the length may make the decoder wait for a much longer packet. With enough bytes
    // behind it, that packet is completed and has to fail its check, where otherwise the test
    // would just run out of input.
    const Bytes filler(MAXIMUM + 64, 0); // completes whatever length a flip makes
    for (const auto& suite : SUITES) {
        SCOPED_TRACE(suite.name);
        auto encoder = keyedCodec(suite.kind, PacketDirection::OUTGOING);
        const Bytes packet = encode(*encoder, payload);
        std::string error = "Corrupt Mac on input";
        if (suite.kind == Kind::CHACHA20_POLY1305) error = "Corrupt authentication tag";
        if (suite.kind == Kind::GCM_256) error = gcmTagError();
        // Bytes a flip of which changes the length the decoder reads: the first
        // block under CBC, the length field otherwise.
        const std::size_t lengthBytes = suite.kind == Kind::CBC_HMAC_SHA1 ? 16 : 4;
        // AES-GCM is opened through its own call, which the counting wrapper
        // hides: the packet goes through both ways.
        for (const bool counting : {true, false}) {
            // The second way matters to AES-GCM alone; for the other suites it would repeat the
            // first.
            if (!counting && suite.kind != Kind::GCM_256) continue;
            for (std::size_t at = 0; at < packet.size(); ++at) {
                SCOPED_TRACE("byte " + std::to_string(at) + (counting ? "" : ", its own call"));
                Bytes flipped = packet;
                // The bit moves on with the position, byte 0 losing or gaining bit 0 and byte 9
                // bit 1, so the bit positions take turns without eight runs for each byte.
                flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
                int transforms = 0;
                PacketCodec decoder(MAXIMUM, fixedPadding);
                auto cipher = makeCipher(suite.kind, SshCipher::DECRYPT_MODE);
                if (counting) cipher = std::make_unique<CountingCipher>(std::move(cipher), &transforms);
                decoder.installKeys(PacketDirection::INCOMING, std::move(cipher), makeMac(suite.kind));
                ReadStream stream(flipped.size() + filler.size());
                stream.append(flipped + filler);
                try {
                    while (decoder.canDecode(stream.buffer())) {
                        // An empty answer is allowed here, as the decoder may have taken only the
                        // length; a payload is not.
                        ASSERT_FALSE(decoder.decode(stream.buffer())) << "a corrupt packet was decoded";
                    }
                    ADD_FAILURE() << "no refusal";
                } catch (const PacketLengthException& e) {
                    EXPECT_LT(at, lengthBytes) << e.getDescription();
                } catch (const common::util::IOException& e) {
                    // For a flip in the length the outcome depends on the value that results, so
                    // the wording is checked only for later bytes, where the MAC or tag has to be
                    // what fails.
                    if (at >= lengthBytes) {
                        EXPECT_EQ(e.what(), error);
                    }
                }
                EXPECT_EQ(decoder.getIncomingSequence(), 0u);
                EXPECT_EQ(decoder.getIncomingPacketsSinceKex(), 0u);
                // Encrypt-then-MAC checks before its cipher runs at all.
                if (suite.format == PacketFormat::ENCRYPT_THEN_MAC) {
                    // The length is in the clear in this format, so the MAC can be checked with no
                    // transform at all. One transform here would mean that unverified data had
                    // been decrypted.
                    EXPECT_EQ(transforms, 0);
                }
            }
        }
    }
}

TEST(KeyedPacketCodecTest, MaximumPacketLengthEdgesWithAMacOrTag) {
    struct Row {
        const char* name;
        Kind kind;
        int32_t maximum;
        // For the first row 131328 - 32 - 4 = 131292: with the 4 length bytes and the 32 byte MAC
        // it fills the maximum exactly. The tag rows reach theirs as 4096 + 4 + 16 = 4116.
        uint32_t accepted;  // packet_length + 4 = maximum - MAC
        // In the second row 4112 + 4 = 4116 still meets the maximum, but the tag brings it to
        // 4132. All three values keep to whole blocks, so that the refusal is about size and
        // nothing else.
        uint32_t unfitting; // within the maximum, not with its MAC
    };
    const Row rows[] = {
        {"32-byte MAC", Kind::CTR_HMAC_SHA256, MAXIMUM, MAXIMUM - 32 - 4, MAXIMUM - 16 - 4},
        {"16-byte GCM tag", Kind::GCM_256, 4116, 4096, 4112},
        {"16-byte ChaCha20-Poly1305 tag", Kind::CHACHA20_POLY1305, 4116, 4096, 4104},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto encoder = keyedCodec(row.kind, PacketDirection::OUTGOING, row.maximum);
        // Starts too high and steps down to the largest payload whose packet has the wanted
        // length. The assertion after it guards against having stepped past that length.
        std::size_t payload = row.accepted;
        while (encoder->packetLengthFor(payload) > row.accepted + 4) --payload;
        ASSERT_EQ(encoder->packetLengthFor(payload), row.accepted + 4);
        // The usual write buffer is smaller than the largest packet of the first row, hence the
        // larger capacity.
        const Bytes packet = encode(*encoder, Bytes(payload, 9), 2 * MAXIMUM);
        auto decoder = keyedCodec(row.kind, PacketDirection::INCOMING, row.maximum);
        const auto decoded = decodeInPieces(*decoder, packet, {1000});
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].payload.size(), payload);

        // The first bytes of a packet with the length given, as the suite's encoder sends them.
        const auto lengthOnly = [&](uint32_t length) {
            Bytes first;
            putInt(first, length);
            // One full block must be there for the CTR suite, whose length can be read only after
            // decrypting it. The byte beyond it stays zero.
            first.resize(17, 0);
            if (row.kind == Kind::CTR_HMAC_SHA256) {
                auto cipher = makeCipher(row.kind, SshCipher::ENCRYPT_MODE);
                cipher->transform(first, 0, first, 0, 16);
            } else if (row.kind == Kind::CHACHA20_POLY1305) {
                auto cipher = makeCipher(row.kind, SshCipher::ENCRYPT_MODE);
                const auto encrypted = cipher->writePacketLength(static_cast<int32_t>(length),
                                                                 common::util::UnsignedInteger64(0));
                std::copy(encrypted.begin(), encrypted.end(), first.begin());
            }
            return first;
        };
        // Gives the exception's text and, for a length refusal only, the description meant for the
        // peer. An empty second part thus tells an ordinary refusal from one with its own
        // DISCONNECT.
        const auto refusal = [&](uint32_t length) -> std::pair<std::string, std::string> {
            auto codec = keyedCodec(row.kind, PacketDirection::INCOMING, row.maximum);
            ReadStream stream(64);
            stream.append(lengthOnly(length));
            try {
                codec->decode(stream.buffer());
            } catch (const PacketLengthException& e) {
                return {e.what(), e.getDescription()};
            } catch (const common::util::IOException& e) {
                return {e.what(), ""};
            }
            return {"accepted", ""};
        };
        // Refused from the first 17 bytes: the decoder must not wait for a packet that could never
        // fit its buffer.
        const auto [text, disconnect] = refusal(row.unfitting);
        EXPECT_NE(text.find("do not fit in " + std::to_string(row.maximum) + " bytes"), std::string::npos) << text;
        EXPECT_EQ(disconnect, "") << "no length-specific DISCONNECT";
        // One byte too many: 4113 + 4 = 4117 against a maximum of 4116. That is no whole number of
        // blocks either, so the text expected also shows that the maximum is checked first.
        const uint32_t above = static_cast<uint32_t>(row.maximum) - 3;
        EXPECT_EQ(refusal(above), std::make_pair(std::string("Disconnected"),
                                                 "Incoming packet length " + std::to_string(above) +
                                                     " exceeds maximum supported length of " +
                                                     std::to_string(row.maximum)));
    }
}

TEST(KeyedPacketCodecTest, ThePartUnderTheCipherMustBeWholeBlocks) {
    struct Row {
        const char* name;
        Kind kind;
        // With the length covered, 32 is refused because 32 + 4 = 36 is not a multiple of 16.
        // Without it, 28 is refused as it stands, both for blocks of 16 and of 8.
        uint32_t refused;  // not whole blocks under the cipher
        // The counterpart: 28 + 4 = 32 and 44 + 4 = 48 are whole blocks with the length covered,
        // and 32 and 24 are so without it.
        uint32_t accepted; // whole blocks under the cipher
        int32_t block;
    };
    const Row rows[] = {
        // The length field is under the cipher: packet_length + 4 counts.
        {"aes128-ctr with hmac-sha2-256", Kind::CTR_HMAC_SHA256, 32, 28, 16},
        {"aes128-cbc with hmac-sha1", Kind::CBC_HMAC_SHA1, 40, 44, 16},
        // It is not: packet_length counts.
        {"aes256-gcm", Kind::GCM_256, 28, 32, 16},
        {"encrypt-then-MAC", Kind::CTR_HMAC_SHA512_ETM, 28, 32, 16},
        {"chacha20-poly1305", Kind::CHACHA20_POLY1305, 28, 24, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const uint32_t length : {row.refused, row.accepted}) {
            // The length as the suite carries it, then zeros: the refusal comes
            // before anything but the length is looked at.
            Bytes first;
            putInt(first, length);
            // Enough for the decoder to read a length in each of the formats, and too little to
            // complete any of these packets.
            first.resize(20, 0);
            auto cipher = makeCipher(row.kind, SshCipher::ENCRYPT_MODE);
            if (row.kind == Kind::CTR_HMAC_SHA256 || row.kind == Kind::CBC_HMAC_SHA1) {
                cipher->transform(first, 0, first, 0, 16);
            } else if (row.kind == Kind::CHACHA20_POLY1305) {
                const auto encrypted = cipher->writePacketLength(static_cast<int32_t>(length),
                                                                 common::util::UnsignedInteger64(0));
                std::copy(encrypted.begin(), encrypted.end(), first.begin());
            }
            auto codec = keyedCodec(row.kind, PacketDirection::INCOMING);
            ReadStream stream(64);
            stream.append(first);
            if (length == row.refused) {
                try {
                    codec->decode(stream.buffer());
                    ADD_FAILURE() << "no refusal";
                } catch (const PacketLengthException&) {
                    ADD_FAILURE() << "a length-specific DISCONNECT";
                } catch (const common::util::IOException& e) {
                    EXPECT_EQ(e.what(), "Incoming packet length " + std::to_string(length) +
                                            " is not a whole number of " + std::to_string(row.block) +
                                            " byte blocks");
                }
            } else {
                // An accepted length yields no packet yet, but the decoder has to remember it, as
                // the next two checks show.
                EXPECT_FALSE(codec->decode(stream.buffer()));
                EXPECT_FALSE(codec->isExpectingNewPacket()) << "the length was taken";
                EXPECT_EQ(codec->getIncomingPacketLength(), length);
            }
        }
    }
}

TEST(KeyedPacketCodecTest, PaddingUnderTheCipherMustLeaveAPayloadWholeOrInPieces) {
    // Encrypt-then-MAC, AES-GCM and ChaCha20-Poly1305 decrypt straight into the
    // payload they answer. The padding length is the first byte under the cipher; a packet
    // of one block (16 bytes) and longer ones, the payload from empty to all
    // there is. A tampered MAC or tag is refused first, whatever the padding
    // says, and nothing is answered.
    const struct {
        const char* name;
        uint32_t length;
        uint8_t padding;
        bool tampered;     // the last byte of the MAC or tag flipped
        const char* error; // "" when it decodes; none for the suite's own refusal
    } ROWS[] = {
        {"one block, empty payload", 16, 15, false, ""},
        {"one block, padding past it", 16, 16, false, "Padding length 16 does not fit a packet length of 16"},
        {"two blocks, empty payload", 32, 31, false, ""},
        {"two blocks, least padding", 32, 4, false, ""},
        {"padding of 255 in 48 bytes", 48, 255, false, "Padding length 255 does not fit a packet length of 48"},
        {"long packet", 4096, 200, false, ""},
        {"one block, tampered", 16, 4, true, nullptr},
        {"padding past the packet, tampered", 16, 16, true, nullptr},
        {"long packet, tampered", 4096, 200, true, nullptr},
    };
    std::mt19937 random(27);
    for (const Kind kind : {Kind::CTR_UMAC64_ETM, Kind::CTR_HMAC_SHA512_ETM, Kind::GCM_256, Kind::CHACHA20_POLY1305}) {
        const char* kindName = kind == Kind::CTR_UMAC64_ETM      ? ", umac"
                               : kind == Kind::GCM_256           ? ", gcm"
                               : kind == Kind::CHACHA20_POLY1305 ? ", chacha"
                                                                 : ", hmac";
        const std::string refusal = kind == Kind::GCM_256             ? gcmTagError()
                                    : kind == Kind::CHACHA20_POLY1305 ? "Corrupt authentication tag"
                                                                      : "Corrupt Mac on input";
        for (const auto& row : ROWS) {
            // Put together by hand and not with plainPacket, which would always choose valid
            // padding; here the padding length may claim more than there is.
            Bytes plain;
            putInt(plain, row.length);
            plain.push_back(row.padding);
            // The random bytes are payload and padding in one: a length of 16 leaves 15 after the
            // padding length byte, and that byte alone decides where the payload ends.
            plain = plain + randomBytes(random, row.length - 1);
            Bytes wire = kind == Kind::GCM_256             ? gcmSealed(plain)
                         : kind == Kind::CHACHA20_POLY1305 ? chachaSealed(plain, 0)
                                                           : encryptThenMac(kind, plain, 0);
            // The last byte belongs to the MAC or tag in each of these suites, so the encrypted
            // part stays intact and only the check can fail.
            if (row.tampered) wire.back() ^= 0x01;
            for (const std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
                SCOPED_TRACE(std::string(row.name) + kindName + (piece ? " in pieces" : " whole"));
                auto codec = keyedCodec(kind, PacketDirection::INCOMING);
                const std::vector<std::size_t> pieces = piece ? std::vector<std::size_t>{piece} : std::vector<std::size_t>{};
                // Three cases in one argument: an empty text means that the packet decodes, a null
                // pointer means the suite's own MAC or tag error, and anything else is the padding
                // message itself. The null test comes first, so the text is read only if there is
                // one.
                expectPayloadOrRefusal(*codec, wire, pieces, plain,
                                       row.error && *row.error == '\0'
                                           ? std::nullopt
                                           : std::optional<std::string>(row.error ? std::string(row.error) : refusal));
            }
        }
    }
}

TEST(KeyedPacketCodecTest, TheOriginalFormatWithAnHmacChecksWhatItDecryptsIntoThePayload) {
    // Our HMACs take the header and the rest apart, so this format decrypts the
    // packet after its first block straight into the payload too: out of the
    // input when it holds the whole packet, in place when collected in pieces.
    // A tampered MAC or body is refused first, whatever the padding says, and
    // nothing is answered.
    enum Tamper { NONE, MAC, BODY };
    const struct {
        const char* name;
        // For example 12 + 4 = 16 is one block and 4092 + 4 = 4096 is 256 blocks. The cipher
        // helpers add no padding, so another value would not make a valid packet.
        uint32_t length; // with 4, whole blocks
        uint8_t padding;
        Tamper tamper;
        bool decodes;
    } ROWS[] = {
        {"one block, empty payload", 12, 11, NONE, true},
        {"one block, padding past it", 12, 12, NONE, false},
        {"two blocks, least padding", 28, 4, NONE, true},
        {"padding of 255 in 44 bytes", 44, 255, NONE, false},
        {"long packet", 4092, 200, NONE, true},
        {"one block, MAC tampered", 12, 4, MAC, false},
        {"padding past the packet, MAC tampered", 12, 12, MAC, false},
        {"long packet, body tampered", 4092, 200, BODY, false},
    };
    std::mt19937 random(31);
    for (const Kind kind : {Kind::CTR_HMAC_SHA256, Kind::CBC_HMAC_SHA1}) {
        for (const auto& row : ROWS) {
            Bytes plain;
            putInt(plain, row.length);
            plain.push_back(row.padding);
            plain = plain + randomBytes(random, row.length - 1);
            Bytes wire = originalWithMac(kind, plain, 0);
            if (row.tamper == MAC) wire.back() ^= 0x01;
            // For the long packet this is byte 2046, far behind the first block. The length and
            // padding length decrypt correctly, so the error can only be found by the MAC over the
            // rest.
            if (row.tamper == BODY) wire[row.length / 2] ^= 0x01;
            // Whole, in pieces of 7, and byte by byte, so that both ways of decrypting named above
            // are taken, and a first block split across reads as well.
            for (const std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{1}}) {
                SCOPED_TRACE(std::string(row.name) + (kind == Kind::CBC_HMAC_SHA1 ? ", cbc" : ", ctr") +
                             ", pieces of " + std::to_string(piece));
                auto codec = keyedCodec(kind, PacketDirection::INCOMING);
                const std::vector<std::size_t> pieces = piece ? std::vector<std::size_t>{piece} : std::vector<std::size_t>{};
                std::optional<std::string> refusal;
                // Tampering is looked at before the padding, which fixes the order of the checks:
                // the row with 12 bytes of padding in a length of 12 and a bad MAC has to report
                // the MAC.
                if (row.tamper != NONE) refusal = "Corrupt Mac on input";
                else if (!row.decodes)
                    refusal = "Padding length " + std::to_string(row.padding) + " does not fit a packet length of " +
                              std::to_string(row.length);
                expectPayloadOrRefusal(*codec, wire, pieces, plain, refusal);
            }
        }
    }
}

TEST(KeyedPacketCodecTest, AnAuthenticatedCipherTakesNoSeparateMac) {
    PacketCodec codec(MAXIMUM, fixedPadding);
    // An AES-GCM packet already ends in its own tag, so the pair is refused as a whole. The check
    // after it shows that the cipher was not left installed by the failed call.
    EXPECT_THROW(codec.installKeys(PacketDirection::OUTGOING, makeCipher(Kind::GCM_256, SshCipher::ENCRYPT_MODE),
                                   makeMac(Kind::CTR_HMAC_SHA256)),
                 common::util::IllegalArgumentException);
    EXPECT_EQ(codec.getCipher(PacketDirection::OUTGOING), nullptr);
    // A MAC alone, and keys taken away again.
    codec.installKeys(PacketDirection::INCOMING, nullptr, makeMac(Kind::CTR_HMAC_SHA512_ETM));
    // With no cipher the format follows from the MAC alone, and the block size falls back to the 8
    // used before keys.
    EXPECT_EQ(codec.getIncomingFormat(), PacketFormat::ENCRYPT_THEN_MAC);
    EXPECT_EQ(codec.getIncomingMacLength(), 64);
    EXPECT_EQ(codec.getIncomingBlockSize(), 8);
    // Both missing returns the direction to the plain format, with no MAC bytes expected after a
    // packet.
    codec.installKeys(PacketDirection::INCOMING, nullptr, nullptr);
    EXPECT_EQ(codec.getIncomingFormat(), PacketFormat::ORIGINAL);
    EXPECT_EQ(codec.getIncomingMacLength(), 0);
}

TEST(KeyedPacketCodecTest, APacketWithItsMacLargerThanTheWriteBufferIsRefused) {
    auto codec = keyedCodec(Kind::CTR_HMAC_SHA256, PacketDirection::OUTGOING);
    // 5 + 43 + 16 = 64 bytes of packet and 32 of MAC.
    ByteBuffer buffer(95);
    // The padding is 16 here because 43 + 9 = 52 leaves 4 over a multiple of 16, so 12 bytes
    // complete the block and 4 more are the minimum.
    buffer.put(Bytes(43, 1));
    buffer.flip();
    try {
        codec->encode(buffer);
        FAIL() << "no refusal";
    } catch (const common::util::IOException& e) {
        EXPECT_STREQ(e.what(), "A packet of 96 bytes does not fit in a write buffer of 95 bytes");
    }
    // The refused packet must not use up a number: the peer never sees it and would fail the MAC
    // of the next one. The same codec then encodes the payload into a buffer of exactly 96 bytes.
    EXPECT_EQ(codec->getOutgoingSequence(), 0u);
    EXPECT_EQ(encode(*codec, Bytes(43, 1), 96).size(), 96u);
}

// ---- compression ------------------------------------------------------------------

std::unique_ptr<common::zlib::ZLibCompression> zlib(int32_t type) {
    auto compression = std::make_unique<common::zlib::ZLibCompression>();
    compression->init(type, 6);
    return compression;
}

TEST(KeyedPacketCodecTest, ZlibRoundTripsPast64KiBInBothDirections) {
    std::mt19937 random(64);
    std::vector<Bytes> payloads;
    std::size_t total = 0;
    // Goes on until the payloads add up to more than 196608 bytes, three times 64 KiB, so that the
    // compressed stream runs well past that mark.
    while (total <= 3 * 65536) {
        // Text-like and random payloads, some larger than a packet once inflated.
        Bytes payload = random() % 2 ? Bytes(30000 + random() % 5000, static_cast<uint8_t>('a' + random() % 26))
                                     : randomBytes(random, random() % 30000);
        total += payload.size();
        payloads.push_back(std::move(payload));
    }
    // Run once with compression alone and once under a cipher, so a failure shows whether the
    // keyed format has a part in it.
    for (const std::optional<Kind> kind : {std::optional<Kind>(), std::optional(Kind::CHACHA20_POLY1305)}) {
        SCOPED_TRACE(kind ? "keyed" : "before keys");
        PacketCodec encoder(MAXIMUM, fixedPadding);
        PacketCodec decoder(MAXIMUM, fixedPadding);
        if (kind) {
            // No MAC is passed, because this cipher authenticates its packets itself and a
            // separate one would be refused.
            encoder.installKeys(PacketDirection::OUTGOING, makeCipher(*kind, SshCipher::ENCRYPT_MODE), nullptr);
            decoder.installKeys(PacketDirection::INCOMING, makeCipher(*kind, SshCipher::DECRYPT_MODE), nullptr);
        }
        encoder.installCompression(PacketDirection::OUTGOING, zlib(common::zlib::ZLibCompression::DEFLATER));
        decoder.installCompression(PacketDirection::INCOMING, zlib(common::zlib::ZLibCompression::INFLATER));
        Bytes wire;
        // Packets are compressed in the order they are sent by one encoder, and the decoder has to
        // inflate them in that same order.
        for (const auto& payload : payloads) wire = std::move(wire) + encode(encoder, payload);
        // Some payloads are a single letter repeated at least 30000 times; they shrink by more
        // than the random ones and the framing add.
        EXPECT_LT(wire.size(), total);
        const auto decoded = decodeInPieces(decoder, wire, {1448});
        ASSERT_EQ(decoded.size(), payloads.size());
        for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(decoded[i].payload, payloads[i]);
        // The re-key counters count payload bytes after inflation.
        EXPECT_EQ(decoder.getIncomingBytesSinceKex(), total);
    }
}

TEST(KeyedPacketCodecTest, AnInflationBombFailsToUncompress) {
    // 1 MiB of zeros deflates to about a kilobyte: framed as it is, uncompressed
    // only by the peer.
    auto deflater = zlib(common::zlib::ZLibCompression::DEFLATER);
    const Bytes zeros(1 << 20, 0);
    const Bytes bomb = deflater->compress(zeros, 0, zeros.size());
    // Makes sure that the compressed form is small enough to pass as an ordinary packet, so that
    // the refusal can come only from its size after inflation.
    ASSERT_LT(bomb.size(), 8192u);
    auto encoder = keyedCodec(Kind::CTR_HMAC_SHA256, PacketDirection::OUTGOING);
    // This encoder has no compression installed and frames the deflated bytes untouched; only the
    // decoder gets an inflater.
    const Bytes packet = encode(*encoder, bomb);
    auto decoder = keyedCodec(Kind::CTR_HMAC_SHA256, PacketDirection::INCOMING);
    decoder->installCompression(PacketDirection::INCOMING, zlib(common::zlib::ZLibCompression::INFLATER));
    ReadStream stream(packet.size());
    stream.append(packet);
    try {
        // The packet is complete in the buffer, so a single call must reach decompression. Its MAC
        // is valid, which means that the failure comes after that check.
        decoder->decode(stream.buffer());
        FAIL() << "no refusal";
    } catch (const common::util::IOException& e) {
        EXPECT_STREQ(e.what(), "Failed to uncompress.");
    }
    // Inflation fails after the packet has been verified, and still the packet must not be counted
    // as received.
    EXPECT_EQ(decoder->getIncomingPacketsSinceKex(), 0u);
}

// Writes the keyed codec fuzz target's seeds (suite, read size, packets) into
// the directory named by KEYED_SEEDS: run with --gtest_also_run_disabled_tests.
TEST(KeyedPacketCodecTest, DISABLED_WritesFuzzSeeds) {
    // The directory has to exist already: files are created in it, or overwritten if they are
    // there, but the directory itself is not made.
    const char* directory = std::getenv("KEYED_SEEDS");
    ASSERT_NE(directory, nullptr);
    std::mt19937 random(7);
    for (std::size_t index = 0; index < std::size(SUITES); ++index) {
        for (const uint8_t piece : {uint8_t{0}, uint8_t{16}, uint8_t{255}}) {
            // The small maximum is ample, as the largest payload written below is 300 bytes.
            auto encoder = keyedCodec(SUITES[index].kind, PacketDirection::OUTGOING, 4096);
            // The first byte is the suite's index in the table, so reordering the suites changes
            // what stored seeds mean. The second sets the read size, and the packets follow.
            Bytes seed{static_cast<uint8_t>(index), piece};
            // Three packets per seed, an empty one, one of 1 to 40 bytes and one of 300, made by a
            // single encoder so that they decode in a row.
            for (const std::size_t size : {std::size_t{0}, std::size_t{1 + random() % 40}, std::size_t{300}})
                seed = std::move(seed) + encode(*encoder, randomBytes(random, size));
            // The name gives the read size as the second byte plus one, so 0, 16 and 255 appear as
            // 1, 17 and 256. The sum is done in int, so 255 does not wrap to 0.
            const std::string name = std::string(directory) + "/suite" + std::to_string(index) + "-reads" +
                                     std::to_string(piece + 1);
            std::FILE* file = std::fopen(name.c_str(), "wb");
            ASSERT_NE(file, nullptr) << name;
            std::fwrite(seed.data(), 1, seed.size(), file);
            std::fclose(file);
        }
    }
}

} // namespace
} // namespace keyed_test
