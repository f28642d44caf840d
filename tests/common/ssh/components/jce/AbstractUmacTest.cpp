/*
 * Checks UMAC tags against fixed RFC vectors, against a pad recomputed with OpenSSL's AES, and
 * between instances that must agree. A typical check makes a MAC through a factory, keys it with
 * keyed(), generates a tag with tagOf(), and compares the tag or hands it to verify(). RFC_VECTORS
 * supplies messages and tags, ALL_UMACS supplies the factories with their expected properties, and
 * both tables serve more than one test. init() has to come before generate() and verify(). Several
 * tests run many calls on one instance, so state left over from one call would show up in the
 * next.
 */
#include "common/ssh/components/jce/AbstractUmac.hpp"

#include "common/ssh/components/jce/Umac128.hpp"
#include "common/ssh/components/jce/Umac128OpenSsh.hpp"
#include "common/ssh/components/jce/Umac128OpenSshEtm.hpp"
#include "common/ssh/components/jce/Umac32.hpp"
#include "common/ssh/components/jce/Umac32OpenSsh.hpp"
#include "common/ssh/components/jce/Umac32OpenSshEtm.hpp"
#include "common/ssh/components/jce/Umac64.hpp"
#include "common/ssh/components/jce/Umac64OpenSsh.hpp"
#include "common/ssh/components/jce/Umac64OpenSshEtm.hpp"
#include "common/ssh/components/jce/Umac96.hpp"
#include "common/ssh/components/jce/Umac96OpenSsh.hpp"
#include "common/ssh/components/jce/Umac96OpenSshEtm.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using common::ssh::SecurityLevel;
using common::ssh::components::SshHmac;
using common::ssh::components::SshHmacFactory;
using testsupport::fromHex;
using testsupport::toHex;
using Bytes = std::vector<uint8_t>;

const std::string RFC_KEY = "abcdefghijklmnop";
// The value ends in 0x69, so its low two bits are 01. A 4-byte tag therefore takes the second
// quarter of its pad block and an 8-byte tag the second half, and the vectors cover a pad index
// other than 0.
constexpr uint64_t RFC_NONCE = 0x6263646566676869; // "bcdefghi" as the 64-bit sequence number

Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Fills the message by index modulo the unit's length, so "abc" 500 times gives 1500 bytes. With
// times 0 the result is empty and the loop does not run, which is how the "Empty" vector is built.
Bytes repeated(const std::string& unit, std::size_t times) {
    Bytes out(unit.size() * times);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(unit[i % unit.size()]);
    return out;
}

// The caller owns the returned MAC, which is ready for generate() and verify(). Separate calls
// give separate instances, a fact the comparisons of fresh and used MACs rest on.
std::unique_ptr<SshHmac> keyed(const SshHmacFactory& factory, const Bytes& key) {
    auto mac = factory.create();
    mac->init(key);
    return mac;
}

// The array is sized by getMacLength(), the length of the tag itself, and not by getMacSize(),
// which is 16 for the 4-byte variants too. Comparing two results therefore compares their lengths
// as well.
Bytes tagOf(SshHmac& mac, uint64_t sequenceNo, const Bytes& data) {
    Bytes out(static_cast<std::size_t>(mac.getMacLength()));
    mac.generate(sequenceNo, data, 0, data.size(), out, 0);
    return out;
}

// RFC 4418 appendix, key "abcdefghijklmnop", nonce "bcdefghi". The RFC lists the
// 32-, 64- and 96-bit tags; the 128-bit column (its first 12 bytes are the 96-bit
// tag) and the 1025-byte row come from an independent implementation (GNU Nettle).
const struct {
    const char* name;
    // The message is this unit repeated `times` times. The four tags after it belong to that one
    // message under the same key and nonce.
    const char* unit;
    std::size_t times;
    const char* tag32;
    const char* tag64;
    const char* tag96;
    const char* tag128;
} RFC_VECTORS[] = {
    {"Empty", "a", 0, "113145FB", "6E155FAD26900BE1", "32FEDB100C79AD58F07FF764", "32FEDB100C79AD58F07FF7643CC60465"},
    {"A3", "a", 3, "3B91D102", "44B5CB542F220104", "185E4FE905CBA7BD85E4C2DC", "185E4FE905CBA7BD85E4C2DC3D117D8D"},
    {"A1024", "a", 1 << 10, "599B350B", "26BF2F5D60118BD9", "7A54ABE04AF82D60FB298C3C",
     "7A54ABE04AF82D60FB298C3CBD195BCB"},
    // Two first-layer chunks (8192 bits, then 8): the second layer's first use.
    {"A1025", "a", 1025, "07410CFE", "786516A80A0C9FB0", "248E921520E53909CAF14FD7",
     "248E921520E53909CAF14FD73937306C"},
    {"A32768", "a", 1 << 15, "58DCF532", "27F8EF643B0D118D", "7B136BD911E4B734286EF2BE",
     "7B136BD911E4B734286EF2BE501F2C3C"},
    {"A1048576", "a", 1 << 20, "DB6364D1", "A4477E87E9F55853", "F8ACFA3AC31CFEEA047F7B11",
     "F8ACFA3AC31CFEEA047F7B115B03BEF5"},
    // First-layer output beyond 2^17 bytes: the tail goes under POLY modulo p128.
    {"A33554432", "a", 1 << 25, "85EE5CAE", "FACA46F856E9B45F", "A621C2457C0012E64F3FDAE9",
     "A621C2457C0012E64F3FDAE9E7E1870C"},
    {"Abc1", "abc", 1, "ABF3A3A0", "D4D7B9F6BD4FBFCF", "883C3D4B97A61976FFCF2323", "883C3D4B97A61976FFCF232308CBA5A5"},
    {"Abc500", "abc", 500, "ABEB3C8B", "D4CF26DDEFD5C01A", "8824A260C53C66A36C9260A6",
     "8824A260C53C66A36C9260A62CB83AA1"},
};

TEST(AbstractUmacTest, MeetsRfc4418VectorsForEveryTagLength) {
    const Umac32::Umac32Factory f32;
    const Umac64::Umac64Factory f64;
    const Umac96::Umac96Factory f96;
    const Umac128::Umac128Factory f128;
    const auto key = bytesOf(RFC_KEY);
    // The four MACs are keyed once, outside the loop over the vectors. Each row after the first
    // starts from the state that the previous generate() and verify() left, so the rows also show
    // that a finished tag leaves nothing behind for the next message.
    const auto umac32 = keyed(f32, key), umac64 = keyed(f64, key), umac96 = keyed(f96, key),
               umac128 = keyed(f128, key);
    for (const auto& v : RFC_VECTORS) {
        SCOPED_TRACE(v.name);
        const Bytes message = repeated(v.unit, v.times);
        // Holds a reference to the MAC, not a copy. The MACs are declared outside the loop and
        // outlive this table, which is rebuilt for each vector.
        const struct {
            SshHmac& mac;
            const char* expected;
        } TAGS[] = {{*umac32, v.tag32}, {*umac64, v.tag64}, {*umac96, v.tag96}, {*umac128, v.tag128}};
        for (const auto& t : TAGS) {
            SCOPED_TRACE(t.mac.getAlgorithm());
            const Bytes tag = tagOf(t.mac, RFC_NONCE, message);
            // Sending the expected text through fromHex() and toHex() gives both sides the same
            // spelling, so upper or lower case in the table does not matter.
            EXPECT_EQ(toHex(tag), toHex(fromHex(t.expected)));
            EXPECT_TRUE(t.mac.verify(RFC_NONCE, message, 0, message.size(), tag, 0));
        }
    }
}

// Priorities 1000 to 1003 belong to the four plain names. Other tests pick those rows with
// `priority > 1003`, so renumbering here means changing those filters too.
const struct {
    std::shared_ptr<SshHmacFactory> factory;
    const char* name;
    int32_t tagLength;
    bool etm;
    int32_t priority;
} ALL_UMACS[] = {
    {std::make_shared<Umac32::Umac32Factory>(), "umac-32", 4, false, 1000},
    {std::make_shared<Umac64::Umac64Factory>(), "umac-64", 8, false, 1001},
    {std::make_shared<Umac96::Umac96Factory>(), "umac-96", 12, false, 1002},
    {std::make_shared<Umac128::Umac128Factory>(), "umac-128", 16, false, 1003},
    {std::make_shared<Umac32OpenSsh::Umac32OpenSshFactory>(), "umac-32@openssh.com", 4, false, 1004},
    {std::make_shared<Umac64OpenSsh::Umac64OpenSshFactory>(), "umac-64@openssh.com", 8, false, 1005},
    {std::make_shared<Umac96OpenSsh::Umac96OpenSshFactory>(), "umac-96@openssh.com", 12, false, 1006},
    {std::make_shared<Umac128OpenSsh::Umac128OpenSshFactory>(), "umac-128@openssh.com", 16, false, 1007},
    {std::make_shared<Umac32OpenSshEtm::Umac32OpenSshEtmFactory>(), "umac-32-etm@openssh.com", 4, true, 1008},
    {std::make_shared<Umac64OpenSshEtm::Umac64OpenSshEtmFactory>(), "umac-64-etm@openssh.com", 8, true, 1009},
    {std::make_shared<Umac96OpenSshEtm::Umac96OpenSshEtmFactory>(), "umac-96-etm@openssh.com", 12, true, 1010},
    {std::make_shared<Umac128OpenSshEtm::Umac128OpenSshEtmFactory>(), "umac-128-etm@openssh.com", 16, true, 1011},
};

TEST(AbstractUmacTest, TwelveNamesDifferOnlyInNamePriorityAndEtm) {
    const auto key = bytesOf(RFC_KEY);
    const Bytes message = repeated("abc", 500);
    for (const auto& u : ALL_UMACS) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(u.factory->getKeys(), std::vector<std::string>{u.name});
        EXPECT_TRUE(u.factory->isEnabledByDefault());
        const auto mac = keyed(*u.factory, key);
        EXPECT_EQ(mac->getAlgorithm(), u.name);
        EXPECT_EQ(mac->getMacLength(), u.tagLength);
        // Stays 16 whatever the tag length, unlike getMacLength() in the line above.
        EXPECT_EQ(mac->getMacSize(), 16);
        EXPECT_EQ(mac->isETM(), u.etm);
        EXPECT_EQ(mac->getPriority(), u.priority);
        EXPECT_EQ(mac->getSecurityLevel(), SecurityLevel::STRONG);

        // Takes the last row of RFC_VECTORS, which has to remain "abc" 500 times because that is
        // the message built above. A new row added at the end of the table would break this test.
        const auto& v = RFC_VECTORS[std::size(RFC_VECTORS) - 1];
        const char* expected = u.tagLength == 4 ? v.tag32 : u.tagLength == 8 ? v.tag64 : u.tagLength == 12 ? v.tag96 : v.tag128;
        EXPECT_EQ(toHex(tagOf(*mac, RFC_NONCE, message)), toHex(fromHex(expected)));
    }
}

// The pad block of RFC 4418 computed with OpenSSL's AES alone: the PDF key is
// AES_K(0^8 || 1), the block AES_pdfkey(nonce || 0^8).
std::array<uint8_t, 16> aesBlock(const uint8_t* key, const uint8_t* in) {
    std::array<uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The && chain stops at the first step that fails, so a null context is not passed on to
    // OpenSSL's setup calls. With padding off, one 16-byte block in gives one block out and no
    // final call is needed.
    const bool ok = ctx && EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), key, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out.data(), &n, in, 16) == 1;
    // Freed before the throw below, so a failure does not leak the context. OpenSSL accepts a null
    // pointer here.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES");
    return out;
}

// The key must hold at least 16 bytes, since AES-128 reads that many from key.data() and no length
// is passed along.
std::array<uint8_t, 16> padBlock(const Bytes& key, uint64_t nonce) {
    uint8_t counter[16] = {};
    counter[15] = 1;
    const auto pdfKey = aesBlock(key.data(), counter);
    uint8_t block[16] = {};
    // Writes the nonce with its highest byte first: i = 0 shifts by 56, i = 7 by 0. Bytes 8 to 15
    // stay zero. RFC_NONCE gives a block that starts 62 63 64.
    for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
    return aesBlock(pdfKey.data(), block);
}

TEST(AbstractUmacTest, PadComesFromTheSequenceNumberAsNonce) {
    // tag = UHASH(packet) XOR pad(sequence number): taking away the pad that the
    // RFC's rules give must leave one UHASH whatever the sequence number, which
    // shows that the sequence number is the nonce and is not hashed. 4-byte tags
    // take quarters of the block of the nonce with its low two bits cleared,
    // 8-byte tags halves (low bit cleared), longer tags the block of the nonce
    // itself. The order of calls jumps between blocks and back to catch a stale
    // cached block; 2^32 - 1 is followed by the transport's wrap to 0.
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes packet = repeated("packet", 50);
    const uint64_t SEQUENCES[] = {5, 4, 9, 6, 7, 8, 0xFFFFFFFF, 0, 3, 0xFFFFFFFE, 1, 2, RFC_NONCE};
    for (const auto& u : ALL_UMACS) {
        if (u.etm || std::string(u.name).find('@') != std::string::npos) continue; // same code, other names
        SCOPED_TRACE(u.name);
        const auto mac = keyed(*u.factory, key);
        // Gives 4 tags per block for 4-byte tags, 2 for 8-byte tags and 1 for the longer ones. For
        // sequence number 9 and 4-byte tags the index is 1, the block is that of nonce 8, and the
        // pad is its bytes 4 to 7.
        const uint64_t perBlock = u.tagLength <= 8 ? 16 / u.tagLength : 1;
        Bytes uhash;
        for (uint64_t seq : SEQUENCES) {
            SCOPED_TRACE(seq);
            const uint64_t index = seq % perBlock;
            const auto block = padBlock(key, seq - index);
            Bytes tag = tagOf(*mac, seq, packet);
            // XOR with the same pad bytes undoes the masking, so what remains in `tag` is the hash
            // alone.
            for (int32_t i = 0; i < u.tagLength; ++i) tag[i] ^= block[index * u.tagLength + i];
            // The first sequence number sets the value that the later ones are held to, so its own
            // comparison below passes trivially.
            if (uhash.empty()) uhash = tag;
            EXPECT_EQ(toHex(tag), toHex(uhash));
        }
        // A fresh instance, which has no cached block, agrees with the long-used one.
        EXPECT_EQ(tagOf(*keyed(*u.factory, key), 0xFFFFFFFF, packet), tagOf(*mac, 0xFFFFFFFF, packet));
    }
}

TEST(AbstractUmacTest, ReKeyingDropsTheCachedPad) {
    const Umac32::Umac32Factory factory;
    const Bytes first(16, 1), second(16, 2), packet = repeated("x", 100);
    const auto mac = keyed(factory, first);
    tagOf(*mac, 0, packet); // caches the block of nonces 0 to 3
    mac->init(second);
    // Nonce 1 lies in the block cached for nonce 0, so a block kept from the first key would be
    // used here and give a wrong tag. A nonce of 4 or more would ask for another block and prove
    // nothing.
    EXPECT_EQ(tagOf(*mac, 1, packet), tagOf(*keyed(factory, second), 1, packet));
}

TEST(AbstractUmacTest, KeyIsCutOrPaddedToSixteenBytes) {
    const Bytes packet = repeated("key", 40);
    const Bytes long20 = fromHex("0102030405060708090a0b0c0d0e0f1011121314");
    const Bytes short10 = fromHex("0102030405060708090a");
    // `given` and `same` must lead to equal tags. The twenty-byte key loses its last four bytes,
    // 11 to 14 in hex, and the ten-byte key gains six zero bytes at its end.
    const struct {
        const char* name;
        Bytes given;
        Bytes same;
    } CASES[] = {
        {"TwentyBytes", long20, Bytes(long20.begin(), long20.begin() + 16)},
        {"TenBytes", short10, fromHex("0102030405060708090a000000000000")},
        {"SelfTestKey", Bytes(1024, 0), Bytes(16, 0)},
    };
    for (const auto& u : ALL_UMACS) {
        // Leaves the four plain names, priorities 1000 to 1003, one for each tag length.
        if (u.priority > 1003) continue;
        SCOPED_TRACE(u.name);
        for (const auto& c : CASES) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(tagOf(*keyed(*u.factory, c.given), 7, packet), tagOf(*keyed(*u.factory, c.same), 7, packet));
        }
    }
}

TEST(AbstractUmacTest, HonoursOffsetsAndRefusesRangesOutsideTheArrays) {
    const Umac64::Umac64Factory factory;
    const auto mac = keyed(factory, bytesOf(RFC_KEY));
    const Bytes message = repeated("abc", 1);
    Bytes framed = {9, 9};
    framed.insert(framed.end(), message.begin(), message.end());
    framed.push_back(9);
    Bytes output(12, 0xEE);
    // The message is the three bytes at offset 2, between bytes of 9 that must not be hashed. The
    // 8-byte tag fills output[3] to output[10], so output[2] and output[11] are the neighbours
    // that have to keep 0xEE.
    mac->generate(RFC_NONCE, framed, 2, message.size(), output, 3);
    EXPECT_EQ(toHex(Bytes(output.begin() + 3, output.begin() + 11)), toHex(fromHex("D4D7B9F6BD4FBFCF")));
    EXPECT_EQ(output[2], 0xEE);
    EXPECT_EQ(output[11], 0xEE);
    EXPECT_TRUE(mac->verify(RFC_NONCE, framed, 2, message.size(), output, 3));

    EXPECT_THROW(mac->generate(1, framed, 4, framed.size(), output, 0), std::out_of_range);
    // An offset past the end is refused even with length 0, when no byte would be read.
    EXPECT_THROW(mac->generate(1, framed, framed.size() + 1, 0, output, 0), std::out_of_range);
    // The message range is valid here and the output is at fault: 5 + 8 is 13, one more than the
    // 12 bytes there are. The last case below likewise offers 7 bytes for an 8-byte tag.
    EXPECT_THROW(mac->generate(1, framed, 0, framed.size(), output, 5), std::out_of_range);
    EXPECT_THROW(mac->verify(1, framed, 0, framed.size(), output, 5), std::out_of_range);
    EXPECT_THROW(mac->verify(1, framed, 0, framed.size(), Bytes(7), 0), std::out_of_range);
}

TEST(AbstractUmacTest, VerifyRefusesAnyChangedByte) {
    const Bytes key = bytesOf(RFC_KEY);
    const Bytes packet = repeated("verify", 300);
    for (const auto& u : ALL_UMACS) {
        if (u.priority > 1003) continue;
        SCOPED_TRACE(u.name);
        const auto mac = keyed(*u.factory, key);
        const Bytes tag = tagOf(*mac, 42, packet);
        // The genuine tag has to pass first, otherwise the refusals below would prove nothing.
        ASSERT_TRUE(mac->verify(42, packet, 0, packet.size(), tag, 0));
        for (std::size_t i = 0; i < tag.size(); ++i) {
            SCOPED_TRACE(i);
            Bytes changed = tag;
            // One bit in one byte is flipped at a time, so a comparison that left out part of the
            // tag would be caught at that index.
            changed[i] ^= 0x01;
            EXPECT_FALSE(mac->verify(42, packet, 0, packet.size(), changed, 0));
        }
        Bytes changedPacket = packet;
        changedPacket.back() ^= 0x80;
        EXPECT_FALSE(mac->verify(42, changedPacket, 0, changedPacket.size(), tag, 0));
        // For 4- and 8-byte tags, 42 and 43 share one pad block. The refusal then depends on
        // taking a different part of that block: quarter 2 against quarter 3, or half 0 against
        // half 1.
        EXPECT_FALSE(mac->verify(43, packet, 0, packet.size(), tag, 0));
    }
}

TEST(AbstractUmacTest, UseBeforeInitIsAnIllegalState) {
    const Umac128::Umac128Factory factory;
    const auto mac = factory.create();
    Bytes output(16);
    try {
        mac->generate(0, Bytes(3), 0, 3, output, 0);
        FAIL() << "no error";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "UMAC generate failed");
        // rethrow_if_nested() does nothing when no cause is attached, so this also fails if the
        // outer exception loses its inner one. Both levels must be IllegalStateException.
        EXPECT_THROW(std::rethrow_if_nested(e), common::util::IllegalStateException);
    }
    // verify() without a key has to throw as well; returning false would look like a forged
    // packet.
    EXPECT_THROW(mac->verify(0, Bytes(3), 0, 3, output, 0), common::util::IllegalStateException);
}

} // namespace
} // namespace common::ssh::components::jce
