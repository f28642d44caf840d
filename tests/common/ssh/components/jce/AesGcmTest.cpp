/*
 * Checks the two AES-GCM packet ciphers byte for byte against a GCM built here from single AES
 * blocks. framed() makes a packet of a 4-byte length, a body and 16 spare bytes; expectedWire()
 * works out its sealed form under the nonce given by withCounter(), and a receiver with the same
 * key and IV opens it again. Sender and receiver each hold a counter in the last eight nonce
 * bytes. It moves by one per packet that succeeds and stays put on a refusal, so the order of
 * calls on an instance matters. Encrypting passes a length without the tag's room, decrypting one
 * that includes the tag.
 */
#include "common/ssh/components/jce/AES128Gcm.hpp"
#include "common/ssh/components/jce/AES256Gcm.hpp"

#include "common/ssh/SecurityLevel.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::IOException;
using testsupport::fromHex;
using testsupport::toHex;
using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

// --- An independent AES-GCM (NIST SP 800-38D) with a bitwise GHASH, over AES
// blocks from OpenSSL's ECB mode, as the yardstick for the SSH framing. It is
// itself checked against the published vectors below.

Block aesBlock(const Bytes& key, const Block& in) {
    Block out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The key size picks the cipher: 16 bytes give AES-128, any other size AES-256, which reads 32
    // bytes from the key.
    EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Multiplies two blocks in GF(2^128) with GCM's bit order, where the top bit of byte 0 is the
// lowest coefficient. v holds y times x^i and is added to z when bit i of x is set. A block of
// 0x80 and fifteen zero bytes is therefore the number one: just i = 0 adds, and the result is y.
Block gfMultiply(const Block& x, const Block& y) {
    Block z{};
    Block v = y;
    for (int i = 0; i < 128; ++i) {
        // The shift binds tighter than &, so this tests a single bit: i = 0 is the top bit of byte
        // 0, and i = 9 is byte 1 shifted right by 6.
        if (x[i / 8] >> (7 - i % 8) & 1)
            for (int j = 0; j < 16; ++j) z[j] ^= v[j];
        // Read before the shift below, which pushes this bit out of the block.
        const bool low = v[15] & 1;
        // Runs from the last byte to the first, so that v[j - 1] still has its old value when its
        // lowest bit moves into v[j].
        for (int j = 15; j > 0; --j) v[j] = static_cast<uint8_t>(v[j] >> 1 | v[j - 1] << 7);
        v[0] >>= 1;
        // Folds the lost bit back in with GCM's reduction polynomial 1 + x + x^2 + x^7, which in
        // this bit order is 1110 0001.
        if (low) v[0] ^= 0xE1;
    }
    return z;
}

// Carries x from call to call, so hashing the associated data and then the ciphertext chains the
// two. A short last block counts as padded with zeros, because its missing bytes are not XORed in.
// Twenty bytes thus take two multiplications, the second over 4 bytes and 12 zeros. Empty input
// leaves x as it is.
void ghashBytes(Block& x, const Block& h, const Bytes& bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 16) {
        for (std::size_t j = 0; j < 16 && i + j < bytes.size(); ++j) x[j] ^= bytes[i + j];
        x = gfMultiply(x, h);
    }
}

// Ciphertext followed by the 16-byte tag.
Bytes referenceGcm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
    const Block h = aesBlock(key, Block{});
    Block counter{};
    // Takes 12 bytes, so the nonce must have at least that many. For that length GCM's first
    // counter block is the nonce followed by the 32-bit number 1.
    std::memcpy(counter.data(), nonce.data(), 12);
    counter[15] = 1;
    // Counter 1 is used up for masking the tag, so the data below starts at counter 2.
    const Block tagMask = aesBlock(key, counter);
    Bytes out(plain.size());
    for (std::size_t i = 0; i < plain.size(); i += 16) {
        // Adds one to the last four bytes, highest byte first. The condition does the work: it
        // goes on to the next byte just when the current one wrapped to 0, so 00 00 00 FF becomes
        // 00 00 01 00. The nonce in bytes 0 to 11 is not touched.
        for (int j = 15; j >= 12 && ++counter[j] == 0; --j) {}
        const Block stream = aesBlock(key, counter);
        for (std::size_t j = 0; j < 16 && i + j < plain.size(); ++j) out[i + j] = plain[i + j] ^ stream[j];
    }
    Block x{};
    ghashBytes(x, h, aad);
    // `out` holds the ciphertext alone at this point. The tag must be appended after the hash is
    // finished, or it would be hashed too.
    ghashBytes(x, h, out);
    Block lengths{};
    // GCM closes the hash with both lengths in bits, 64 bits each: 4 bytes of associated data and
    // a 32-byte body give 32 and 256.
    const uint64_t bits[2] = {aad.size() * 8, plain.size() * 8};
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 8; ++j) lengths[k * 8 + j] = static_cast<uint8_t>(bits[k] >> (56 - 8 * j));
    for (int j = 0; j < 16; ++j) x[j] ^= lengths[j];
    x = gfMultiply(x, h);
    for (int j = 0; j < 16; ++j) out.push_back(x[j] ^ tagMask[j]);
    return out;
}

constexpr const char* MV_KEY = "feffe9928665731c6d6a8f9467308308";
constexpr const char* MV_IV = "cafebabefacedbaddecaf888";
constexpr const char* MV_PLAIN = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                 "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// The first 60 bytes of MV_PLAIN, so the last block is 12 bytes long and the handling of a short
// block is covered, as it is by the 20-byte MV_AAD.
constexpr const char* MV_PLAIN60 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
constexpr const char* MV_AAD = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

TEST(AesGcmTest, ReferenceMatchesPublishedVectors) {
    // McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 2-4 and 14-16.
    const std::string key256 = std::string(MV_KEY) + MV_KEY;
    // cipherAndTag is the ciphertext with its last 16 bytes being the tag, the same layout that
    // referenceGcm() returns.
    const struct {
        const char* name;
        std::string key, iv, aad, plain, cipherAndTag;
    } VECTORS[] = {
        {"case2", std::string(32, '0'), std::string(24, '0'), "", std::string(32, '0'),
         "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
        {"case3", MV_KEY, MV_IV, "", MV_PLAIN,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"case4", MV_KEY, MV_IV, MV_AAD, MV_PLAIN60,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {"case14", std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"case15", key256, MV_IV, "", MV_PLAIN,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
         "b094dac5d93471bdec1a502270e3cc6c"},
        {"case16", key256, MV_IV, MV_AAD, MV_PLAIN60,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(toHex(referenceGcm(fromHex(v.key), fromHex(v.iv), fromHex(v.aad), fromHex(v.plain))),
                  toHex(fromHex(v.cipherAndTag)));
    }
}

// --- The SSH packet form.

struct Variant {
    // Serves as the trace label and also as the one factory key and algorithm name that the cipher
    // must report.
    const char* name;
    std::shared_ptr<const SshCipherFactory> factory;
    // In bytes, as getKeyLength() reports it.
    std::size_t keyLength;
    int32_t priority;
};

// The order matters: some tests take variants()[0] with a 16-byte key or variants()[1] with a
// 32-byte key.
std::vector<Variant> variants() {
    return {{"aes128-gcm@openssh.com", std::make_shared<AES128Gcm::AES128GcmFactory>(), 16, 5000},
            {"aes256-gcm@openssh.com", std::make_shared<AES256Gcm::AES256GcmFactory>(), 32, 6000}};
}

// Steps by 7 modulo 256, so seed 5 gives 5, 12, 19 and so on. Since 7 is odd, no value repeats
// within 256 bytes, and a byte that landed in the wrong place shows up in a comparison.
Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// A packet as the transport hands it over: the length in the clear, the P
// packet bytes, then room for the tag.
Bytes framed(std::size_t p, uint8_t seed) {
    // The length goes highest byte first and counts the body alone, without itself or the tag: p =
    // 1024 gives 00 00 04 00, and the whole buffer is 1044 bytes.
    Bytes buffer = {static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                    static_cast<uint8_t>(p)};
    const Bytes body = pattern(p, seed);
    buffer.insert(buffer.end(), body.begin(), body.end());
    buffer.resize(buffer.size() + 16, 0);
    return buffer;
}

// What the cipher must send for a framed packet under the given nonce.
Bytes expectedWire(const Bytes& key, const Bytes& nonce, const Bytes& packet) {
    // The length field travels in the clear but is authenticated, so it goes in as associated data
    // and not as plaintext.
    const Bytes aad(packet.begin(), packet.begin() + 4);
    // Cuts off the tag's room, so the packet must be at least 20 bytes long. The result has the
    // same size as the packet, since the tag takes the place of that room.
    const Bytes plain(packet.begin() + 4, packet.end() - 16);
    Bytes wire = aad;
    const Bytes sealed = referenceGcm(key, nonce, aad, plain);
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    return wire;
}

// Writes the counter into bytes 4 to 11, highest byte first, and leaves bytes 0 to 3 alone.
// Counter 0x01FF puts 01 in byte 10 and FF in byte 11. The nonce is a copy, so the caller's array
// keeps its value.
Bytes withCounter(Bytes nonce, uint64_t counter) {
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
    return nonce;
}

// The inverse of withCounter(): reads bytes 4 to 11 back as one number.
uint64_t counterOf(const Bytes& nonce) {
    uint64_t counter = 0;
    for (int i = 4; i < 12; ++i) counter = counter << 8 | nonce[i];
    return counter;
}

int32_t size32(const Bytes& b) { return static_cast<int32_t>(b.size()); }

// Sender and receiver come from two calls with the same IV. Each then counts its own packets, and
// they stay in step as long as every sealed packet is opened in turn.
std::unique_ptr<SshCipher> keyed(const Variant& v, int32_t mode, const Bytes& iv, const Bytes& key) {
    auto cipher = v.factory->create();
    cipher->init(mode, iv, key);
    return cipher;
}

TEST(AesGcmTest, FactoriesCarryTheirRows) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(v.factory->getKeys(), std::vector<std::string>{v.name});
        EXPECT_TRUE(v.factory->isEnabledByDefault());
        const auto cipher = v.factory->create();
        EXPECT_EQ(cipher->getAlgorithm(), v.name);
        EXPECT_EQ(cipher->getPriority(), v.priority);
        EXPECT_EQ(cipher->getSecurityLevel(), common::ssh::SecurityLevel::PARANOID);
        EXPECT_EQ(cipher->getKeyLength(), static_cast<int32_t>(v.keyLength));
        EXPECT_EQ(cipher->getBlockSize(), 16);
        EXPECT_EQ(cipher->getMacLength(), 16);
        EXPECT_TRUE(cipher->isMAC());
        // The cast is to a reference, so a cipher of another base class would throw std::bad_cast
        // and fail the test.
        EXPECT_EQ(dynamic_cast<AbstractJCECipher&>(*cipher).getProvider(), "default");
    }
}

TEST(AesGcmTest, SealsEachPacketUnderTheNextNonce) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const Bytes key = pattern(v.keyLength, 0x31);
        const Bytes derivedIv = pattern(16, 0x90); // the transport derives 16; 12 count
        const Bytes nonce(derivedIv.begin(), derivedIv.begin() + 12);
        const auto sender = keyed(v, SshCipher::ENCRYPT_MODE, derivedIv, key);
        const auto receiver = keyed(v, SshCipher::DECRYPT_MODE, derivedIv, key);
        const std::size_t sizes[] = {16, 32, 1024, 32, 16};
        uint64_t counter = counterOf(nonce); // the derived IV's counter, then one more per packet
        // The sizes rise and fall again, so a short packet follows a long one on the same instance
        // and leftovers of the long one would show.
        for (uint8_t seed = 0; const std::size_t p : sizes) {
            SCOPED_TRACE(p);
            const Bytes plain = framed(p, ++seed);
            Bytes buffer = plain;
            // The length covers the length field and the body. The cipher writes 16 more bytes
            // after them, so the buffer must be that much larger than the length passed.
            sender->transform(buffer, 0, buffer, 0, size32(buffer) - 16);
            // The counter is raised after use: this packet is checked under the present value and
            // the next one under the value after it.
            EXPECT_EQ(toHex(buffer), toHex(expectedWire(key, withCounter(nonce, counter++), plain)));

            receiver->transform(buffer, 0, buffer, 0, size32(buffer));
            // The last 16 bytes are left out because they are the tag's place, not plaintext.
            EXPECT_EQ(toHex(Bytes(buffer.begin(), buffer.end() - 16)), toHex(Bytes(plain.begin(), plain.end() - 16)));
        }
    }
}

TEST(AesGcmTest, CounterCarriesAcrossBytesAndKeepsTheFixedField) {
    const struct {
        const char* name;
        uint64_t start;
        // The counters that three packets in a row must use, the first being `start` itself. In
        // the first row 0xFE goes to 0xFF and then to 0x100, which carries from byte 11 of the
        // nonce into byte 10.
        uint64_t next[3];
    } COUNTERS[] = {
        {"LowByteCarry", 0xFE, {0xFE, 0xFF, 0x100}},
        {"WordCarry", 0x00000000FFFFFFFFull, {0xFFFFFFFF, 0x100000000ull, 0x100000001ull}},
        {"HighByteCarry", 0x00FFFFFFFFFFFFFFull, {0x00FFFFFFFFFFFFFFull, 0x0100000000000000ull, 0x0100000000000001ull}},
        {"WrapsToZero", 0xFFFFFFFFFFFFFFFFull, {0xFFFFFFFFFFFFFFFFull, 0, 1}},
    };
    const Variant v = variants()[0];
    const Bytes key = pattern(16, 5);
    const Bytes fixed = fromHex("a1b2c3d4");
    for (const auto& c : COUNTERS) {
        SCOPED_TRACE(c.name);
        Bytes nonce = fixed;
        nonce.resize(12);
        // The result is 12 bytes: the fixed a1b2c3d4, then the starting counter.
        nonce = withCounter(nonce, c.start);
        const auto sender = keyed(v, SshCipher::ENCRYPT_MODE, nonce, key);
        for (const uint64_t expected : c.next) {
            SCOPED_TRACE(expected);
            const Bytes plain = framed(32, static_cast<uint8_t>(expected));
            Bytes buffer = plain;
            sender->transform(buffer, 0, buffer, 0, size32(buffer) - 16);
            // Because the expected nonce is built from the fixed four bytes and the counter alone,
            // a carry out of byte 4 that reached byte 3 would fail here. The row that wraps from
            // all ones to 0 is the one that tests this.
            EXPECT_EQ(toHex(buffer), toHex(expectedWire(key, withCounter(nonce, expected), plain)));
        }
    }
}

TEST(AesGcmTest, TransformsBetweenSeparateBuffersAtOffsets) {
    const Variant v = variants()[1];
    const Bytes key = pattern(32, 9);
    const Bytes iv = pattern(12, 3);
    const auto sender = keyed(v, SshCipher::ENCRYPT_MODE, iv, key);
    const auto receiver = keyed(v, SshCipher::DECRYPT_MODE, iv, key);
    const Bytes plain = framed(48, 1);
    Bytes source(3, 0xEE);
    source.insert(source.end(), plain.begin(), plain.end());
    Bytes wire(plain.size() + 5, 0xEE);
    // The packet starts at offset 3 of the source and is sealed at offset 5 of the destination.
    // The bytes of 0xEE in front of each mark the edges, and those in `wire` must survive.
    sender->transform(source, 3, wire, 5, size32(plain) - 16);
    EXPECT_EQ(toHex(Bytes(wire.begin() + 5, wire.end())), toHex(expectedWire(key, iv, plain)));
    EXPECT_EQ(toHex(Bytes(wire.begin(), wire.begin() + 5)), toHex(Bytes(5, 0xEE)));

    Bytes back(plain.size() + 2, 0xEE);
    // Here the full 68 bytes are passed: 4 for the length, 48 for the body and 16 for the tag.
    receiver->transform(wire, 5, back, 2, size32(plain));
    EXPECT_EQ(toHex(Bytes(back.begin() + 2, back.end() - 16)), toHex(Bytes(plain.begin(), plain.end() - 16)));
    EXPECT_EQ(toHex(Bytes(back.end() - 16, back.end())), toHex(Bytes(16, 0xEE))); // the tag's room: untouched

    // One buffer, the destination shifted after or before the source: sealed
    // as if the two were apart.
    for (const bool after : {true, false}) {
        SCOPED_TRACE(after ? "after" : "before");
        // A new sender for each direction, so both start from the IV as given and can be compared
        // with the same expected bytes.
        const auto shiftedSender = keyed(v, SshCipher::ENCRYPT_MODE, iv, key);
        Bytes shared(plain.size() + 8, 0);
        std::copy(plain.begin(), plain.end() - 16, shared.begin() + (after ? 0 : 8));
        // The 52 source bytes and the 68 output bytes overlap. Shifted after, output starts at
        // byte 8, so writing forward would overwrite plaintext not yet read. Shifted before, the
        // tag lands on bytes 52 to 67 and covers the last 8 source bytes, 52 to 59.
        shiftedSender->transform(shared, after ? 0 : 8, shared, after ? 8 : 0, size32(plain) - 16);
        const auto sealedAt = shared.begin() + (after ? 8 : 0);
        EXPECT_EQ(toHex(Bytes(sealedAt, sealedAt + size32(plain))), toHex(expectedWire(key, iv, plain)));
    }
}

TEST(AesGcmTest, RefusesTamperedPacketsWithoutAdvancingOrReleasingPlaintext) {
    const std::size_t p = 64;
    // With p = 64 the altered indexes are 0, 3, 4, 67, 68 and 83: the first and last byte of the
    // length field, of the body and of the tag.
    const struct {
        const char* name;
        std::size_t index; // of the byte altered in the sealed packet
    } TAMPERED[] = {
        {"LengthFirstByte", 0}, {"LengthLastByte", 3}, {"FirstBodyByte", 4},
        {"LastBodyByte", 4 + p - 1}, {"FirstTagByte", 4 + p}, {"LastTagByte", 4 + p + 15},
    };
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const Bytes key = pattern(v.keyLength, 0x44);
        const Bytes iv = pattern(12, 0x55);
        const auto sender = keyed(v, SshCipher::ENCRYPT_MODE, iv, key);
        const auto receiver = keyed(v, SshCipher::DECRYPT_MODE, iv, key);
        for (uint8_t seed = 0; const auto& t : TAMPERED) {
            SCOPED_TRACE(t.name);
            const Bytes plain = framed(p, ++seed);
            Bytes sealed = plain;
            sender->transform(sealed, 0, sealed, 0, size32(sealed) - 16);
            Bytes tampered = sealed;
            tampered[t.index] ^= 0x01;

            Bytes inPlace = tampered;
            // The receiver gets each packet three times, altered twice and then genuine, while the
            // sender seals it once. If a refusal moved the receiver's counter, the genuine packet
            // and all later rounds would fail.
            EXPECT_THROW(receiver->transform(inPlace, 0, inPlace, 0, size32(inPlace)), IOException);
            EXPECT_EQ(inPlace, tampered); // nothing decrypted over the ciphertext

            Bytes apart(sealed.size(), 0xEE);
            EXPECT_THROW(receiver->transform(tampered, 0, apart, 0, size32(tampered)), IOException);
            // The separate destination must keep its filling, so a refused packet gives out no
            // plaintext there either.
            EXPECT_EQ(apart, Bytes(sealed.size(), 0xEE));

            // The counter did not move: the genuine packet still opens.
            receiver->transform(sealed, 0, sealed, 0, size32(sealed));
            EXPECT_EQ(toHex(Bytes(sealed.begin(), sealed.end() - 16)), toHex(Bytes(plain.begin(), plain.end() - 16)));
        }
    }
}

TEST(AesGcmTest, OpensAPacketIntoItsFirstByteAndTheRestOnlyOnceTheTagHolds) {
    // Bodies shorter than a block, one block, and longer ones: the first block
    // is decrypted apart, the rest straight into the vector answered.
    const std::size_t SIZES[] = {1, 15, 16, 17, 48, 1024};
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const Bytes key = pattern(v.keyLength, 0x61);
        const Bytes iv = pattern(12, 0x62);
        const auto sender = keyed(v, SshCipher::ENCRYPT_MODE, iv, key);
        const auto receiver = keyed(v, SshCipher::DECRYPT_MODE, iv, key);
        // The same object as `receiver`, so transform() and openPacket() share one counter, and a
        // packet opened by either moves it for both.
        auto& opener = dynamic_cast<AbstractAesGcm&>(*receiver);
        for (uint8_t seed = 0; const std::size_t p : SIZES) {
            SCOPED_TRACE(p);
            const Bytes plain = framed(p, ++seed);
            Bytes sealed = plain;
            sender->transform(sealed, 0, sealed, 0, size32(sealed) - 16);
            for (const std::size_t at : {std::size_t{4}, sealed.size() - 1}) { // the body, the tag
                SCOPED_TRACE(at);
                Bytes tampered = sealed;
                tampered[at] ^= 0x80;
                // Takes the message that transform() gives for this altered packet. openPacket()
                // must then refuse the same bytes with the same text.
                std::string expected;
                try {
                    Bytes copy = tampered;
                    receiver->transform(copy, 0, copy, 0, size32(copy));
                } catch (const IOException& e) {
                    expected = e.what();
                }
                // Stays empty if transform() accepted the altered packet. The test stops here in
                // that case, since the counter would have moved and the later results would mean
                // nothing.
                ASSERT_FALSE(expected.empty());
                // A marker value: openPacket() must leave it as it is when it refuses the packet.
                uint8_t first = 0xEE;
                try {
                    opener.openPacket(tampered, first);
                    ADD_FAILURE() << "no refusal";
                } catch (const IOException& e) {
                    EXPECT_EQ(e.what(), expected);
                }
                EXPECT_EQ(first, 0xEE);
            }
            // Neither refusal moved the counter.
            uint8_t first = 0;
            const Bytes rest = opener.openPacket(sealed, first);
            EXPECT_EQ(first, plain[4]);
            // The rest begins at byte 5, after the length field and the first body byte, and ends
            // before the tag. For p = 1 it is empty.
            EXPECT_EQ(toHex(rest), toHex(Bytes(plain.begin() + 5, plain.end() - 16)));
        }
        uint8_t first = 0;
        // Twenty bytes are a length field and a tag with no body between them, so there is no
        // first byte to answer.
        EXPECT_THROW(opener.openPacket(Bytes(20, 0), first), IOException); // nothing under the cipher
        // openPacket() needs a cipher set up for decryption. One in encrypt mode, or one that was
        // not initialised, as in the next check, is a wrong state and not a bad packet, hence the
        // other exception type.
        EXPECT_THROW(dynamic_cast<AbstractAesGcm&>(*sender).openPacket(framed(16, 1), first), IllegalStateException);
        EXPECT_THROW(dynamic_cast<AbstractAesGcm&>(*v.factory->create()).openPacket(framed(16, 1), first),
                     IllegalStateException);
    }
}

TEST(AesGcmTest, SkippedPacketFailsEveryLaterOne) {
    const Variant v = variants()[0];
    const Bytes key = pattern(16, 1);
    const Bytes iv = pattern(12, 2);
    const auto sender = keyed(v, SshCipher::ENCRYPT_MODE, iv, key);
    const auto receiver = keyed(v, SshCipher::DECRYPT_MODE, iv, key);
    std::vector<Bytes> sealed;
    for (uint8_t seed = 0; seed < 4; ++seed) {
        sealed.push_back(framed(32, seed));
        sender->transform(sealed.back(), 0, sealed.back(), 0, size32(sealed.back()) - 16);
    }
    receiver->transform(sealed[0], 0, sealed[0], 0, size32(sealed[0]));
    // Starts at 2, so sealed[1] is not delivered. The receiver still waits for the second nonce,
    // and sealed[2] was made under the third. Since a refusal does not move the counter, sealed[3]
    // fails as well.
    for (std::size_t i = 2; i < sealed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(receiver->transform(sealed[i], 0, sealed[i], 0, size32(sealed[i])), IOException);
    }
}

TEST(AesGcmTest, RefusesBadRangesBeforeTouchingAnything) {
    const Variant v = variants()[0];
    const Bytes key = pattern(16, 1);
    const Bytes iv = pattern(12, 2);
    const auto sender = keyed(v, SshCipher::ENCRYPT_MODE, iv, key);
    const auto receiver = keyed(v, SshCipher::DECRYPT_MODE, iv, key);

    Bytes small(10, 0);
    Bytes large(64, 0);
    try {
        // Both buffers are checked against the requested length, the input here and the output in
        // the next case. The texts name the buffer's size and the length asked for, so they are
        // compared in full.
        sender->transform(small, 0, large, 0, 20);
        ADD_FAILURE() << "no refusal";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Input buffer of 10 bytes is too small for requested transform length 20");
    }
    try {
        sender->transform(large, 0, small, 0, 20);
        ADD_FAILURE() << "no refusal";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Output buffer of 10 bytes is too small for requested transform length 20");
    }

    // Room for the packet but not its tag.
    const Bytes plain = framed(32, 7);
    // 51 bytes for a sealed packet of 52. The requested 36 bytes would fit, so this passes the
    // plain size check above and fails on the tag's room, with std::out_of_range instead.
    Bytes noRoom(plain.size() - 1, 0xEE);
    EXPECT_THROW(sender->transform(plain, 0, noRoom, 0, size32(plain) - 16), std::out_of_range);
    EXPECT_EQ(noRoom, Bytes(noRoom.size(), 0xEE));

    // Length 0 (or less) does nothing.
    Bytes untouched(plain.size(), 0xEE);
    sender->transform(plain, 0, untouched, 0, 0);
    sender->transform(plain, 0, untouched, 0, -1);
    EXPECT_EQ(untouched, Bytes(plain.size(), 0xEE));

    // Too short to hold a length field, or a tag.
    EXPECT_THROW(sender->transform(plain, 0, untouched, 0, 3), IOException);
    // 19 is one byte less than a 4-byte length and a 16-byte tag together.
    EXPECT_THROW(receiver->transform(plain, 0, untouched, 0, 19), IOException);

    // None of the refusals moved the counter: the first packet uses the IV as derived.
    Bytes buffer = plain;
    sender->transform(buffer, 0, buffer, 0, size32(buffer) - 16);
    EXPECT_EQ(toHex(buffer), toHex(expectedWire(key, iv, plain)));
}

TEST(AesGcmTest, InitTakesLeadingBytesAndRefusesShortArrays) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        const Bytes longKey = pattern(1024, 0x10);
        const Bytes longIv = pattern(1024, 0x20);
        const Bytes key(longKey.begin(), longKey.begin() + static_cast<std::ptrdiff_t>(v.keyLength));
        const Bytes nonce(longIv.begin(), longIv.begin() + 12);
        // Key and IV are both far longer than needed. The expected bytes are worked out from the
        // first 16 or 32 key bytes and the first 12 IV bytes, so the match shows that the rest is
        // ignored.
        const auto sender = keyed(v, SshCipher::ENCRYPT_MODE, longIv, longKey);
        const Bytes plain = framed(16, 3);
        Bytes buffer = plain;
        sender->transform(buffer, 0, buffer, 0, size32(buffer) - 16);
        EXPECT_EQ(toHex(buffer), toHex(expectedWire(key, nonce, plain)));

        const auto fresh = v.factory->create();
        // One byte short of the variant's key length. The IV in the next check is likewise one
        // byte short of 12.
        EXPECT_THROW(fresh->init(SshCipher::ENCRYPT_MODE, longIv, Bytes(v.keyLength - 1, 1)), IllegalArgumentException);
        EXPECT_THROW(fresh->init(SshCipher::ENCRYPT_MODE, Bytes(11, 1), longKey), IllegalArgumentException);
        Bytes out = plain;
        // Two refused calls of init() must leave the cipher unusable, not half set up with the
        // parts that were long enough.
        EXPECT_THROW(fresh->transform(out, 0, out, 0, size32(out) - 16), IllegalStateException);
    }
}

TEST(AesGcmTest, IncrementIvMovesTheCounterByOne) {
    const Bytes key = pattern(16, 8);
    const Bytes iv = withCounter(pattern(12, 9), 0x01FF);
    AES128Gcm sender;
    sender.init(SshCipher::ENCRYPT_MODE, iv, key);
    // No packet has been sealed yet, so the counter goes from 0x01FF to 0x0200 and then 0x0201,
    // and the first packet must use that last value. The first step carries out of the lowest
    // byte.
    sender.incrementIv();
    sender.incrementIv();
    const Bytes plain = framed(16, 4);
    Bytes buffer = plain;
    sender.transform(buffer, 0, buffer, 0, size32(buffer) - 16);
    EXPECT_EQ(toHex(buffer), toHex(expectedWire(key, withCounter(iv, 0x0201), plain)));
}

} // namespace
} // namespace common::ssh::components::jce
