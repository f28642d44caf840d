// The fixed-group exchanges: the seven rows, e and f and K against a server
// side and the hash of RFC 4253 section 8 made here, the f range, and what
// the DEBUG lines need.
#include "client/components/DhKeyAgreement.hpp"
#include "client/components/DiffieHellmanGroup14Sha1JCE.hpp"
#include "client/components/DiffieHellmanGroup14Sha256JCE.hpp"
#include "client/components/DiffieHellmanGroup15Sha512JCE.hpp"
#include "client/components/DiffieHellmanGroup16Sha512JCE.hpp"
#include "client/components/DiffieHellmanGroup17Sha512JCE.hpp"
#include "client/components/DiffieHellmanGroup18Sha512JCE.hpp"
#include "client/components/DiffieHellmanGroup1Sha1JCE.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/DiffieHellmanGroups.hpp"

#include "KexTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kex_test;
using client::components::DiffieHellmanGroup;
using common::logger::LogLevel;
using common::ssh::SshException;
using common::ssh::components::DiffieHellmanGroups;
using common::util::BigInteger;

// Group 14 with SHA-256 stands in for the other fixed groups in the tests of the arithmetic and
// the refusals; the table test covers what differs between the rows.
class Probe : public client::components::DiffieHellmanGroup14Sha256JCE {
public:
    // The strings for H come first, then the private value and e. init() and reply() both need
    // this done.
    void start(const HashStrings& s) {
        storeInitArguments(nullptr, s.vc, s.vs, s.ic, s.is);
        prepareKeyMaterial();
    }
    // Gives the bytes that would be sent, so that the encoding of e can be compared without a
    // transport.
    Bytes init() const { return initMessage(); }
    void reply(const Bytes& message) { processReply(message); }
};

// Takes f as a finished mpint body and adds just the length, so a test decides the encoding itself
// and can send values outside the range.
Bytes reply(const Bytes& hostKey, const Bytes& fMpintBody, const Bytes& signature) {
    Bytes out{31};
    putString(out, hostKey);
    putString(out, fMpintBody);
    putString(out, signature);
    return out;
}

TEST(DiffieHellmanGroupTest, FactoriesMakeTheSevenRows) {
    using namespace client::components;
    const struct {
        const char* name;
        // The row owns its method, so the object lives as long as the table.
        std::unique_ptr<orvanta::ssh::SshKeyExchange> method;
        const char* digest;
        int32_t priority;
        common::ssh::SecurityLevel level;
        int bits;
    } rows[] = {
        {"diffie-hellman-group1-sha1", DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCEFactory().create(),
         "SHA-1", 1000, common::ssh::SecurityLevel::WEAK, 1024},
        {"diffie-hellman-group14-sha1", DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCEFactory().create(),
         "SHA-1", 1001, common::ssh::SecurityLevel::WEAK, 2048},
        {"diffie-hellman-group14-sha256",
         DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory().create(), "SHA-256", 2001,
         common::ssh::SecurityLevel::STRONG, 2048},
        {"diffie-hellman-group15-sha512",
         DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCEFactory().create(), "SHA-512", 3015,
         common::ssh::SecurityLevel::PARANOID, 3072},
        {"diffie-hellman-group16-sha512",
         DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCEFactory().create(), "SHA-512", 3016,
         common::ssh::SecurityLevel::PARANOID, 4096},
        {"diffie-hellman-group17-sha512",
         DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCEFactory().create(), "SHA-512", 3017,
         common::ssh::SecurityLevel::PARANOID, 6144},
        {"diffie-hellman-group18-sha512",
         DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCEFactory().create(), "SHA-512", 3018,
         common::ssh::SecurityLevel::PARANOID, 8192},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows are const, but a const unique_ptr still gives a mutable object, which test()
        // needs because it changes the provider.
        auto& group = dynamic_cast<DiffieHellmanGroup&>(*row.method);
        EXPECT_EQ(group.getAlgorithm(), row.name);
        EXPECT_EQ(group.getHashAlgorithm(), row.digest);
        EXPECT_EQ(group.getPriority(), row.priority);
        EXPECT_EQ(group.getSecurityLevel(), row.level);
        EXPECT_EQ(group.getPrime().bitLength(), row.bits);
        EXPECT_EQ(group.getProvider(), "");
        // Fills in the provider, which is empty before and "default" after. A throw leaves the
        // whole test, so later rows are not checked.
        ASSERT_NO_THROW(group.test());
        EXPECT_EQ(group.getProvider(), "default");
    }
}

TEST(DiffieHellmanGroupTest, PrivateValueIsTwiceTheGroupsStrength) {
    // SP 800-57's strengths as the library counts them: short exponents keep
    // the large groups fast without making them weaker than their size.
    const BigInteger two(2);
    // The result is twice the strength in bits: 80 gives 160 for the 1024-bit group, 112 gives 224
    // for 2048 and 128 gives 256 for 3072.
    EXPECT_EQ(client::components::DhKeyAgreement::privateValueBits(DiffieHellmanGroups::MODP_1024(), two), 160);
    EXPECT_EQ(client::components::DhKeyAgreement::privateValueBits(DiffieHellmanGroups::MODP_2048(), two), 224);
    EXPECT_EQ(client::components::DhKeyAgreement::privateValueBits(DiffieHellmanGroups::MODP_3072(), two), 256);
    // The size grows slowly: from 4096 to 8192 bits the strength goes from 152 to 200, so the
    // exponent gains 96 bits while the prime doubles.
    EXPECT_EQ(client::components::DhKeyAgreement::privateValueBits(DiffieHellmanGroups::MODP_4096(), two), 304);
    EXPECT_EQ(client::components::DhKeyAgreement::privateValueBits(DiffieHellmanGroups::MODP_8192(), two), 400);
}

TEST(DiffieHellmanGroupTest, EFAndKEnterTheHashAsMpints) {
    // The server's exponent y is the test's: f = 2^y mod p and K = e^y mod p.
    // 2^2047 has its top bit set (a zero byte in front); 2^2000 is shorter
    // than the prime.
    const BigInteger& p = DiffieHellmanGroups::MODP_2048();
    // 2^2047 fills 256 bytes with 0x80 in front, so its mpint body has 257. 2^2000 needs 251
    // bytes, the first of them 1.
    for (const int y : {2047, 2000}) {
        SCOPED_TRACE(y);
        const HashStrings strings;
        bool eTopBit = false, eNoTopBit = false;
        // A new key pair on each attempt, until e has been seen both with and without a set top
        // bit in its full 256 bytes. Either form is common, so 64 attempts leave practically no
        // chance of missing one.
        for (int attempt = 0; attempt < 64 && !(eTopBit && eNoTopBit); ++attempt) {
            Probe kex;
            kex.start(strings);
            const Bytes e = magnitude(kex.getE());
            Bytes init{30};
            putMpint(init, e);
            EXPECT_EQ(kex.init(), init);

            // Both powers lie below the 2048-bit prime, so 2^y is already reduced and f needs no
            // modular step.
            const BigInteger f = powerOfTwo(y);
            kex.reply(reply(strings.hostKey, mpintBody(magnitude(f)), bytesOf("sig")));
            // K from the server's side, e^y mod p, which the client computes as f^x with a private
            // value the test does not see.
            const Bytes k = magnitude(modExp(kex.getE(), BigInteger(y), p));
            // After the prefix come e, f and K as mpints, in this order. p and g are left out,
            // because the method's name already fixes the group.
            Bytes input = strings.prefix();
            putMpint(input, e);
            putMpint(input, magnitude(f));
            putMpint(input, k);
            EXPECT_EQ(kex.getExchangeHash(), digest("SHA-256", input));
            EXPECT_EQ(kex.getSecret(), mpintBody(k));
            EXPECT_EQ(kex.getF(), f);
            EXPECT_EQ(kex.getSignature(), bytesOf("sig"));
            (e.size() == 256 && (e[0] & 0x80) ? eTopBit : eNoTopBit) = true;
        }
        // The loop also ends when its attempts run out, so this shows that both encodings of e
        // were really compared.
        EXPECT_TRUE(eTopBit && eNoTopBit);
    }
}

TEST(DiffieHellmanGroupTest, RefusesFOutsideItsRange) {
    const BigInteger& p = DiffieHellmanGroups::MODP_2048();
    const BigInteger pMinusOne = plus(p, -1);
    // The accepted values satisfy 1 < f < p - 1. One and p - 1 are the nearest refused values,
    // zero and p lie just beyond them.
    const struct {
        const char* name;
        BigInteger f;
    } rows[] = {{"One", BigInteger(1)}, {"PMinusOne", pMinusOne}, {"P", p}, {"Zero", BigInteger(0)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // INFO still records the ERROR line checked below but leaves DEBUG off. With DEBUG on, the
        // reply's host key would be decoded, and "k" is no real key.
        LogScope log(LogLevel::INFO);
        Probe kex;
        kex.start(HashStrings{});
        Bytes body(row.f.maxTwosComplementLength());
        body.resize(row.f.writeTwosComplement(body));
        // The outer exception has the general text for a reply that could not be read; the reason
        // that blames the server and the value of f are in its cause.
        const auto failure = failureOf([&] { kex.processMessage(reply(bytesOf("k"), body, bytesOf("s"))); });
        EXPECT_EQ(failure.message, "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
        EXPECT_EQ(failure.reason, SshException::INTERNAL_ERROR);
        EXPECT_EQ(failure.cause, "Key exchange detected invalid f value " + row.f.toHex());
        EXPECT_EQ(failure.causeReason, SshException::PROTOCOL_VIOLATION);
        EXPECT_TRUE(log.has(LogLevel::ERROR, "Invalid DH shared value (1 < y < p-1) " + row.f.toHex()));
        // The refused value must not have reached the hash.
        EXPECT_TRUE(kex.getExchangeHash().empty());
    }
}

TEST(DiffieHellmanGroupTest, HostKeyIsDecodedOnlyForTheDebugLines) {
    // A K_S that no key type knows: unread with DEBUG off, a failed reply with it on.
    Bytes unknownKey;
    // A well-formed string whose type name is unknown, so decoding fails at the type and not at
    // the length.
    putString(unknownKey, bytesOf("ssh-unknown"));
    const Bytes f = mpintBody(magnitude(powerOfTwo(2000)));
    {
        LogScope log(LogLevel::INFO);
        Probe kex;
        kex.start(HashStrings{});
        // Calls the reply step directly, as processMessage would go on to steps that need a
        // transport. K_S enters H as raw bytes, so an unknown type does no harm here.
        EXPECT_NO_THROW(kex.reply(reply(unknownKey, f, bytesOf("s"))));
    }
    {
        LogScope log(LogLevel::DEBUG);
        Probe kex;
        kex.start(HashStrings{});
        // DEBUG is the one difference from the block above: the key is now decoded for its log
        // line, and that failure ends the reply.
        const auto failure = failureOf([&] { kex.processMessage(reply(unknownKey, f, bytesOf("s"))); });
        EXPECT_EQ(failure.message, "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
        // The f line is in the log although the reply failed, so it is written before the failure.
        EXPECT_TRUE(log.has(LogLevel::DEBUG, "Received f value " + powerOfTwo(2000).toHex()));
    }
}

TEST(DiffieHellmanGroupTest, OtherMessagesAndCutRepliesAreRefused) {
    Probe kex;
    kex.start(HashStrings{});
    // Checks that the length is looked at before the message number is read.
    EXPECT_FALSE(kex.processMessage({}));
    EXPECT_FALSE(kex.processMessage({30, 0, 0, 0, 0}));
    EXPECT_TRUE(kex.getHostKey().empty());
    Bytes cut = reply(bytesOf("k"), {1, 2}, bytesOf("sig"));
    // The signature's length still says 3 while two bytes are left. The f of 01 02 is 258 and
    // within the range, so the missing byte is the sole reason for the refusal.
    cut.pop_back();
    EXPECT_EQ(failureOf([&] { kex.processMessage(cut); }).message,
              "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
}

} // namespace
