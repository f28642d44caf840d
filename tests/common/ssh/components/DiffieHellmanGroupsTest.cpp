/*
 * Tests the fixed Diffie-Hellman primes and the check that refuses a public value y unless 1 < y <
 * p-1. The primes are compared with the copies that OpenSSL ships, so a wrong digit in a constant
 * cannot go unseen. The range check is driven with big integers and with raw bytes, around both
 * ends of the range. A refused value must also leave one error line, so a test binds a recording
 * log context to its thread before it calls verifyParameters and reads the recorded lines
 * afterwards.
 */
#include "common/ssh/components/DiffieHellmanGroups.hpp"

#include "common/logger/Log.hpp"
#include "common/logger/LoggerContext.hpp"
#include "common/util/BigInteger.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace common::ssh::components {
namespace {

using common::logger::Log;
using common::logger::LogLevel;
using common::util::BigInteger;

// Takes every line on this thread and keeps the ERROR ones, formatted.
class RecordingContext : public common::logger::LoggerContext {
public:
    void close() override {}
    bool isLogging(LogLevel) noexcept override { return true; }
    void log(LogLevel level, std::string_view message, const std::exception_ptr&,
             common::logger::LogArguments arguments) override {
        // Dropped before any formatting, so the tests that count lines see errors alone.
        if (level != LogLevel::ERROR) return;
        std::string line;
        std::size_t next = 0;
        for (std::size_t i = 0; i < message.size(); ++i) {
            // At the last character compare sees a one-character piece, which cannot equal "{}",
            // so nothing past the end is read. Once the arguments run out a placeholder stays as
            // text: "a {} b {}" with the one argument 7 gives "a 7 b {}".
            if (message.compare(i, 2, "{}") == 0 && next < arguments.size()) {
                arguments[next++].appendTo(line);
                // Steps onto the closing brace; the loop's own increment then moves past it.
                ++i;
            } else {
                line += message[i];
            }
        }
        errors.push_back(line);
    }
    void newline() override {}
    void raw(LogLevel, std::string_view) override {}

    std::vector<std::string> errors;
};

// Keeps a recording context bound to the current thread for one scope. It holds a share of the
// context itself, so errors() reads what verifyParameters logged while bound. It saves no earlier
// binding, so use one at a time.
class BoundContext {
public:
    BoundContext() : context_(std::make_shared<RecordingContext>()) { Log::setupCurrentContext(context_); }
    ~BoundContext() { Log::clearCurrentContext(); }
    const std::vector<std::string>& errors() const { return context_->errors; }

private:
    std::shared_ptr<RecordingContext> context_;
};

// Given a null argument, the OpenSSL getter allocates a new number, and adopt takes that pointer
// over, so nothing is freed here.
BigInteger openSslPrime(BIGNUM* (*make)(BIGNUM*)) { return BigInteger::adopt(make(nullptr)); }

// Works on a duplicate because v is often one of the shared group constants, which must not
// change. BN_add is signed, so a negative delta gives p-1 or p-2, and release hands the result to
// the returned BigInteger.
BigInteger plus(const BigInteger& v, int64_t delta) {
    common::util::BignumPtr r(BN_dup(v.get()));
    const BigInteger d(delta);
    BN_add(r.get(), r.get(), d.get());
    return BigInteger::adopt(r.release());
}

TEST(DiffieHellmanGroupsTest, PrimesAreTheRfcGroupsInSizeOrder) {
    const struct {
        const char* name;
        // A reference, not a copy: the address comparison in the loop below needs the constant
        // itself.
        const BigInteger& prime;
        BIGNUM* (*reference)(BIGNUM*);
        int bits;
    } GROUPS[] = {
        {"MODP_1024", DiffieHellmanGroups::MODP_1024(), BN_get_rfc2409_prime_1024, 1024},
        {"MODP_1536", DiffieHellmanGroups::MODP_1536(), BN_get_rfc3526_prime_1536, 1536},
        {"MODP_2048", DiffieHellmanGroups::MODP_2048(), BN_get_rfc3526_prime_2048, 2048},
        {"MODP_3072", DiffieHellmanGroups::MODP_3072(), BN_get_rfc3526_prime_3072, 3072},
        {"MODP_4096", DiffieHellmanGroups::MODP_4096(), BN_get_rfc3526_prime_4096, 4096},
        {"MODP_6144", DiffieHellmanGroups::MODP_6144(), BN_get_rfc3526_prime_6144, 6144},
        {"MODP_8192", DiffieHellmanGroups::MODP_8192(), BN_get_rfc3526_prime_8192, 8192},
    };
    const auto all = DiffieHellmanGroups::allDefaultGroups();
    static_assert(std::is_const_v<std::remove_reference_t<decltype(all[0])>>, "callers cannot change the list");
    // Fatal on a mismatch, because the loop indexes GROUPS by positions in the list and a longer
    // list would read past the table.
    ASSERT_EQ(all.size(), std::size(GROUPS));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& g = GROUPS[i];
        SCOPED_TRACE(g.name);
        EXPECT_EQ(g.prime, openSslPrime(g.reference));
        EXPECT_EQ(g.prime.bitLength(), g.bits);
        EXPECT_EQ(&all[i], &g.prime); // the list holds the named constants themselves
    }
    EXPECT_EQ(DiffieHellmanGroups::GENERATOR, 2);
}

TEST(DiffieHellmanGroupsTest, AcceptsOnlyValuesStrictlyBetweenOneAndPMinusOne) {
    for (const BigInteger& p : DiffieHellmanGroups::allDefaultGroups()) {
        SCOPED_TRACE(p.bitLength());
        // Rebuilt for each prime, as the upper cases depend on p. The smallest accepted value is 2
        // and the largest p-2. The values 1 and p-1 are refused because their powers modulo p are
        // just 1 or p-1, which would make the shared secret predictable.
        const struct {
            const char* name;
            BigInteger y;
            bool valid;
        } CASES[] = {
            {"Zero", BigInteger(0), false},        {"Negative", BigInteger(-5), false},
            {"One", BigInteger(1), false},         {"Two", BigInteger(2), true},
            {"PMinusTwo", plus(p, -2), true},      {"PMinusOne", plus(p, -1), false},
            {"P", p, false},                       {"PPlusOne", plus(p, 1), false},
            {"FarAbove", plus(p, 1 << 30), false},
        };
        for (const auto& c : CASES) {
            SCOPED_TRACE(c.name);
            // A new context for each case, so the count below belongs to this one call.
            BoundContext log;
            EXPECT_EQ(DiffieHellmanGroups::verifyParameters(c.y, p), c.valid);
            EXPECT_EQ(log.errors().size(), c.valid ? 0u : 1u);
        }
    }
}

// The byte form must be read as a plain big-endian magnitude. As two's complement 0xff would be -1
// and refused; as a magnitude it is 255 and accepted, and 80 00 00 00 is 2147483648. Leading zeros
// do not matter, so 00 00 01 is still 1, and no bytes at all is refused.
TEST(DiffieHellmanGroupsTest, ReadsBytesAsAnUnsignedMagnitude) {
    const BigInteger& p2048 = DiffieHellmanGroups::MODP_2048();
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool valid;
    } CASES[] = {
        {"Empty", {}, false},
        {"One", {0x01}, false},
        {"LeadingZerosOfOne", {0x00, 0x00, 0x01}, false},
        {"FfIs255NotMinusOne", {0xff}, true},
        {"HighBitSetIsPositive", {0x80, 0x00, 0x00, 0x00}, true},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiffieHellmanGroups::verifyParameters(c.bytes, p2048), c.valid);
    }
    // 255 lies far inside the range of even the smallest group, so the answer must not depend on
    // the prime.
    for (const BigInteger& p : DiffieHellmanGroups::allDefaultGroups())
        EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(std::vector<uint8_t>{0xff}, p));
    // p - 1 as bytes: the largest refused value.
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(plus(p2048, -1).toUnsigned(), p2048));
    // The largest accepted value; with the check above it fixes the upper boundary for the byte
    // form as well.
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(plus(p2048, -2).toUnsigned(), p2048));
}

// Comparing the whole list of errors checks the text and the count together. The prime prints as
// 256 hex digits, 1024 bits at 4 bits each. A negative value keeps its sign in front of the
// magnitude, so -31 prints as -1f, and zero prints as a single 0.
TEST(DiffieHellmanGroupsTest, LogsARefusedValueOnceInLowerCaseHex) {
    const struct {
        const char* name;
        BigInteger y;
        const char* line;
    } CASES[] = {
        {"ThePrimeItself", DiffieHellmanGroups::MODP_1024(),
         "Invalid DH shared value (1 < y < p-1) "
         "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74"
         "020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437"
         "4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
         "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff"},
        {"NegativeHasAMinus", BigInteger(-0x1f), "Invalid DH shared value (1 < y < p-1) -1f"},
        {"Zero", BigInteger(0), "Invalid DH shared value (1 < y < p-1) 0"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        BoundContext log;
        EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(c.y, DiffieHellmanGroups::MODP_1024()));
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.line});
    }
}

} // namespace
} // namespace common::ssh::components
