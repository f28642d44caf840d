/*
 * Compares the ChaCha20 kernels this machine supports with the oracle's output and with an RFC
 * 8439 block. A state is sixteen words built from key, 64-bit counter and 8-byte nonce.
 * xorKeyStream leaves the counter in it at the next unused block, so calls can follow one another,
 * while head reads two states and changes neither. Random data comes from generators with fixed
 * seeds, and a spare 0xa5 byte behind an output shows a write past its end.
 */
#include "common/ssh/components/jce/ChaCha20Kernel.hpp"

#include "common/util/SimdPath.hpp"
#include "ChaChaOracle.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using Level = SimdPath::Level;
using State = ChaCha20Kernel::State;

// Levels the processor lacks are left out, as running their instructions would stop the program.
std::vector<Level> supportedLevels() {
    std::vector<Level> out;
    for (Level l : {Level::PORTABLE, Level::SSE2, Level::AVX2, Level::AVX512})
        if (SimdPath::isSupported(l)) out.push_back(l);
    return out;
}

// Key and nonce are read as little-endian words without a size check, so they must hold 32 and 8
// bytes. The counter is split low word first: 0x100000002 gives s[12] = 2 and s[13] = 1. The top
// byte is widened to uint32_t before its shift so that it stays out of an int's sign bit.
State stateOf(std::span<const uint8_t> key, uint64_t counter, std::span<const uint8_t> nonce8) {
    State s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (std::size_t i = 0; i < 8; ++i)
        s[4 + i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | static_cast<uint32_t>(key[4 * i + 3]) << 24;
    s[12] = static_cast<uint32_t>(counter);
    s[13] = static_cast<uint32_t>(counter >> 32);
    for (std::size_t i = 0; i < 2; ++i)
        s[14 + i] = nonce8[4 * i] | nonce8[4 * i + 1] << 8 | nonce8[4 * i + 2] << 16 |
                    static_cast<uint32_t>(nonce8[4 * i + 3]) << 24;
    return s;
}

// Each byte takes one draw and keeps its low 8 bits, so an added or moved call changes all data
// drawn after it.
std::vector<uint8_t> randomBytes(std::mt19937& rng, std::size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

TEST(ChaCha20KernelTest, BlockFunctionMatchesRfc8439Section232) {
    // The nonce 00:00:00:09:00:00:00:4a:00:00:00:00 puts 0x09000000 into word 13,
    // which our SSH-form core calls the counter's high word.
    State s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
            0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const auto expected = oracle::fromHex(
        "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    std::vector<uint8_t> out(64);
    // block must leave s as it was, since the loop below copies it and expects the counter to go
    // from 1 to 2.
    ChaCha20Kernel::block(s, out.data());
    EXPECT_EQ(out, expected);
    for (Level level : supportedLevels()) {
        SCOPED_TRACE(SimdPath::name(level));
        State copy = s;
        std::vector<uint8_t> zeros(64, 0);
        ChaCha20Kernel::xorKeyStream(level, copy, zeros.data(), zeros.data(), zeros.size());
        EXPECT_EQ(zeros, expected);
        EXPECT_EQ(copy[12], 2u);
        EXPECT_EQ(copy[13], 0x09000000u);
    }
}

TEST(ChaCha20KernelTest, EveryLevelMatchesOpenSslForEveryLength) {
    // Lengths around each batch width (4, 8, 16 blocks) and its buffered tail,
    // in place and into a separate array, from a random counter.
    std::mt19937 rng(20240607);
    const auto key = randomBytes(rng, 32);
    const auto nonce = randomBytes(rng, 8);
    std::vector<std::size_t> lengths;
    // 2200 bytes go past two batches of 16 blocks (2048 bytes), so the widest batch also meets a
    // tail after full batches.
    for (std::size_t n = 0; n <= 2200; ++n) lengths.push_back(n);
    for (std::size_t n : {4095u, 4096u, 4097u, 32768u, 32769u, 70000u}) lengths.push_back(n);
    for (Level level : supportedLevels()) {
        SCOPED_TRACE(SimdPath::name(level));
        for (std::size_t n : lengths) {
            const uint64_t counter = rng() % 1000;
            const auto data = randomBytes(rng, n);
            const auto expected = oracle::chacha20(key, counter, nonce, data);
            State s = stateOf(key, counter, nonce);
            std::vector<uint8_t> out(n + 1, 0xa5);
            ChaCha20Kernel::xorKeyStream(level, s, out.data(), data.data(), n);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "length " << n;
            ASSERT_EQ(out[n], 0xa5) << "wrote past the end, length " << n;
            // A partly used block counts as a whole one: 65 bytes advance the counter by (65 + 63)
            // / 64 = 2, and 0 bytes leave it. Starting below 1000 keeps the high word out of this
            // test.
            ASSERT_EQ(s[12], static_cast<uint32_t>(counter + (n + 63) / 64)) << "length " << n;

            auto inPlace = data;
            State t = stateOf(key, counter, nonce);
            ChaCha20Kernel::xorKeyStream(level, t, inPlace.data(), inPlace.data(), n);
            ASSERT_EQ(inPlace, expected) << "in place, length " << n;
        }
    }
}

TEST(ChaCha20KernelTest, CounterCarriesIntoItsHighWordInEveryLane) {
    // 40 blocks from 2^32 - 20: the wrap falls inside a 16-, 8- and 4-block batch.
    std::mt19937 rng(7);
    const auto key = randomBytes(rng, 32);
    const auto nonce = randomBytes(rng, 8);
    const uint64_t counter = 0xffffffffull - 19;
    const std::vector<uint8_t> zeros(40 * 64, 0);
    const auto expected = oracle::chacha20(key, counter, nonce, zeros);
    for (Level level : supportedLevels()) {
        SCOPED_TRACE(SimdPath::name(level));
        State s = stateOf(key, counter, nonce);
        std::vector<uint8_t> out(zeros.size());
        ChaCha20Kernel::xorKeyStream(level, s, out.data(), zeros.data(), zeros.size());
        EXPECT_EQ(out, expected);
        // 2^32 - 20 plus 40 blocks is 2^32 + 20, so the low word ends at 20 and the high word at
        // 1. A kernel that added only to the low word would get the last 20 blocks wrong.
        EXPECT_EQ(s[12], 20u);
        EXPECT_EQ(s[13], 1u);
    }
}

TEST(ChaCha20KernelTest, HeadIsBlockZeroOfOneStreamThenTheOtherStreamAtEveryLevel) {
    // Two keys of one nonce, as a packet's length and payload have them; the
    // second counter also where its high word carries inside the batch.
    std::mt19937 rng(1701);
    const auto first = randomBytes(rng, 32);
    const auto second = randomBytes(rng, 32);
    const auto nonce = randomBytes(rng, 8);
    // 0xffffffff - 2 leaves three blocks before the low word wraps, so a head of more than four
    // blocks has to carry. In the last case the first stream sits at its highest low word, and its
    // single block must not disturb the second stream's counter.
    const struct {
        uint64_t firstCounter, secondCounter;
    } CASES[] = {{0, 0}, {5, 9}, {0, 0xffffffffull - 2}, {0xffffffffull, 0x1234567890ull}};
    for (Level level : supportedLevels()) {
        SCOPED_TRACE(SimdPath::name(level));
        const std::size_t blocks = ChaCha20Kernel::headBlocks(level);
        ASSERT_GE(blocks, 2u);
        ASSERT_LE(blocks, ChaCha20Kernel::MAX_HEAD_BLOCKS);
        for (const auto& c : CASES) {
            SCOPED_TRACE(c.secondCounter);
            auto expected = oracle::chacha20(first, c.firstCounter, nonce, std::vector<uint8_t>(64, 0));
            const auto rest = oracle::chacha20(second, c.secondCounter, nonce, std::vector<uint8_t>(64 * (blocks - 1), 0));
            expected.insert(expected.end(), rest.begin(), rest.end());
            const State a = stateOf(first, c.firstCounter, nonce), b = stateOf(second, c.secondCounter, nonce);
            State aCopy = a, bCopy = b;
            // Sized for the widest head plus one byte, so the guard at 64 * blocks is in range at
            // each level.
            std::vector<uint8_t> out(64 * ChaCha20Kernel::MAX_HEAD_BLOCKS + 1, 0xa5);
            ChaCha20Kernel::head(level, aCopy, bCopy, out.data());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
            EXPECT_EQ(out[64 * blocks], 0xa5) << "wrote past its blocks";
            EXPECT_EQ(aCopy, a);
            EXPECT_EQ(bCopy, b);
        }
    }
}

TEST(ChaCha20KernelTest, StreamSplitAtBlockBoundariesEqualsOneCall) {
    std::mt19937 rng(11);
    const auto key = randomBytes(rng, 32);
    const auto nonce = randomBytes(rng, 8);
    const auto data = randomBytes(rng, 5000);
    const auto expected = oracle::chacha20(key, 3, nonce, data);
    for (Level level : supportedLevels()) {
        SCOPED_TRACE(SimdPath::name(level));
        State s = stateOf(key, 3, nonce);
        std::vector<uint8_t> out(data.size());
        std::size_t at = 0;
        // Each piece is a multiple of 64, since a partly used block would lose the rest of its
        // stream. They add up to 3904 bytes, which leaves 1096 for the last call: 17 blocks and 8
        // bytes.
        for (std::size_t chunk : {64u, 1024u, 192u, 576u, 2048u}) {
            ChaCha20Kernel::xorKeyStream(level, s, out.data() + at, data.data() + at, chunk);
            at += chunk;
        }
        ChaCha20Kernel::xorKeyStream(level, s, out.data() + at, data.data() + at, data.size() - at);
        EXPECT_EQ(out, expected);
    }
}

} // namespace
} // namespace common::ssh::components::jce
