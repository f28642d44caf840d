/*
 * Tests the packet cipher and the two parts it is built on, the ChaCha20 core and Poly1305,
 * against RFC 8439 vectors and a separate oracle. A packet takes three steps: init with the key, a
 * length call that also stores the sequence number, and a transform from offset 4 over packet and
 * tag, which uses that stored number. The sealPacket and openPacket helpers act this out, and
 * other tests break the order or the bytes on purpose to see what is refused. Tests that depend on
 * the kernels repeat their work at each supported SIMD level.
 */
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/Poly1305Kernel.hpp"

#include "common/ssh/SecurityLevel.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SimdPath.hpp"
#include "common/util/UnsignedInteger64.hpp"
#include "ChaChaOracle.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::IOException;
using common::util::SimdPath;
using common::util::UnsignedInteger64;
using oracle::fromHex;
using Level = SimdPath::Level;

// Bytes in the tag. The length given to transform counts them in both directions, so a 200-byte
// packet is passed as 216.
constexpr std::size_t TAG = 16;

// Callers either hold a SimdPath::Scope for each level, where the code under test picks its own
// kernel, or pass the level straight to Poly1305Kernel::tag.
std::vector<Level> supportedLevels() {
    std::vector<Level> out;
    for (Level l : {Level::PORTABLE, Level::SSE2, Level::AVX2, Level::AVX512})
        if (SimdPath::isSupported(l)) out.push_back(l);
    return out;
}

// One draw per byte from the caller's generator: with a fixed seed the data depends on the order
// of the calls.
std::vector<uint8_t> randomBytes(std::mt19937& rng, std::size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The IV is left empty because this cipher takes its nonce from the sequence number. A key under
// 64 bytes makes init throw.
std::unique_ptr<ChaCha20Poly1305> keyed(int32_t mode, std::span<const uint8_t> key) {
    auto c = std::make_unique<ChaCha20Poly1305>();
    c->init(mode, {}, key);
    return c;
}

// Sends a packet as the transport does: the length first, then room for the
// packet and the tag, then one transform from offset 4.
std::vector<uint8_t> sealPacket(ChaCha20Poly1305& c, uint64_t sequence, std::span<const uint8_t> packet) {
    // Must come before transform, as it stores the sequence number. The result goes into the
    // buffer first because the tag also covers these 4 encrypted bytes. A 40-byte packet gives a
    // buffer of 4 + 40 + 16 = 60 bytes, of which transform gets 56.
    const auto length = c.writePacketLength(static_cast<int32_t>(packet.size()), UnsignedInteger64(sequence));
    std::vector<uint8_t> buffer(4 + packet.size() + TAG);
    std::copy(length.begin(), length.end(), buffer.begin());
    std::copy(packet.begin(), packet.end(), buffer.begin() + 4);
    c.transform(buffer, 4, buffer, 4, static_cast<int32_t>(packet.size() + TAG));
    return buffer;
}

// Receives one: the length from the first 4 bytes, then the rest in place.
std::vector<uint8_t> openPacket(ChaCha20Poly1305& c, uint64_t sequence, std::vector<uint8_t> wire) {
    // wire is a copy, so decrypting in place leaves the caller's bytes intact for another use. The
    // size check is an EXPECT because gtest's ASSERT macros need a function that returns void.
    const int32_t length = c.readPacketLength(wire, UnsignedInteger64(sequence));
    EXPECT_EQ(static_cast<std::size_t>(length) + 4 + TAG, wire.size());
    c.transform(wire, 4, wire, 4, length + static_cast<int32_t>(TAG));
    return {wire.begin() + 4, wire.end() - TAG};
}

// Turns an IOException into its message so that a test can compare text. An exception of an
// unrelated type passes through and fails the test, and a call that succeeds gives "no failure",
// which matches none of the expected messages.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const IOException& e) {
        return e.what();
    }
    return "no failure";
}

// ---- the cipher ----

TEST(ChaCha20Poly1305Test, FactoryMakesTheParanoidAeadCipher) {
    const ChaCha20Poly1305::ChaCha20Poly1305Factory factory;
    EXPECT_EQ(factory.getKeys(), std::vector<std::string>{"chacha20-poly1305@openssh.com"});
    EXPECT_TRUE(factory.isEnabledByDefault());
    const auto cipher = factory.create();
    // Stops the test when the factory made another type, before the constants below are compared.
    ASSERT_NE(dynamic_cast<ChaCha20Poly1305*>(cipher.get()), nullptr);
    EXPECT_EQ(cipher->getAlgorithm(), "chacha20-poly1305@openssh.com");
    EXPECT_EQ(cipher->getSecurityLevel(), common::ssh::SecurityLevel::PARANOID);
    EXPECT_EQ(cipher->getPriority(), 4000);
    EXPECT_EQ(cipher->getBlockSize(), 8);
    // Two ChaCha20 keys of 32 bytes each: one for the packet, one for its length.
    EXPECT_EQ(cipher->getKeyLength(), 64);
    EXPECT_EQ(cipher->getMacLength(), 16);
    EXPECT_TRUE(cipher->isMAC());
}

TEST(ChaCha20Poly1305Test, ZeroKeyLengthStreamIsRfc8439TestVectorOne) {
    // Length key of zeros, sequence 0: the stream is A.1 vector 1, 76 b8 e0 ad ...
    const std::vector<uint8_t> key(64, 0);
    auto c = keyed(SshCipher::ENCRYPT_MODE, key);
    // 300 is 00 00 01 2c in big-endian order. XORed with the stream it becomes 76 b8 e1 81, and
    // the same XOR brings 300 back on the reading side.
    const std::array<uint8_t, 4> expected = {0x76 ^ 0x00, 0xb8 ^ 0x00, 0xe0 ^ 0x01, 0xad ^ 0x2c};
    EXPECT_EQ(c->writePacketLength(300, UnsignedInteger64(0u)), expected);
    auto d = keyed(SshCipher::DECRYPT_MODE, key);
    EXPECT_EQ(d->readPacketLength(expected, UnsignedInteger64(0u)), 300);
}

TEST(ChaCha20Poly1305Test, KeyHalvesGoToPayloadAndLength) {
    // Bytes 0..31 key the packet and tag, 32..63 the length: the reverse order
    // would not match OpenSSH.
    std::mt19937 rng(64);
    const auto key = randomBytes(rng, 64);
    const auto packet = randomBytes(rng, 40);
    auto c = keyed(SshCipher::ENCRYPT_MODE, key);
    // The nonce is the sequence number as 8 big-endian bytes, so 5 becomes seven zero bytes and
    // 05. Length and packet share it, which is why they need separate keys.
    const auto nonce = oracle::bigEndian64(5);
    const auto wire = sealPacket(*c, 5, packet);
    const std::array<uint8_t, 4> clearLength = {0, 0, 0, 40};
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 4),
              oracle::chacha20(std::span(key).subspan(32), 0, nonce, clearLength));
    // The packet's stream starts at block 1, because block 0 of the same key supplies the one-time
    // Poly1305 key. The length has a key of its own and starts at block 0.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 4, wire.end() - TAG),
              oracle::chacha20(std::span(key).first(32), 1, nonce, packet));
}

TEST(ChaCha20Poly1305Test, PacketsMatchOpenSshFormatAtEveryLevel) {
    // Every packet length 0..300, then random ones up to 70000 (fixed seed); the
    // transport sends multiples of 8, but a peer's packet of any length must open.
    std::mt19937 rng(8439);
    const auto key = randomBytes(rng, 64);
    std::vector<std::size_t> sizes(301);
    std::iota(sizes.begin(), sizes.end(), 0);
    for (std::size_t n : {1008u, 1020u, 1024u, 1028u, 16384u, 32768u, 35000u, 65536u, 70000u}) sizes.push_back(n);
    // 301 + rng() % 69700 lies between 301 and 70000, so these sizes carry on where the complete
    // run of 0 to 300 ends.
    for (int i = 0; i < 40; ++i) sizes.push_back(301 + rng() % 69700);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> packets;
    // Built once, ahead of the loop, so that each level works on the same packets and a mismatch
    // points to the kernel.
    for (std::size_t n : sizes) packets.emplace_back(rng() % 0xffffffffu, randomBytes(rng, n));

    for (Level level : supportedLevels()) {
        SCOPED_TRACE(SimdPath::name(level));
        // Declared ahead of the two ciphers so that keying them falls under the chosen level as
        // well.
        const SimdPath::Scope scope(level);
        auto sender = keyed(SshCipher::ENCRYPT_MODE, key);
        auto receiver = keyed(SshCipher::DECRYPT_MODE, key);
        for (const auto& [sequence, packet] : packets) {
            const auto expected = oracle::sealOpenSsh(key, sequence, packet);
            ASSERT_EQ(sealPacket(*sender, sequence, packet), expected) << "length " << packet.size();
            ASSERT_EQ(openPacket(*receiver, sequence, expected), packet) << "length " << packet.size();
            // An empty packet has no padding byte, so packet[0] and begin() + 1 below would reach
            // outside it.
            if (packet.empty()) continue;
            // Opened into its payload: the first byte is the padding length, the
            // payload follows, and a padding past the packet leaves nothing.
            ASSERT_EQ(receiver->readPacketLength(expected, UnsignedInteger64(sequence)),
                      static_cast<int32_t>(packet.size()));
            uint8_t padding = 0;
            const auto payload = receiver->openPacket(expected, padding);
            EXPECT_EQ(padding, packet[0]);
            // A 40-byte packet whose first byte is 7 keeps 40 - 1 - 7 = 32 payload bytes, and one
            // whose first byte is 39 keeps none. From 40 upwards the unsigned subtraction would
            // wrap to a huge size, hence the comparison first.
            const std::size_t kept = packet[0] < packet.size() ? packet.size() - 1 - packet[0] : 0;
            ASSERT_EQ(payload, std::vector<uint8_t>(packet.begin() + 1, packet.begin() + 1 + kept))
                << "length " << packet.size();
        }
    }
}

TEST(ChaCha20Poly1305Test, SeparateSourceAndDestinationWork) {
    std::mt19937 rng(2);
    const auto key = randomBytes(rng, 64);
    const auto packet = randomBytes(rng, 200);
    const auto wire = oracle::sealOpenSsh(key, 9, packet);

    auto c = keyed(SshCipher::ENCRYPT_MODE, key);
    const auto length = c->writePacketLength(200, UnsignedInteger64(9u));
    // The source keeps zeros in its first 4 bytes, while the destination gets the real encrypted
    // length below. A tag computed over the source's 4 bytes would therefore not match the
    // oracle's.
    std::vector<uint8_t> source(4 + 200 + TAG, 0), out(4 + 200 + TAG, 0xee);
    std::copy(packet.begin(), packet.end(), source.begin() + 4);
    std::copy(length.begin(), length.end(), out.begin()); // the tag covers the destination's length
    c->transform(source, 4, out, 4, 200 + TAG);
    EXPECT_EQ(out, wire);

    auto d = keyed(SshCipher::DECRYPT_MODE, key);
    EXPECT_EQ(d->readPacketLength(wire, UnsignedInteger64(9u)), 200);
    // Only the packet is compared when opening; the first 4 bytes and the tag's place in this
    // buffer are left out of the check.
    std::vector<uint8_t> clear(wire.size(), 0xee);
    d->transform(wire, 4, clear, 4, 200 + TAG);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), clear.begin() + 4));
}

TEST(ChaCha20Poly1305Test, TamperedPacketIsRefusedBeforeAnythingIsDecrypted) {
    enum class Field { LENGTH, BODY, TAG };
    const struct {
        const char* name;
        Field field;
        bool last; // the field's last byte, else its first
    } FLIPS[] = {{"LengthFirstByte", Field::LENGTH, false}, {"LengthLastByte", Field::LENGTH, true},
                 {"BodyFirstByte", Field::BODY, false},     {"BodyLastByte", Field::BODY, true},
                 {"TagFirstByte", Field::TAG, false},       {"TagLastByte", Field::TAG, true}};
    std::mt19937 rng(3);
    const auto key = randomBytes(rng, 64);
    for (std::size_t size : {64u, 4000u}) { // below and above the vector kernels' thresholds
        const auto packet = randomBytes(rng, size);
        const auto wire = oracle::sealOpenSsh(key, 77, packet);
        const int32_t len = static_cast<int32_t>(size + TAG);
        for (const auto& f : FLIPS) {
            // For a 64-byte packet the body starts at 4 and the tag at 68. The last byte of the
            // tag is then 68 + 16 - 1 = 83, the end of the wire.
            const std::size_t first = f.field == Field::LENGTH ? 0 : f.field == Field::BODY ? 4 : 4 + size;
            const std::size_t width = f.field == Field::LENGTH ? 4 : f.field == Field::BODY ? size : TAG;
            const std::size_t at = f.last ? first + width - 1 : first;
            for (bool inPlace : {true, false}) {
                SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(size) + (inPlace ? " in place" : ""));
                auto buffer = wire;
                auto c = keyed(SshCipher::DECRYPT_MODE, key);
                // Read from the intact bytes, so the right sequence number is stored and the
                // flipped bit alone can cause the failure.
                ASSERT_EQ(c->readPacketLength(buffer, UnsignedInteger64(77u)), static_cast<int32_t>(size));
                buffer[at] ^= 0x01; // after the length was read: the tag covers the bytes as they stand
                const auto tampered = buffer;
                std::vector<uint8_t> other(buffer.size(), 0xee);
                EXPECT_EQ(failureOf([&] {
                              // Both forms must fail alike. In place, the buffer has to keep its
                              // encrypted bytes; with a separate destination, its 0xee fill must
                              // survive. Either would change if decryption ran ahead of the tag
                              // check.
                              if (inPlace) c->transform(buffer, 4, buffer, 4, len);
                              else c->transform(buffer, 4, other, 4, len);
                          }),
                          "Corrupt authentication tag");
                EXPECT_EQ(buffer, tampered);
                EXPECT_EQ(other, std::vector<uint8_t>(buffer.size(), 0xee));
                uint8_t padding = 0xee;
                // The same refusal through the call that returns the payload. Its output argument
                // must keep 0xee, so a caller never sees a padding value from a packet that
                // failed.
                EXPECT_EQ(failureOf([&] { c->openPacket(tampered, padding); }), "Corrupt authentication tag");
                EXPECT_EQ(padding, 0xee);
                // The stored sequence number is unchanged: the intact packet still opens.
                auto intact = wire;
                // No new length call is made here, so this also shows that two refused packets
                // leave the cipher usable.
                c->transform(intact, 4, intact, 4, len);
                EXPECT_TRUE(std::equal(packet.begin(), packet.end(), intact.begin() + 4));
            }
        }
    }
}

TEST(ChaCha20Poly1305Test, WrongSequenceNumberGivesWrongLengthAndFailsTheTag) {
    std::mt19937 rng(4);
    const auto key = randomBytes(rng, 64);
    const auto wire = oracle::sealOpenSsh(key, 10, randomBytes(rng, 96));
    auto c = keyed(SshCipher::DECRYPT_MODE, key);
    // The length itself carries no check of its own: a wrong sequence number gives another number,
    // not an error. The fixed seed makes the outcome the same on each run.
    EXPECT_NE(c->readPacketLength(wire, UnsignedInteger64(11u)), 96);
    auto buffer = wire;
    // The true size is passed, since the length just read is meaningless, and the tag is what
    // refuses the packet.
    EXPECT_EQ(failureOf([&] { c->transform(buffer, 4, buffer, 4, 96 + TAG); }), "Corrupt authentication tag");
    EXPECT_EQ(buffer, wire);
}

TEST(ChaCha20Poly1305Test, InitUsesTheFirst64KeyBytesIgnoresTheIvAndAnyOtherModeEncrypts) {
    std::mt19937 rng(5);
    const auto longKey = randomBytes(rng, 1024);
    // The oracle gets the 64 leading bytes while the cipher gets all 1024, so a match means the
    // rest was ignored.
    const std::vector<uint8_t> key(longKey.begin(), longKey.begin() + 64);
    const auto packet = randomBytes(rng, 48);
    const auto expected = oracle::sealOpenSsh(key, 3, packet);
    // 42 and -1 are not modes of the cipher; sealing the same bytes as ENCRYPT_MODE shows that
    // init encrypts for them too and raises no error.
    for (int32_t mode : {SshCipher::ENCRYPT_MODE, 42, -1}) {
        SCOPED_TRACE(mode);
        for (const auto& iv : {std::vector<uint8_t>{}, randomBytes(rng, 8), randomBytes(rng, 1024)}) {
            ChaCha20Poly1305 c;
            c.init(mode, iv, longKey);
            EXPECT_EQ(sealPacket(c, 3, packet), expected);
        }
    }
    ChaCha20Poly1305 c;
    // One byte short of the two 32-byte keys.
    EXPECT_THROW(c.init(SshCipher::ENCRYPT_MODE, {}, std::vector<uint8_t>(63)), IllegalArgumentException);
}

TEST(ChaCha20Poly1305Test, NewKeysAfterTheLengthCallSealWithThemUnderTheStoredSequenceNumber) {
    std::mt19937 rng(12);
    const auto oldKey = randomBytes(rng, 64), newKey = randomBytes(rng, 64);
    const auto packet = randomBytes(rng, 100);
    const auto expected = oracle::sealOpenSsh(newKey, 12, packet);
    auto c = keyed(SshCipher::ENCRYPT_MODE, oldKey);
    // Called for its side effect of storing 12. The returned length is dropped because it is
    // encrypted under the old key, and the tag must cover the one made with the new key.
    c->writePacketLength(100, UnsignedInteger64(12u));
    // A second init replaces the keys but must keep the stored sequence number, or the transform
    // below would be refused or sealed with another nonce.
    c->init(SshCipher::ENCRYPT_MODE, {}, newKey);
    std::vector<uint8_t> buffer(expected.begin(), expected.begin() + 4); // the length as the new keys send it
    buffer.insert(buffer.end(), packet.begin(), packet.end());
    // Appends 16 zero bytes as room for the tag, taking the buffer from 104 to 120 bytes.
    buffer.resize(expected.size());
    c->transform(buffer, 4, buffer, 4, 100 + TAG);
    EXPECT_EQ(buffer, expected);
}

TEST(ChaCha20Poly1305Test, LengthOperationsLeaveTheirInputAndReadBigEndian) {
    std::mt19937 rng(6);
    const auto key = randomBytes(rng, 64);
    auto c = keyed(SshCipher::ENCRYPT_MODE, key);
    auto d = keyed(SshCipher::DECRYPT_MODE, key);
    // 0x01020304 has four different bytes, so a swapped order would show. 0x7fffffff and -1 pass
    // through unchanged: these calls do not judge the value, so range checks on a received length
    // belong to the caller.
    for (int32_t length : {0, 1, 8, 0x01020304, 0x7fffffff, -1}) {
        SCOPED_TRACE(length);
        const auto encrypted = c->writePacketLength(length, UnsignedInteger64(123u));
        std::vector<uint8_t> buffer(encrypted.begin(), encrypted.end());
        buffer.push_back(0x5a); // only the first 4 bytes count
        const auto before = buffer;
        EXPECT_EQ(d->readPacketLength(buffer, UnsignedInteger64(123u)), length);
        EXPECT_EQ(buffer, before);
    }
    EXPECT_THROW(d->readPacketLength(std::vector<uint8_t>(3), UnsignedInteger64(0u)), IllegalArgumentException);
}

TEST(ChaCha20Poly1305Test, RefusesCallsOutsideThePacketLayout) {
    const std::vector<uint8_t> key(64, 7);
    std::vector<uint8_t> buffer(4 + 32 + TAG);

    ChaCha20Poly1305 fresh;
    fresh.init(SshCipher::DECRYPT_MODE, {}, key);
    // Without a length call there is no sequence number and so no nonce. The offsets and the
    // length are otherwise correct, so only the missing step can be the cause.
    EXPECT_THROW(fresh.transform(buffer, 4, buffer, 4, 48), IllegalStateException); // no length call yet

    auto c = keyed(SshCipher::ENCRYPT_MODE, key);
    c->writePacketLength(32, UnsignedInteger64(1u));
    const struct {
        const char* name;
        std::size_t sourceOffset, destinationOffset;
        int32_t length;
    } BAD[] = {{"SourceOffset", 0, 4, 48}, {"DestinationOffset", 4, 8, 40}, {"NoRoomForTag", 4, 4, 15}};
    for (const auto& b : BAD) {
        SCOPED_TRACE(b.name);
        const auto before = buffer;
        EXPECT_THROW(c->transform(buffer, b.sourceOffset, buffer, b.destinationOffset, b.length),
                     IllegalArgumentException);
        EXPECT_EQ(buffer, before);
    }
    try {
        // 4 + 49 = 53 is one more than the buffer holds. This range error is an
        // IllegalStateException, while the layout errors above are IllegalArgumentExceptions.
        c->transform(buffer, 4, buffer, 4, 49);
        ADD_FAILURE() << "range not checked";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Input buffer of 52 bytes is too small for requested transform length 49");
    }
    c->transform(buffer, 4, buffer, 4, 0); // below 1: nothing
}

TEST(ChaCha20Poly1305Test, WordConversionsAreLittleEndianAndRangeChecked) {
    const std::vector<uint8_t> bytes = {0xff, 0x01, 0x02, 0x03, 0x84};
    // From offset 1 the bytes are 01 02 03 84, lowest first. A top byte above 0x7f also shows
    // whether sign extension spoils the word.
    EXPECT_EQ(ChaCha20Poly1305::littleEndianToInt(bytes, 1), 0x84030201u);
    std::vector<uint8_t> out(6, 0);
    ChaCha20Poly1305::intToLittleEndian(0xa1b2c3d4u, out, 2);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0xd4, 0xc3, 0xb2, 0xa1}));
    // Three bytes are left from offset 2 here, and three from offset 3 in the next call; a word
    // needs four.
    EXPECT_THROW(ChaCha20Poly1305::littleEndianToInt(bytes, 2), std::out_of_range);
    EXPECT_THROW(ChaCha20Poly1305::intToLittleEndian(1, out, 3), std::out_of_range);
}

// ---- the ChaCha20 core ----

TEST(ChaCha20Poly1305Test, QuarterRoundMatchesRfc8439Sections211And221) {
    std::array<uint32_t, 16> words{};
    words[0] = 0x11111111;
    words[1] = 0x01020304;
    words[2] = 0x9b8d6f43;
    words[3] = 0x01234567;
    ChaCha20Poly1305::ChaCha20::quarterRound(words, 0, 1, 2, 3);
    EXPECT_EQ(words[0], 0xea2a92f4u);
    EXPECT_EQ(words[1], 0xcb1cf8ceu);
    EXPECT_EQ(words[2], 0x4581472eu);
    EXPECT_EQ(words[3], 0x5881c4bbu);

    std::array<uint32_t, 16> state = {0x879531e0, 0xc5ecf37d, 0x516461b1, 0xc9a62f8a, 0x44c20ef3, 0x3390af7f,
                                      0xd9fc690b, 0x2a5f714c, 0x53372767, 0xb00a5631, 0x974c541a, 0x359e9963,
                                      0x5c971061, 0x3d631689, 0x2098d9d6, 0x91dbd320};
    const std::array<uint32_t, 16> expected = {0x879531e0, 0xc5ecf37d, 0xbdb886dc, 0xc9a62f8a, 0x44c20ef3,
                                               0x3390af7f, 0xd9fc690b, 0xcfacafd2, 0xe46bea80, 0xb00a5631,
                                               0x974c541a, 0x359e9963, 0x5c971061, 0xccc07c79, 0x2098d9d6,
                                               0x91dbd320};
    // Only words 2, 7, 8 and 13 may change. Comparing the whole state also catches a round that
    // writes to one of the other twelve.
    ChaCha20Poly1305::ChaCha20::quarterRound(state, 2, 7, 8, 13);
    EXPECT_EQ(state, expected);
}

TEST(ChaCha20Poly1305Test, CoreMatchesRfc8439Vectors) {
    // RFC vectors whose 12-byte nonce starts with four zero bytes: the other
    // eight are our 8-byte nonce.
    const std::vector<uint8_t> zero32(32, 0);
    // Keys with a single byte set, at the far end in one32 and second in ff32, show whether each
    // key byte lands in its proper word.
    std::vector<uint8_t> one32(32, 0), ff32(32, 0), seq32(32);
    one32[31] = 1;
    ff32[1] = 0xff;
    std::iota(seq32.begin(), seq32.end(), uint8_t{0});
    const auto jabberKey = fromHex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    const std::string sunscreen =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const std::string jabberwocky =
        "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the "
        "borogoves,\nAnd the mome raths outgrabe.";
    const struct {
        const char* name;
        std::vector<uint8_t> key, nonce;
        uint32_t counter;
        std::string plain; // empty: 64 zero bytes
        const char* expected;
    } VECTORS[] = {
        {"A.1 #1", zero32, std::vector<uint8_t>(8, 0), 0, "",
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
         "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {"A.1 #2", zero32, std::vector<uint8_t>(8, 0), 1, "",
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
         "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
        {"A.1 #3", one32, std::vector<uint8_t>(8, 0), 1, "",
         "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
         "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
        {"A.1 #4", ff32, std::vector<uint8_t>(8, 0), 2, "",
         "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
         "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
        {"A.1 #5", zero32, fromHex("0000000000000002"), 0, "",
         "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
         "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
        {"2.4.2", seq32, fromHex("0000004a00000000"), 1, sunscreen,
         "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
         "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
         "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
         "5af90bbf74a35be6b40b8eedf2785e42874d"},
        {"A.2 #3", jabberKey, fromHex("0000000000000002"), 42, jabberwocky,
         "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf"
         "166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b283196c7fe4f60553eb"
         "f39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f77"
         "04c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
    };
    for (Level level : supportedLevels()) {
        const SimdPath::Scope scope(level);
        for (const auto& v : VECTORS) {
            SCOPED_TRACE(std::string(v.name) + " at " + SimdPath::name(level));
            // Zero bytes make the output the bare key stream, which is what the A.1 vectors list;
            // the other vectors encrypt text.
            std::vector<uint8_t> data = v.plain.empty() ? std::vector<uint8_t>(64, 0)
                                                        : std::vector<uint8_t>(v.plain.begin(), v.plain.end());
            // A new core for each vector, since encrypting moves the counter on from the value
            // given here.
            ChaCha20Poly1305::ChaCha20 core(v.key, v.nonce, v.counter);
            core.encrypt(data, 0, data, 0, static_cast<int32_t>(data.size()));
            EXPECT_EQ(data, fromHex(v.expected));
        }
    }
}

TEST(ChaCha20Poly1305Test, CoreEncryptsBetweenOffsetsAndChecksItsArguments) {
    const std::vector<uint8_t> key(32, 1), nonce(8, 2);
    std::vector<uint8_t> source(100, 0x33), destination(120, 0xee);
    ChaCha20Poly1305::ChaCha20 core(key, nonce, 0);
    // The destination comes first in the arguments. 65 bytes is one more than a block, so the
    // second block is only partly used. The writes cover 10 to 74, which is why bytes 9 and 75
    // must keep their fill.
    core.encrypt(destination, 10, source, 3, 65);
    const auto expected = oracle::chacha20(key, 0, nonce, std::vector<uint8_t>(65, 0x33));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), destination.begin() + 10));
    EXPECT_EQ(destination[9], 0xee);
    EXPECT_EQ(destination[75], 0xee);
    core.encrypt(destination, 0, source, 0, 0); // nothing

    EXPECT_THROW(ChaCha20Poly1305::ChaCha20(std::vector<uint8_t>(16), nonce, 0),
                 ChaCha20Poly1305::ChaCha20::WrongKeySizeException);
    EXPECT_THROW(ChaCha20Poly1305::ChaCha20(key, std::vector<uint8_t>(12), 0),
                 ChaCha20Poly1305::ChaCha20::WrongNonceSizeException);
    // 100 + 21 = 121 is one more than the 120 bytes of the destination.
    EXPECT_THROW(core.encrypt(destination, 100, source, 0, 21), std::out_of_range);
    // Source and destination overlap one byte apart, so writing a byte would change input not yet
    // read. Full overlap, with both at the same place, is allowed and used throughout these tests.
    EXPECT_THROW(core.encrypt(destination, 0, std::span<const uint8_t>(destination).subspan(1), 0, 64),
                 IllegalArgumentException);
}

// ---- Poly1305 ----

std::vector<uint8_t> poly1305(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    // Keys, feeds and finishes a MAC in one go; doFinal returns the number of bytes it wrote.
    ChaCha20Poly1305::Poly1305 mac;
    mac.setKey(key);
    mac.update(message, 0, message.size());
    std::vector<uint8_t> tag(16);
    EXPECT_EQ(mac.doFinal(tag, 0), 16);
    return tag;
}

TEST(ChaCha20Poly1305Test, Poly1305MatchesRfc8439Vectors) {
    const std::string ietf =
        "Any submission to the IETF intended by the Contributor for publication as all or part of an IETF "
        "Internet-Draft or RFC and any statement made within the context of an IETF activity is considered an "
        "\"IETF Contribution\". Such statements include oral statements in IETF sessions, as well as written and "
        "electronic communications made at any time or place, which are addressed to";
    const std::string jabberwocky =
        "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the "
        "borogoves,\nAnd the mome raths outgrabe.";
    // Despite its name the lambda decodes nothing: it copies the characters of a text as bytes.
    // Hex strings go through fromHex.
    const auto hex = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // A key is a multiplier r of 16 bytes followed by 16 bytes that are added at the end. In A.3
    // #5, r is 2 and the block of ff bytes counts as 2^129 - 1 with its extra top bit. Doubled,
    // that is 2^130 - 2, which modulo 2^130 - 5 leaves 3, the expected tag. These cases reach
    // carries and reductions that random messages hardly ever meet.
    const std::string z16 = "00000000000000000000000000000000";
    const std::string f16 = "ffffffffffffffffffffffffffffffff";
    const std::string r1 = "01000000000000000000000000000000", r2 = "02000000000000000000000000000000";
    const struct {
        const char* name;
        std::string key;
        std::vector<uint8_t> message;
        const char* tag;
    } VECTORS[] = {
        {"2.5.2", "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
         hex("Cryptographic Forum Research Group"), "a8061dc1305136c6c22b8baf0c0127a9"},
        {"A.3 #1", z16 + z16, std::vector<uint8_t>(64, 0), "00000000000000000000000000000000"},
        {"A.3 #2", z16 + "36e5f6b5c5e06070f0efca96227a863e", hex(ietf), "36e5f6b5c5e06070f0efca96227a863e"},
        {"A.3 #3", "36e5f6b5c5e06070f0efca96227a863e" + z16, hex(ietf), "f3477e7cd95417af89a6b8794c310cf0"},
        {"A.3 #4", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", hex(jabberwocky),
         "4541669a7eaaee61e708dc7cbcc5eb62"},
        {"A.3 #5", r2 + z16, fromHex(f16), "03000000000000000000000000000000"},
        {"A.3 #6", r2 + f16, fromHex("02000000000000000000000000000000"), "03000000000000000000000000000000"},
        {"A.3 #7", r1 + z16, fromHex(f16 + "f0ffffffffffffffffffffffffffffff11000000000000000000000000000000"),
         "05000000000000000000000000000000"},
        {"A.3 #8", r1 + z16, fromHex(f16 + "fbfefefefefefefefefefefefefefefe01010101010101010101010101010101"),
         "00000000000000000000000000000000"},
        {"A.3 #9", r2 + z16, fromHex("fdffffffffffffffffffffffffffffff"), "faffffffffffffffffffffffffffffff"},
        {"A.3 #10", "01000000000000000400000000000000" + z16,
         fromHex("e33594d7505e43b9 0000000000000000 3394d7505e4379cd 0100000000000000"
                 "0000000000000000 0000000000000000 0100000000000000 0000000000000000"),
         "14000000000000005500000000000000"},
        {"A.3 #11", "01000000000000000400000000000000" + z16,
         fromHex("e33594d7505e43b9 0000000000000000 3394d7505e4379cd 0100000000000000"
                 "0000000000000000 0000000000000000"),
         "13000000000000000000000000000000"},
    };
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.name);
        const auto key = fromHex(v.key);
        EXPECT_EQ(poly1305(key, v.message), fromHex(v.tag));
        // The packet path's one-shot tag, in radix 2^64 at these lengths.
        for (Level level : supportedLevels()) {
            // A new zeroed vector for each level, so a kernel that writes nothing cannot pass with
            // the tag of the level before. The one vector whose tag is zero cannot show this.
            std::vector<uint8_t> tag(16);
            Poly1305Kernel::tag(level, key.data(), v.message.data(), v.message.size(), tag.data());
            EXPECT_EQ(tag, fromHex(v.tag)) << SimdPath::name(level);
        }
    }
}

TEST(ChaCha20Poly1305Test, Poly1305KeyGenerationMatchesRfc8439Section262) {
    // The one-time key is the first 32 bytes of block 0; the nonce
    // 00:00:00:00:00:01:02:03:04:05:06:07 starts with four zero bytes.
    std::vector<uint8_t> key(32);
    std::iota(key.begin(), key.end(), uint8_t{0x80});
    std::vector<uint8_t> oneTime(32, 0);
    ChaCha20Poly1305::ChaCha20 core(key, fromHex("0001020304050607"), 0);
    // Encrypting 32 zero bytes uses only the first half of the 64-byte block.
    core.encrypt(oneTime, 0, oneTime, 0, 32);
    EXPECT_EQ(oneTime, fromHex("8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"));
}

TEST(ChaCha20Poly1305Test, Poly1305InPiecesEqualsOneCall) {
    // Splits at odd places, into a partly filled buffer and out of it, and
    // through the bulk kernels, at every level.
    std::mt19937 rng(17);
    const auto key = randomBytes(rng, 32);
    const auto message = randomBytes(rng, 3000);
    const auto expected = oracle::poly1305(key, message);
    // Each row adds up to the 3000 bytes of the message. 1 and 15 fill one 16-byte block exactly,
    // 7 leaves a part that the next piece must complete, and the pieces of 0 must change nothing.
    const std::vector<std::vector<std::size_t>> SPLITS = {
        {1, 15, 16, 17, 2951}, {3000}, {7, 1993, 1000}, {16, 16, 16, 2952}, {2999, 1}, {0, 5, 0, 2995}};
    for (Level level : supportedLevels()) {
        const SimdPath::Scope scope(level);
        for (const auto& split : SPLITS) {
            SCOPED_TRACE(std::string(SimdPath::name(level)) + " first piece " + std::to_string(split[0]));
            ChaCha20Poly1305::Poly1305 mac;
            mac.setKey(key);
            std::size_t at = 0;
            for (std::size_t n : split) {
                mac.update(message, at, n);
                at += n;
            }
            // The tag takes bytes 2 to 17, so byte 18 is the first that must keep its fill.
            std::vector<uint8_t> tag(20, 0xee);
            mac.doFinal(tag, 2); // at an offset
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), tag.begin() + 2));
            EXPECT_EQ(tag[18], 0xee);
        }
    }
}

TEST(ChaCha20Poly1305Test, Poly1305RefusesBadKeysAndShortOutput) {
    ChaCha20Poly1305::Poly1305 mac;
    // Lengths on both sides of 32, the only size accepted. A longer key is refused and not cut
    // down, unlike the key given to the cipher's init.
    for (std::size_t n : {0u, 16u, 31u, 33u}) {
        SCOPED_TRACE(n);
        try {
            mac.setKey(std::vector<uint8_t>(n));
            ADD_FAILURE() << "accepted";
        } catch (const IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "Poly1305 key must be 256 bits.");
        }
    }
    mac.setKey(std::vector<uint8_t>(32, 1));
    std::vector<uint8_t> output(20);
    // 15 bytes are one too few for a tag; in the next call 5 + 16 = 21 goes one past the 20 bytes.
    // failureOf catches only IOException, so these two lines also fix the exception's type.
    EXPECT_EQ(failureOf([&] { mac.doFinal(std::span(output).first(15), 0); }), "Output buffer is too short.");
    EXPECT_EQ(failureOf([&] { mac.doFinal(output, 5); }), "Output buffer is too short.");
    // 10 + 11 = 21 again exceeds the 20 bytes, this time on the input side, where the error is
    // std::out_of_range.
    EXPECT_THROW(mac.update(output, 10, 11), std::out_of_range);
}

} // namespace
} // namespace common::ssh::components::jce
