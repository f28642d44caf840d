/*
 * Checks the HMAC algorithms against a table that gives the name, sizes and key bytes expected of
 * each. The tests walk the table, create a MAC from the row's factory, key it with init and
 * compare its tag with a reference from OpenSSL's one-shot HMAC, with the tag of another form or
 * with one made under another key. The miscompute setting changes how much of the key is used, so
 * tests that depend on that length hold a SettingGuard, which clears the setting first and puts it
 * back afterwards.
 */
#include "common/ssh/components/jce/HmacMD5.hpp"
#include "common/ssh/components/jce/HmacMD596.hpp"
#include "common/ssh/components/jce/HmacMD5ETM.hpp"
#include "common/ssh/components/jce/HmacRipeMd160.hpp"
#include "common/ssh/components/jce/HmacRipeMd160ETM.hpp"
#include "common/ssh/components/jce/HmacSha1.hpp"
#include "common/ssh/components/jce/HmacSha196.hpp"
#include "common/ssh/components/jce/HmacSha1ETM.hpp"
#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/components/jce/HmacSha256ETM.hpp"
#include "common/ssh/components/jce/HmacSha256_96.hpp"
#include "common/ssh/components/jce/HmacSha256_at_ssh_dot_com.hpp"
#include "common/ssh/components/jce/HmacSha512.hpp"
#include "common/ssh/components/jce/HmacSha512ETM.hpp"
#include "common/ssh/components/jce/HmacSha512_96.hpp"

#include "common/ssh/SecurityLevel.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"
#include "common/util/ProcessSettings.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using common::ssh::SecurityLevel;
using common::util::ProcessSettings;
using testsupport::toHex;
using Bytes = std::vector<uint8_t>;

constexpr const char* MISCOMPUTE = "miscomputes.ssh2.hmac.keys";

struct Row {
    std::shared_ptr<const SshHmacFactory> factory;
    const char* name;
    int32_t keySize;   // getMacSize
    int32_t macLength; // getMacLength
    std::size_t keyBytes;
    // Smaller than keyBytes for the SHA-1 forms, 16 instead of 20, and for the SHA-256 forms other
    // than the ssh.com one, 16 instead of 32.
    std::size_t keyBytesMiscomputed; // under miscomputes.ssh2.hmac.keys=true
    bool etm;
    int32_t priority;
    SecurityLevel level;
    const EVP_MD* (*hash)();
    const char* twin; // the untruncated, non-ETM form it must agree with
};

template <class F>
std::shared_ptr<const SshHmacFactory> make() {
    return std::make_shared<F>();
}

// In listing order, after "none".
std::vector<Row> rows() {
    using enum SecurityLevel;
    // An ETM row ranks one above its plain form, such as 2001 over 2000, and a -96 row ranks the
    // same as its plain form. The factories are made anew on each call.
    return {
        {make<HmacMD5::HmacMD5Factory>(), "hmac-md5", 16, 16, 16, 16, false, 0, WEAK, EVP_md5, "hmac-md5"},
        {make<HmacMD596::HmacMD596Factory>(), "hmac-md5-96", 16, 12, 16, 16, false, 0, WEAK, EVP_md5, "hmac-md5"},
        {make<HmacMD5ETM::HmacMD5ETMFactory>(), "hmac-md5-etm@openssh.com", 16, 16, 16, 16, true, 1, WEAK, EVP_md5,
         "hmac-md5"},
        {make<HmacRipeMd160::HmacRipeMd160Factory>(), "hmac-ripemd160", 20, 20, 20, 20, false, 1, WEAK,
         EVP_ripemd160, "hmac-ripemd160"},
        {make<HmacRipeMd160ETM::HmacRipeMd160ETMFactory>(), "hmac-ripemd160-etm@openssh.com", 20, 20, 20, 20, true,
         2, WEAK, EVP_ripemd160, "hmac-ripemd160"},
        {make<HmacSha1::HmacSha1Factory>(), "hmac-sha1", 20, 20, 20, 16, false, 5, WEAK, EVP_sha1, "hmac-sha1"},
        {make<HmacSha196::HmacSha196Factory>(), "hmac-sha1-96", 20, 12, 20, 16, false, 5, WEAK, EVP_sha1,
         "hmac-sha1"},
        {make<HmacSha1ETM::HmacSha1ETMFactory>(), "hmac-sha1-etm@openssh.com", 20, 20, 20, 16, true, 6, WEAK,
         EVP_sha1, "hmac-sha1"},
        {make<HmacSha256::HmacSha256Factory>(), "hmac-sha2-256", 32, 32, 32, 16, false, 2000, STRONG, EVP_sha256,
         "hmac-sha2-256"},
        {make<HmacSha256_96::HmacSha256_96Factory>(), "hmac-sha2-256-96", 32, 12, 32, 16, false, 2000, STRONG,
         EVP_sha256, "hmac-sha2-256"},
        {make<HmacSha256_at_ssh_dot_com::HmacSha256_at_ssh_dot_comFactory>(), "hmac-sha256@ssh.com", 32, 32, 16, 16,
         false, 2000, STRONG, EVP_sha256, "hmac-sha256@ssh.com"},
        {make<HmacSha256ETM::HmacSha256ETMFactory>(), "hmac-sha2-256-etm@openssh.com", 32, 32, 32, 16, true, 2001,
         STRONG, EVP_sha256, "hmac-sha2-256"},
        {make<HmacSha512::HmacSha512Factory>(), "hmac-sha2-512", 64, 64, 64, 64, false, 3000, PARANOID, EVP_sha512,
         "hmac-sha2-512"},
        {make<HmacSha512_96::HmacSha512_96Factory>(), "hmac-sha2-512-96", 64, 12, 64, 64, false, 3000, PARANOID,
         EVP_sha512, "hmac-sha2-512"},
        {make<HmacSha512ETM::HmacSha512ETMFactory>(), "hmac-sha2-512-etm@openssh.com", 64, 64, 64, 64, true, 3001,
         PARANOID, EVP_sha512, "hmac-sha2-512"},
    };
}

// Restores the setting whatever the test does with it.
class SettingGuard {
public:
    // Clears the setting as well as saving it, so a value left in the process can't shorten keys
    // in a test that expects the normal lengths.
    SettingGuard() : saved_(ProcessSettings::get(MISCOMPUTE)) { ProcessSettings::remove(MISCOMPUTE); }
    ~SettingGuard() {
        if (saved_) ProcessSettings::set(MISCOMPUTE, *saved_);
        else ProcessSettings::remove(MISCOMPUTE);
    }

private:
    std::optional<std::string> saved_;
};

// Bytes wrap modulo 256 and are the same on each run: seed 1 starts 31, 44, 57 and seed 2 starts
// 62, 75, 88. Because 31 is odd, two different seeds never share a first byte, so their patterns
// differ whenever n is not zero.
Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 13);
    return out;
}

// HMAC through OpenSSL's one-shot call: the sequence number's low 32 bits,
// big-endian, then the packet; cut to length bytes.
Bytes reference(const Row& row, const Bytes& key, std::size_t keyBytes, uint64_t sequenceNo, const Bytes& packet,
                std::size_t length) {
    // Shifting and narrowing drops the upper half: (1 << 32) + 5 becomes 00 00 00 05, the same as
    // 5.
    Bytes input = {static_cast<uint8_t>(sequenceNo >> 24), static_cast<uint8_t>(sequenceNo >> 16),
                   static_cast<uint8_t>(sequenceNo >> 8), static_cast<uint8_t>(sequenceNo)};
    input.insert(input.end(), packet.begin(), packet.end());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(row.hash(), key.data(), static_cast<int>(keyBytes), input.data(), input.size(), out, &n);
    return Bytes(out, out + length);
}

Bytes generate(SshHmac& mac, uint64_t sequenceNo, const Bytes& packet) {
    Bytes out(static_cast<std::size_t>(mac.getMacLength()));
    mac.generate(sequenceNo, packet, 0, packet.size(), out, 0);
    return out;
}

TEST(HmacFamilyTest, FactoriesCarryTheTableRows) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.factory->getKeys(), std::vector<std::string>{row.name});
        EXPECT_TRUE(row.factory->isEnabledByDefault());
        const auto mac = row.factory->create();
        EXPECT_EQ(mac->getAlgorithm(), row.name);
        EXPECT_EQ(mac->getMacSize(), row.keySize);
        EXPECT_EQ(mac->getMacLength(), row.macLength);
        EXPECT_EQ(mac->isETM(), row.etm);
        EXPECT_EQ(mac->getPriority(), row.priority);
        EXPECT_EQ(mac->getSecurityLevel(), row.level);
    }
}

TEST(HmacFamilyTest, MacsTheSequenceNumberThenThePacketWithTheLeadingKeyBytes) {
    SettingGuard guard;
    const Bytes key = pattern(1024, 3); // the self-test's length: only the first N bytes count
    const uint64_t sequences[] = {0, 5, (uint64_t{1} << 32) + 5, 0xFFFFFFFF};
    // With the four sequence bytes in front these give inputs of 4, 5, 67, 68 and 1004 bytes, from
    // less than one hash block to several.
    const std::size_t lengths[] = {0, 1, 63, 64, 1000};
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        const auto mac = row.factory->create();
        // Keyed once for the 20 messages that follow, so generate and verify must each leave the
        // MAC ready for the next one under the same key.
        mac->init(key);
        for (const uint64_t seq : sequences)
            for (const std::size_t length : lengths) {
                SCOPED_TRACE(testing::Message() << "seq " << seq << " length " << length);
                const Bytes packet = pattern(length, static_cast<uint8_t>(length));
                const Bytes tag = generate(*mac, seq, packet);
                EXPECT_EQ(toHex(tag), toHex(reference(row, key, row.keyBytes, seq, packet,
                                                      static_cast<std::size_t>(row.macLength))));
                EXPECT_TRUE(mac->verify(seq, packet, 0, packet.size(), tag, 0));
            }
        // Only the low 32 bits of the sequence number are framed.
        const Bytes packet = pattern(40, 1);
        EXPECT_EQ(generate(*mac, 5, packet), generate(*mac, (uint64_t{1} << 32) + 5, packet));
    }
}

TEST(HmacFamilyTest, TruncatedAndEncryptThenMacFormsAgreeWithTheirTwins) {
    SettingGuard guard;
    // 64 bytes is the longest key a row uses, so the one key serves them all.
    const Bytes key = pattern(64, 9);
    const Bytes packet = pattern(200, 4);
    const auto all = rows();
    for (const auto& row : all) {
        SCOPED_TRACE(row.name);
        const Row* twin = nullptr;
        for (const auto& other : all)
            if (std::string(other.name) == row.twin) twin = &other;
        ASSERT_NE(twin, nullptr);
        const auto mac = row.factory->create();
        const auto full = twin->factory->create();
        mac->init(key);
        full->init(key);
        const Bytes tag = generate(*mac, 77, packet);
        const Bytes whole = generate(*full, 77, packet);
        EXPECT_EQ(toHex(tag), toHex(Bytes(whole.begin(), whole.begin() + row.macLength)));

        // verify looks at getMacLength bytes only, and at every one of them.
        Bytes received = whole;
        // A full tag is 16 to 64 bytes, so it is padded to 64 to give the inversion below
        // something past the tag to change. The 64-byte forms have no such bytes.
        received.resize(64, 0x5A);
        for (std::size_t i = static_cast<std::size_t>(row.macLength); i < received.size(); ++i) received[i] ^= 0xFF;
        EXPECT_TRUE(mac->verify(77, packet, 0, packet.size(), received, 0));
        // The last compared byte, index 11 for a -96 form: a comparison that stopped one short
        // would miss this.
        received[static_cast<std::size_t>(row.macLength) - 1] ^= 0x01;
        EXPECT_FALSE(mac->verify(77, packet, 0, packet.size(), received, 0));
    }
}

TEST(HmacFamilyTest, MiscomputeSettingShortensOnlyTheSha1AndSha256Keys) {
    SettingGuard guard;
    const Bytes key = pattern(64, 21);
    const Bytes packet = pattern(33, 2);
    // The word true counts in upper and in lower case, while yes and false leave the normal key
    // length in force.
    const struct {
        const char* value;
        bool miscomputed;
    } SETTINGS[] = {{"TRUE", true}, {"true", true}, {"yes", false}, {"false", false}};
    for (const auto& setting : SETTINGS) {
        SCOPED_TRACE(setting.value);
        ProcessSettings::set(MISCOMPUTE, setting.value);
        for (const auto& row : rows()) {
            SCOPED_TRACE(row.name);
            const auto mac = row.factory->create();
            mac->init(key);
            const std::size_t used = setting.miscomputed ? row.keyBytesMiscomputed : row.keyBytes;
            EXPECT_EQ(toHex(generate(*mac, 3, packet)),
                      toHex(reference(row, key, used, 3, packet, static_cast<std::size_t>(row.macLength))));
            EXPECT_EQ(mac->getMacSize(), row.keySize); // the transport derives as much as ever
        }
    }
}

TEST(HmacFamilyTest, SshComFormIgnoresTheKeyAfterSixteenBytes) {
    SettingGuard guard;
    HmacSha256_at_ssh_dot_com first;
    HmacSha256_at_ssh_dot_com second;
    Bytes key = pattern(32, 1);
    first.init(key);
    for (std::size_t i = 16; i < key.size(); ++i) key[i] ^= 0xFF;
    second.init(key);
    const Bytes packet = pattern(50, 6);
    EXPECT_EQ(generate(first, 1, packet), generate(second, 1, packet));
    // Byte 15 is the last one used. The inverted tail is still there but has no effect, so this
    // one bit accounts for the difference.
    key[15] ^= 0x01;
    second.init(key);
    EXPECT_NE(generate(first, 1, packet), generate(second, 1, packet));
}

TEST(HmacFamilyTest, RefusesKeysShorterThanTheBytesUsedAndRekeys) {
    SettingGuard guard;
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        const auto mac = row.factory->create();
        EXPECT_THROW(mac->init(pattern(row.keyBytes - 1, 1)), common::util::IllegalArgumentException);
        mac->init(pattern(row.keyBytes, 1)); // exactly N is enough
        const Bytes packet = pattern(10, 1);
        const Bytes before = generate(*mac, 1, packet);
        // A second init on the same object takes the place of the first key; the two patterns
        // differ from their first byte.
        mac->init(pattern(row.keyBytes, 2));
        EXPECT_NE(before, generate(*mac, 1, packet));
    }
}

TEST(HmacFamilyTest, ServedByTheDefaultProvider) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        auto mac = row.factory->create();
        // Casting to a reference throws std::bad_cast if a factory's MAC is not an AbstractHmac,
        // which fails the test.
        auto& hmac = dynamic_cast<AbstractHmac&>(*mac);
        // The provider is filled in by init, so asking before keying gives an empty value.
        EXPECT_FALSE(hmac.getProvider().has_value());
        // No guard is held here, as 1024 bytes cover the key length with or without the miscompute
        // setting.
        mac->init(Bytes(1024, 0)); // the self-test's key
        EXPECT_EQ(hmac.getProvider(), "default");
    }
}

} // namespace
} // namespace common::ssh::components::jce
