// The group exchange: the request's sizes within the probed range, the checks
// of the group, e and K on both paths against a server side and the hash of
// RFC 4419 made here, and the probe run once.
#include "client/SshClientContext.hpp"
#include "client/components/DiffieHellmanGroupExchangeSha1JCE.hpp"
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/DiffieHellmanGroups.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"

#include "KexTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kex_test;
using client::components::DiffieHellmanGroupExchange;
using common::logger::LogLevel;
using common::ssh::SshException;
using common::ssh::components::DiffieHellmanGroups;
using common::util::BigInteger;
using Sizes = DiffieHellmanGroupExchange::RequestSizes;

// A safe prime of 2080 bits, a multiple of 32 but not of 64 (the fixture
// tests/peers/fixtures/moduli-2080 holds the same one for sshd).
const char* const PRIME_2080 = "CB02DA2EC885014E971D44D89EF48CBB8857B4ECF2EF9AF73CA8A6D5620EBAF223F92EAB539B984F61216ED2B539A059AED548FB87A12DCD1CB6D7DFE00EE7D5369FBC1FD2371E253325FAEFC3B0A3D34EC282B7993A2D7B7431192B641143E36F67DC926C1B44B8796EA46DC1C7A807E16B820A91AC808E75DAF19E7240E432EDB312A9571E5B082D621537819120350B2DF34C1142974F312D43F639B0D8AEC9A6759F71DB1233C480C8511A310DD7FED2DDD2FF7D2185646312FE6875A82569FDEA315064F20997A6455EF31B1A52CC92AD70CA1FCF2E7F47B06E052A02EFC876AD270C2E1A0D2D6256DA2E689C1CF876F501057A7FF075F38AF62DE76E4C91A5339F";

// Drives the two round trips by hand, in the order start, group, reply. Each step needs what the
// one before it stored: the requested sizes, then the group with e, then f.
class Probe : public client::components::DiffieHellmanGroupExchangeSha256JCE {
public:
    // The context carries the configured sizes. prepareRequest fits them to the probed prime
    // range, and this is where an unusable range throws.
    void start(const orvanta::ssh::SshContext& context, const HashStrings& s) {
        storeInitArguments(nullptr, s.vc, s.vs, s.ic, s.is);
        prepareRequest(context);
    }
    // GEX_GROUP; the init message it would post.
    Bytes group(const Bytes& message) {
        Bytes init;
        // exchangeGroup returns false for a message that is not a group and otherwise fills init.
        // The logic_error separates a mistake in a test from the SshException of a refused group.
        if (!exchangeGroup(message, init)) throw std::logic_error("not a group");
        return init;
    }
    void reply(const Bytes& message) { processReply(message); }
};

// Callers that write *context() keep the object just until that statement ends, which is long
// enough for start().
std::shared_ptr<client::SshClientContext> context() {
    return std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
}

// Message 31 with p and g as mpints. The numbers are written in two's complement, so zero and
// negative values of g can be sent as well.
Bytes groupMessage(const BigInteger& p, const BigInteger& g) {
    Bytes out{31};
    for (const auto* n : {&p, &g}) {
        Bytes body(n->maxTwosComplementLength());
        // The buffer starts at the largest size the number may need and shrinks to what was
        // written, so the string's length field covers no spare bytes.
        body.resize(n->writeTwosComplement(body));
        putString(out, body);
    }
    return out;
}

// The group exchange's reply has number 33, since 31 already means the group here. f is not
// checked, so that values outside the range can be sent.
Bytes replyMessage(const Bytes& hostKey, const BigInteger& f, const Bytes& signature) {
    Bytes out{33};
    putString(out, hostKey);
    Bytes body(f.maxTwosComplementLength());
    body.resize(f.writeTwosComplement(body));
    putString(out, body);
    putString(out, signature);
    return out;
}

// Every test here starts from a probe of the library's own.
class DiffieHellmanGroupExchangeTest : public ::testing::Test {
protected:
    // Null puts the library's own trial back. The tests count trials and range lines from zero, so
    // they also rely on this call dropping a range found earlier.
    void SetUp() override { DiffieHellmanGroupExchange::setPrimeTrialForTests(nullptr); }
    // The trials set by the tests capture local counters by reference. They must be gone before
    // the next test, as those counters no longer exist then.
    void TearDown() override { DiffieHellmanGroupExchange::setPrimeTrialForTests(nullptr); }
};

TEST_F(DiffieHellmanGroupExchangeTest, FactoriesMakeTheirRows) {
    using namespace client::components;
    const auto sha1 = DiffieHellmanGroupExchangeSha1JCE::DiffieHellmanGroupExchangeSha1JCEFactory().create();
    const auto sha256 = DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory().create();
    EXPECT_EQ(sha1->getAlgorithm(), "diffie-hellman-group-exchange-sha1");
    EXPECT_EQ(sha1->getPriority(), 1002);
    EXPECT_EQ(sha1->getSecurityLevel(), common::ssh::SecurityLevel::WEAK);
    EXPECT_EQ(dynamic_cast<DiffieHellmanGroupExchange&>(*sha1).getHashAlgorithm(), "SHA-1");
    EXPECT_EQ(sha256->getAlgorithm(), "diffie-hellman-group-exchange-sha256");
    EXPECT_EQ(sha256->getPriority(), 2003);
    EXPECT_EQ(sha256->getSecurityLevel(), common::ssh::SecurityLevel::STRONG);
    EXPECT_EQ(dynamic_cast<DiffieHellmanGroupExchange&>(*sha256).getHashAlgorithm(), "SHA-256");
    // The self-test makes the crypto objects only: no probe, no range line.
    LogScope log(LogLevel::INFO);
    ASSERT_NO_THROW(sha256->test());
    EXPECT_EQ(sha256->getProvider(), "default");
    // The range line appears when a probe runs, so a count of zero shows that the self-test did
    // not start one.
    EXPECT_EQ(log.count("The supported DH prime range is 1024 to 8192 bits"), 0);
}

TEST_F(DiffieHellmanGroupExchangeTest, RequestSizesStayWithinTheFloorAndTheSupportedRange) {
    // The floor is 2048 even where the probe allows 1024, and the range's upper end caps the rest.
    // In the last row 3072 passes unchanged, while 8192 comes down to 4096 both as preferred and
    // as maximum size.
    const struct {
        const char* name;
        int32_t minimum, preferred, maximum;
        DiffieHellmanGroupExchange::PrimeRange range;
        Sizes sent;
    } rows[] = {
        {"Defaults", 2048, 2048, 8192, {1024, 8192}, {2048, 2048, 8192}},
        {"MinimumUnderTheFloor", 512, 2048, 8192, {1024, 8192}, {2048, 2048, 8192}},
        {"MaximumAboveWhatWorks", 2048, 4096, 16384, {1024, 8192}, {2048, 4096, 8192}},
        {"PreferredUnderTheFloor", 1024, 1024, 8192, {1024, 8192}, {2048, 2048, 8192}},
        {"SmallerSupportedRange", 3072, 8192, 8192, {1024, 4096}, {3072, 4096, 4096}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto c = context();
        c->setMinDHGroupExchangeKeySize(row.minimum);
        c->setPreferredDHGroupExchangeKeySize(row.preferred);
        c->setMaxDHGroupExchangeKeySize(row.maximum);
        LogScope log(LogLevel::DEBUG);
        EXPECT_EQ(DiffieHellmanGroupExchange::requestSizes(*c, row.range), row.sent);
        // The log must name the sizes that are sent, not the configured ones: with a minimum of
        // 512 the line says 2048.
        EXPECT_EQ(log.count("Minimum DH prime size is " + std::to_string(row.sent.minimum)), 1);
        EXPECT_EQ(log.count("Maximum DH prime size is " + std::to_string(row.sent.maximum)), 1);
    }
    // The number 34 and three big-endian uint32 values in the order minimum, preferred, maximum:
    // 2048 is 0x0800, so 0, 0, 8, 0; 3072 gives 0, 0, 12, 0 and 8192 gives 0, 0, 32, 0.
    EXPECT_EQ(DiffieHellmanGroupExchange::requestMessage({2048, 3072, 8192}),
              (Bytes{34, 0, 0, 8, 0, 0, 0, 12, 0, 0, 0, 32, 0}));
}

TEST_F(DiffieHellmanGroupExchangeTest, DefaultRequestAfterTheLibrarysProbe) {
    LogScope log(LogLevel::INFO);
    Probe kex;
    kex.start(*context(), HashStrings{});
    EXPECT_EQ(kex.getRequested(), (Sizes{2048, 2048, 8192}));
    EXPECT_EQ(log.count("The supported DH prime range is 1024 to 8192 bits"), 1);
    Probe second;
    second.start(*context(), HashStrings{});
    // Still one line after a second object has started, so the range is shared between objects and
    // not probed for each.
    EXPECT_EQ(log.count("The supported DH prime range is 1024 to 8192 bits"), 1);
}

TEST_F(DiffieHellmanGroupExchangeTest, ProbeRunsOnceAcrossThreads) {
    std::atomic<int> trials{0};
    // The counter is atomic because the trial may run on whichever of the eight threads gets to
    // the probe first.
    DiffieHellmanGroupExchange::setPrimeTrialForTests([&](const BigInteger&) { ++trials; });
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes to its own element, and a vector that grew
    // would move the elements under them.
    std::vector<DiffieHellmanGroupExchange::PrimeRange> seen(8);
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = DiffieHellmanGroupExchange::verifyDHPrimeThresholds(); });
    // The joins come before any read of trials or seen; without them the checks would race with
    // the threads.
    for (auto& t : threads) t.join();
    EXPECT_EQ(trials.load(), 7); // the seven built-in primes, once
    for (const auto& range : seen) {
        EXPECT_EQ(range.minimum, 1024);
        EXPECT_EQ(range.maximum, 8192);
    }
}

TEST_F(DiffieHellmanGroupExchangeTest, LargestUsablePrimeUnderTheFloorFailsEveryStart) {
    std::atomic<int> trials{0};
    // Leaves 1024 and 1536 as the usable sizes, so the probe itself succeeds with a maximum of
    // 1536, which is below the 2048 the method needs.
    DiffieHellmanGroupExchange::setPrimeTrialForTests([&](const BigInteger& p) {
        ++trials;
        if (p.bitLength() > 1536) throw std::runtime_error("too large here");
    });
    LogScope log(LogLevel::INFO);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Probe kex;
        const auto failure = failureOf([&] { kex.start(*context(), HashStrings{}); });
        EXPECT_EQ(failure.message, "The maximum supported DH prime is 1536 bits which is smaller than this algorithm requires");
        EXPECT_EQ(failure.reason, -1); // an illegal state, not an SshException
    }
    // Seven primes in each of two starts. A failed range is not kept, and a prime that fails does
    // not stop the trial of the larger ones.
    EXPECT_EQ(trials.load(), 14); // probed again after the failure
    // One line for each probe, ending in the text of the exception that the trial threw.
    EXPECT_EQ(log.count("DH prime size 2048 will not be supported because too large here"), 2);

    // With no usable prime at all there is no maximum to report, so the failure has a text of its
    // own.
    DiffieHellmanGroupExchange::setPrimeTrialForTests([](const BigInteger&) { throw std::runtime_error("no"); });
    Probe kex;
    EXPECT_EQ(failureOf([&] { kex.start(*context(), HashStrings{}); }).message,
              "The diffie hellman algorithm does not appear to be configured correctly on this machine");
}

TEST_F(DiffieHellmanGroupExchangeTest, GroupChecks) {
    const BigInteger& p2048 = DiffieHellmanGroups::MODP_2048();
    const BigInteger& p3072 = DiffieHellmanGroups::MODP_3072();
    // The bounds are 1 < g < p - 1, tried here with -2, 0, 1 and p - 1. A prime above the
    // requested maximum is an INTERNAL_ERROR, the other refusals are protocol violations. The
    // texts give g in hex.
    const struct {
        const char* name;
        int32_t maximum;
        Bytes message;
        std::string text; // empty: accepted
        int32_t reason;
    } rows[] = {
        {"PrimeOfTheMaximum", 3072, groupMessage(p3072, BigInteger(2)), "", 0},
        {"PrimeAboveTheRequestedMaximum", 3072, groupMessage(DiffieHellmanGroups::MODP_4096(), BigInteger(2)),
         "Server sent a prime larger than our configuration can handle! p=4096, max=3072", SshException::INTERNAL_ERROR},
        {"PrimeUnderTheFloor", 8192, groupMessage(DiffieHellmanGroups::MODP_1024(), BigInteger(2)),
         "Minimum DH p value not provided [1024]", SshException::PROTOCOL_VIOLATION},
        {"PrimeOf1536", 8192, groupMessage(DiffieHellmanGroups::MODP_1536(), BigInteger(2)),
         "Minimum DH p value not provided [1536]", SshException::PROTOCOL_VIOLATION},
        {"GOne", 8192, groupMessage(p2048, BigInteger(1)), "Invalid DH g value [1]", SshException::PROTOCOL_VIOLATION},
        {"GZero", 8192, groupMessage(p2048, BigInteger(0)), "Invalid DH g value [0]", SshException::PROTOCOL_VIOLATION},
        {"GNegative", 8192, groupMessage(p2048, BigInteger(-2)), "Invalid DH g value [-2]",
         SshException::PROTOCOL_VIOLATION},
        {"GPMinusOne", 8192, groupMessage(p2048, plus(p2048, -1)), "Invalid DH g value [" + plus(p2048, -1).toHex() + "]",
         SshException::PROTOCOL_VIOLATION},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto c = context();
        c->setMaxDHGroupExchangeKeySize(row.maximum);
        Probe kex;
        // The request has to be made first, because p is judged against the maximum that was
        // requested: 4096 bits are refused at 3072, and exactly 3072 is accepted.
        kex.start(*c, HashStrings{});
        const auto failure = failureOf([&] { kex.group(row.message); });
        if (row.text.empty()) {
            EXPECT_FALSE(failure.thrown) << failure.message;
        } else {
            EXPECT_EQ(failure.message, row.text);
            EXPECT_EQ(failure.reason, row.reason);
        }
    }
}

TEST_F(DiffieHellmanGroupExchangeTest, OtherMessagesAndEarlyRepliesAreRefused) {
    Probe kex;
    kex.start(*context(), HashStrings{});
    EXPECT_FALSE(kex.processMessage({30, 0, 0, 0, 1, 5}));
    EXPECT_FALSE(kex.processMessage({}));
    // The reply comes before any group, so there is no p or e to compute K with. It must end in an
    // exception and not in a K made from unset values.
    const auto failure =
        failureOf([&] { kex.processMessage(replyMessage(bytesOf("k"), BigInteger(5), bytesOf("s"))); });
    EXPECT_EQ(failure.message, "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
    EXPECT_EQ(failure.reason, SshException::INTERNAL_ERROR);
}

// One whole exchange with the server's exponent y of the test: f = g^y,
// K = e^y, H over RFC 4419's fields made here.
void runExchange(const BigInteger& p, bool expectPlain, const char* debugLine) {
    // Shared by the exchange and the expected hash below, so that both start from the same version
    // lines and KEXINIT payloads.
    const HashStrings strings;
    LogScope log(LogLevel::DEBUG);
    Probe kex;
    kex.start(*context(), strings);
    const Bytes init = kex.group(groupMessage(p, BigInteger(2)));
    // Both paths must give the same e, K and H; this check makes sure that the exchange took the
    // path the test is about.
    EXPECT_EQ(kex.usesPlainPath(), expectPlain);
    const std::string manual = "Performing DH e parameter calculation manually because ";
    // Both possible reasons are looked up and each may be present only if it equals debugLine. An
    // empty debugLine therefore demands that neither was logged.
    for (const std::string& line : {manual + "it has been forced by system configuration",
                                   manual + "P bit length is not multiple of 64 [" + std::to_string(p.bitLength()) + "]"})
        EXPECT_EQ(log.has(LogLevel::DEBUG, line), line == debugLine) << line;
    EXPECT_TRUE(log.has(LogLevel::DEBUG, "Received " + std::to_string(p.bitLength()) + " bit DH prime with group 2"));
    const Bytes e = magnitude(kex.getE());
    // Message 32 carries e alone, as an mpint.
    Bytes expectedInit{32};
    putMpint(expectedInit, e);
    EXPECT_EQ(init, expectedInit);

    // The server's exponent is fixed, so f is the same on each run for a given p; the client's e
    // still changes.
    const BigInteger y = BigInteger::fromHex("1f3a5c7e9b2d4f6a8c0e2b4d6f8a1c3e5b7d9f0a2c4e6b8d");
    const BigInteger f = modExp(BigInteger(2), y, p);
    // Has to follow group(), which set the p that f is checked against and the private value that
    // turns f into K.
    kex.reply(replyMessage(strings.hostKey, f, bytesOf("sig")));
    // The server's side of K, e^y mod p. The client reaches the same number as f^x, so its private
    // value is not needed here.
    const Bytes k = magnitude(modExp(kex.getE(), y, p));
    EXPECT_EQ(kex.getSecret(), mpintBody(k));
    Bytes input = strings.prefix();
    // The requested sizes are hashed as bare uint32 values between K_S and p. They are the
    // defaults that start() got from a fresh context, so a changed default has to be changed here
    // too.
    for (const uint32_t n : {2048u, 2048u, 8192u}) putUint32(input, n);
    putMpint(input, magnitude(p));
    putMpint(input, {2});
    putMpint(input, e);
    putMpint(input, magnitude(f));
    putMpint(input, k);
    EXPECT_EQ(kex.getExchangeHash(), digest("SHA-256", input));
    EXPECT_TRUE(log.has(LogLevel::DEBUG, "Completed key exchange calculations"));
}

TEST_F(DiffieHellmanGroupExchangeTest, LibraryPathForA2048BitGroup) {
    runExchange(DiffieHellmanGroups::MODP_2048(), false, "");
}

TEST_F(DiffieHellmanGroupExchangeTest, PlainPathForAPrimeNotAMultipleOf64) {
    // 2080 is 32 * 64 + 32, so the remainder alone sends this prime down the plain path; no
    // setting is made.
    runExchange(BigInteger::fromHex(PRIME_2080), true,
                "Performing DH e parameter calculation manually because P bit length is not multiple of 64 [2080]");
}

TEST_F(DiffieHellmanGroupExchangeTest, PlainPathWhenTheSettingForcesIt) {
    testsupport::SettingsScope settings;
    // Set before the exchange begins and held by the scope until it is over. 3072 is 48 * 64, so
    // the length gives no reason for the plain path and the setting must be what causes it.
    settings.set("zentrope.dhBypassJCE", "TRUE");
    runExchange(DiffieHellmanGroups::MODP_3072(), true,
                "Performing DH e parameter calculation manually because it has been forced by system configuration");
}

TEST_F(DiffieHellmanGroupExchangeTest, RefusesFOutsideItsRange) {
    const BigInteger& p = DiffieHellmanGroups::MODP_2048();
    // The nearest refused values at both ends, as f must satisfy 1 < f < p - 1, and p itself
    // beyond them.
    for (const auto& f : {BigInteger(1), plus(p, -1), p}) {
        SCOPED_TRACE(f.toHex().substr(0, 8));
        Probe kex;
        kex.start(*context(), HashStrings{});
        // Without the group the reply would fail with the same outer text for another reason; the
        // cause checked below tells the two apart.
        kex.group(groupMessage(p, BigInteger(2)));
        const auto failure = failureOf([&] { kex.processMessage(replyMessage(bytesOf("k"), f, bytesOf("s"))); });
        EXPECT_EQ(failure.message, "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
        EXPECT_EQ(failure.reason, SshException::INTERNAL_ERROR);
        EXPECT_EQ(failure.cause, "Key exchange detected invalid f value " + f.toHex());
        EXPECT_EQ(failure.causeReason, SshException::PROTOCOL_VIOLATION);
        EXPECT_TRUE(kex.getExchangeHash().empty());
    }
}

} // namespace
