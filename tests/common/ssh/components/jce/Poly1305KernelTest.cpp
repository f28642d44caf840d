/*
 * Checks the Poly1305 kernels, at each SIMD level the machine supports, against independent
 * results. Whole tags, made through the authenticator and through the one-shot function, are
 * compared with an oracle for random and for extreme inputs. Below that, the block-absorbing step
 * is compared with the same polynomial worked out in OpenSSL big numbers. The tests loop over the
 * supported levels, so a level the CPU lacks is passed over without a failure.
 */
#include "common/ssh/components/jce/Poly1305Kernel.hpp"

#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SimdPath.hpp"
#include "ChaChaOracle.hpp"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <memory>

#include <random>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using Level = SimdPath::Level;
using Poly1305 = ChaCha20Poly1305::Poly1305;

std::vector<Level> supportedLevels() {
    std::vector<Level> out;
    for (Level l : {Level::PORTABLE, Level::SSE2, Level::AVX2, Level::AVX512})
        if (SimdPath::isSupported(l)) out.push_back(l);
    return out;
}

// Takes no level: the authenticator runs at whatever level a SimdPath::Scope has in force, so
// callers open one first.
std::vector<uint8_t> tagOf(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    Poly1305 mac;
    mac.setKey(key);
    mac.update(message, 0, message.size());
    std::vector<uint8_t> tag(16);
    mac.doFinal(tag, 0);
    return tag;
}

std::vector<uint8_t> oneShotTagOf(Level level, std::span<const uint8_t> key, std::span<const uint8_t> message) {
    std::vector<uint8_t> tag(16);
    Poly1305Kernel::tag(level, key.data(), message.data(), message.size(), tag.data());
    return tag;
}

// The kernels are reached through the authenticator, which hands them every
// whole block but the last, and through the one-shot tag, which picks radix
// 2^64 or a vector path by length; the level is forced for the whole message.
TEST(Poly1305KernelTest, EveryLevelMatchesOpenSslForEveryLength) {
    // A fixed seed gives the same keys and messages on each run, so a failing length can be
    // reproduced.
    std::mt19937 rng(1305);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 1500; ++n) lengths.push_back(n);
    // Long messages with different tails: 4100 is 256 blocks and 4 bytes, 32788 is 2049 blocks and
    // 4 bytes, 70000 is exactly 4375 blocks.
    for (std::size_t n : {4096u, 4100u, 32768u + 20, 70000u}) lengths.push_back(n);
    for (Level level : supportedLevels()) {
        SCOPED_TRACE(SimdPath::name(level));
        const SimdPath::Scope scope(level);
        for (std::size_t n : lengths) {
            std::vector<uint8_t> key(32), message(n);
            for (auto& b : key) b = static_cast<uint8_t>(rng());
            for (auto& b : message) b = static_cast<uint8_t>(rng());
            const auto expected = oracle::poly1305(key, message);
            ASSERT_EQ(tagOf(key, message), expected) << "length " << n;
            ASSERT_EQ(oneShotTagOf(level, key, message), expected) << "one shot, length " << n;
        }
    }
}

TEST(Poly1305KernelTest, LargestLimbsStayExact) {
    // The largest clamped r and all-ones blocks push every limb and column sum to
    // its bound; the s halves choose whether the final addition carries.
    const struct {
        const char* name;
        uint8_t rByte, sByte, messageByte;
    } CASES[] = {{"AllOnes", 0xff, 0xff, 0xff}, {"OnesZeroS", 0xff, 0x00, 0xff}, {"ZeroMessage", 0xff, 0xff, 0x00},
                 {"SmallR", 0x01, 0xff, 0xff}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The first half of the 32-byte key is r and the second half is s, so the fill below
        // overwrites r alone.
        std::vector<uint8_t> key(32, c.sByte);
        std::fill(key.begin(), key.begin() + 16, c.rByte);
        for (std::size_t n : {16u, 16u * 5 + 3, 16u * 31 + 15, 16u * 63, 16u * 64 + 15, 16u * 2048, 16u * 4099 + 1}) {
            const std::vector<uint8_t> message(n, c.messageByte);
            const auto expected = oracle::poly1305(key, message);
            for (Level level : supportedLevels()) {
                SCOPED_TRACE(SimdPath::name(level));
                const SimdPath::Scope scope(level);
                EXPECT_EQ(tagOf(key, message), expected) << "length " << n;
                EXPECT_EQ(oneShotTagOf(level, key, message), expected) << "one shot, length " << n;
            }
        }
    }
}

// h (five limbs, partly reduced) as a number modulo 2^130 - 5.
using BnPtr = common::util::BignumPtr;
BnPtr bn() { return BnPtr(BN_new()); }

// Rebuilds the number by Horner's rule from the top limb down, 26 bits a step: h0 + 2^26 h1 + ...
// + 2^104 h4. Adding, not or-ing, lets a limb above 26 bits carry into the next one.
BnPtr valueOf(const Poly1305Kernel::Limbs& h, const BIGNUM* p, BN_CTX* ctx) {
    auto v = bn();
    for (int i = 4; i >= 0; --i) {
        BN_lshift(v.get(), v.get(), 26);
        BN_add_word(v.get(), h[static_cast<std::size_t>(i)]);
    }
    // The limbs can stand for a value of p or more, so equal residues compare equal only after
    // this reduction.
    BN_nnmod(v.get(), v.get(), p, ctx);
    return v;
}

TEST(Poly1305KernelTest, AbsorbEvaluatesThePolynomialModuloPAtEveryLevel) {
    // Straight through the kernel, against h = (h + m_i + 2^128) r mod p in
    // OpenSSL's big numbers, from a non-zero accumulator.
    const common::util::BnCtxPtr ctx(BN_CTX_new());
    auto p = bn();
    BN_set_bit(p.get(), 130);
    BN_sub_word(p.get(), 5);
    std::mt19937 rng(99);
    const auto next = [&rng] { return static_cast<uint32_t>(rng()); };
    // The masks are Poly1305's clamp cut into 26-bit limbs, so r is one that a real key could
    // give.
    const Poly1305Kernel::Limbs r = {next() & 0x3ffffff, next() & 0x3ffff03, next() & 0x3ffc0ff, next() & 0x3f03fff,
                                     next() & 0x00fffff};
    const Poly1305Kernel::Limbs start = {next() & 0x3ffffff, next() & 0x3ffffff, next() & 0x3ffffff,
                                         next() & 0x3ffffff, next() & 0x3ffffff};
    const auto rValue = valueOf(r, p.get(), ctx.get());
    std::vector<uint8_t> data(16 * 2100);
    for (auto& b : data) b = static_cast<uint8_t>(rng());

    std::vector<std::size_t> counts;
    for (std::size_t n = 0; n <= 140; ++n) counts.push_back(n);
    counts.push_back(1000);
    counts.push_back(2100);
    for (std::size_t blocks : counts) {
        auto expected = valueOf(start, p.get(), ctx.get());
        for (std::size_t i = 0; i < blocks; ++i) {
            std::vector<uint8_t> be(17, 0);
            be[0] = 1; // 2^128
            // Blocks are little-endian while BN_bin2bn reads big-endian: data byte 0 goes to
            // be[16] and byte 15 to be[1], under the 2^128 bit in be[0].
            for (int j = 0; j < 16; ++j) be[16 - j] = data[16 * i + static_cast<std::size_t>(j)];
            auto m = bn();
            BN_bin2bn(be.data(), 17, m.get());
            BN_add(expected.get(), expected.get(), m.get());
            BN_mod_mul(expected.get(), expected.get(), rValue.get(), p.get(), ctx.get());
        }
        for (Level level : supportedLevels()) {
            SCOPED_TRACE(SimdPath::name(level));
            // absorb updates h in place, so every level gets a fresh copy of start.
            Poly1305Kernel::Limbs h = start;
            Poly1305Kernel::absorb(level, h, r, data.data(), blocks);
            // Bounds on what absorb leaves: limb 1 may use 27 bits, the others 26. Or-ing three
            // limbs tests them together, since the bound is a power of two.
            ASSERT_LT(h[0], 1u << 26);
            ASSERT_LT(h[2] | h[3] | h[4], 1u << 26);
            ASSERT_LT(h[1], 1u << 27);
            ASSERT_EQ(BN_cmp(valueOf(h, p.get(), ctx.get()).get(), expected.get()), 0) << "blocks " << blocks;
        }
    }
}

} // namespace
} // namespace common::ssh::components::jce
