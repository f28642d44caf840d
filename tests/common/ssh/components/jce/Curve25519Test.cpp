/*
 * Checks X25519 scalar multiplication against the RFC 7748 results, against OpenSSL over
 * pseudo-random keys, and on edge-case peers and array lengths. curve is given a scalar that is
 * already clamped, so wherever a result is expected the scalar comes either from the clamping
 * helper or from keygen, which clamps the private value in place. OpenSSL does its own clamping
 * and therefore gets the raw private value. Output arrays are sized by the caller before each
 * call, and the refusal cases fill them with a marker to show that nothing was written.
 */
#include "common/ssh/components/jce/Curve25519.hpp"

#include "common/util/HexSupport.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace common::ssh::components::jce {
namespace {

using testsupport::fromHex;
using testsupport::toHex;
using Bytes = std::vector<uint8_t>;

// The parameter is a copy because clamp changes its argument in place; the caller's scalar stays
// as it was.
Bytes clamped(Bytes scalar) {
    Curve25519::clamp(scalar);
    return scalar;
}

// X25519 as RFC 7748 defines it: the scalar is clamped first.
Bytes x25519(const Bytes& scalar, const Bytes& u) {
    // curve writes into the caller's array and does not size it, so the 32 bytes must exist before
    // the call.
    Bytes out(32);
    Curve25519::curve(out, clamped(scalar), u);
    return out;
}

TEST(Curve25519Test, MeetsRfc7748Vectors) {
    const struct {
        const char* name;
        const char* scalar;
        const char* u;
        const char* result;
    } VECTORS[] = {
        {"Section5.2First", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // Its u has bit 255 set, which X25519 ignores.
        {"Section5.2Second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.name);
        // The expected text goes through fromHex and toHex too, so both sides share one hex format
        // and a mismatch prints readably.
        EXPECT_EQ(toHex(x25519(fromHex(v.scalar), fromHex(v.u))), toHex(fromHex(v.result)));
    }
}

TEST(Curve25519Test, MeetsRfc7748IteratedVectors) {
    // k = X25519(k, u), u = the old k, from k = u = 9; the million-step row is left out for time.
    Bytes k(32), u(32);
    // Values are little-endian, so the number 9 is a 9 in byte 0 followed by 31 zero bytes.
    k[0] = u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        // The result is computed before either input changes: u then takes the old k, and k takes
        // the result. Assigning k first would lose the value the next round needs as u.
        Bytes next = x25519(k, u);
        u = std::move(k);
        k = std::move(next);
        if (i == 1) {
            EXPECT_EQ(toHex(k), toHex(fromHex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079")));
        }
    }
    // Each round feeds on the one before, so a single wrong result anywhere in the 1000 rounds
    // would carry through to this value.
    EXPECT_EQ(toHex(k), toHex(fromHex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51")));
}

TEST(Curve25519Test, DiffieHellmanExampleOfRfc7748) {
    const Bytes alicePrivate = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bobPrivate = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const Bytes shared = fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // alice and bob are copies because keygen overwrites the private value with its clamped form;
    // the originals are needed for the comparison below.
    Bytes alice = alicePrivate, bob = bobPrivate, alicePublic(32), bobPublic(32);
    Curve25519::keygen(alicePublic, alice);
    Curve25519::keygen(bobPublic, bob);
    EXPECT_EQ(toHex(alicePublic), toHex(fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
    EXPECT_EQ(toHex(bobPublic), toHex(fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")));
    // keygen leaves the caller the clamped value, which curve expects.
    EXPECT_EQ(alice, clamped(alicePrivate));
    // Clamping has to show here: the first byte 0x77 loses its low three bits and becomes 0x70,
    // and the last byte 0x2a gains bit 6 and becomes 0x6a.
    EXPECT_NE(alice, alicePrivate);

    Bytes aliceShared(32), bobShared(32);
    // Each side combines its own clamped private value with the other's public one, and both must
    // reach the same secret.
    Curve25519::curve(aliceShared, alice, bobPublic);
    Curve25519::curve(bobShared, bob, alicePublic);
    EXPECT_EQ(toHex(aliceShared), toHex(shared));
    EXPECT_EQ(toHex(bobShared), toHex(shared));
}

using common::util::EvpPkeyCtxPtr;
using common::util::EvpPkeyPtr;

// Computes the shared secret with OpenSSL, which clamps the private value itself. Any failure
// throws, so a broken setup cannot pass for a result. OpenSSL's X25519 derivation fails when the
// secret is all zero, so this helper cannot serve for small-order peers.
Bytes opensslDerive(const Bytes& privateValue, const Bytes& peer) {
    EvpPkeyPtr mine(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateValue.data(), privateValue.size()));
    EvpPkeyPtr theirs(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    if (!mine || !theirs) throw std::runtime_error("EVP_PKEY_new_raw_*_key");
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    Bytes out(32);
    // length is in and out: it gives the room available on the way in and the bytes written on
    // return, hence the check against 32.
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != 32)
        throw std::runtime_error("EVP_PKEY_derive");
    return out;
}

// Lets OpenSSL work out the public value from the raw, unclamped private value, as the reference
// for keygen.
Bytes opensslPublic(const Bytes& privateValue) {
    EvpPkeyPtr key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateValue.data(), privateValue.size()));
    Bytes out(32);
    std::size_t length = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1) throw std::runtime_error("public");
    return out;
}

TEST(Curve25519Test, AgreesWithOpenSslOverRandomKeys) {
    // The fixed seed gives the same 200 key pairs on every run, so a failing round number can be
    // reproduced.
    std::mt19937_64 rng(0x25519);
    const auto randomBytes = [&rng] {
        Bytes b(32);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const Bytes privateValue = randomBytes();
        const Bytes peer = randomBytes(); // any 32 bytes: half have bit 255 set, some are above p
        // keygen clamps mine in place, while privateValue stays raw for OpenSSL.
        Bytes mine = privateValue, publicValue(32);
        Curve25519::keygen(publicValue, mine);
        ASSERT_EQ(toHex(publicValue), toHex(opensslPublic(privateValue)));

        Bytes shared(32);
        Curve25519::curve(shared, mine, peer);
        ASSERT_EQ(toHex(shared), toHex(opensslDerive(privateValue, peer)));
        // A result reduced modulo p = 2^255 - 19 fits in 255 bits, so the top bit of the last byte
        // must be clear.
        EXPECT_EQ(shared[31] & 0x80, 0);
    }
}

TEST(Curve25519Test, PeerValuesAreReducedNotRefused) {
    // Clamping clears the low three bits, which makes the scalar a multiple of 8. Multiplying a
    // point whose order divides 8 by it gives the neutral element, encoded as zero.
    const Bytes scalar = clamped(fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
    Bytes nine(32);
    nine[0] = 9;
    Bytes fromNine(32);
    Curve25519::curve(fromNine, scalar, nine);
    Bytes fromBase(32);
    // core takes no peer value; it must agree with curve on the base point u = 9.
    Curve25519::core(fromBase, scalar);
    EXPECT_EQ(fromNine, fromBase);

    const Bytes zeros(32, 0);
    // In little-endian form p is ed ff .. ff 7f. PPlusNine starts with f6, which is ed + 9, and so
    // must act like 9; P itself must act like 0. Bit 255 is the 80 in the last byte and is
    // dropped.
    const struct {
        const char* name;
        const char* peer;
        // A reference to one of the locals zeros or fromNine, which must outlive the table.
        const Bytes& expected;
    } CASES[] = {
        // Small-order and non-canonical zero values give the all-zero secret; refusing it is the
        // key exchange's job.
        {"Zero", "0000000000000000000000000000000000000000000000000000000000000000", zeros},
        {"P", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", zeros},
        {"ZeroWithBit255", "0000000000000000000000000000000000000000000000000000000000000080", zeros},
        {"One", "0100000000000000000000000000000000000000000000000000000000000000", zeros},
        {"PMinusOne", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", zeros},
        {"PPlusOne", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", zeros},
        {"OrderEightFirst", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", zeros},
        {"OrderEightSecond", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157", zeros},
        {"PPlusNine", "f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", fromNine},
        {"NineWithBit255", "0900000000000000000000000000000000000000000000000000000000000080", fromNine},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The 0xAA filling makes an all-zero result proof that curve wrote it, which a zeroed
        // array would not show.
        Bytes out(32, 0xAA);
        Curve25519::curve(out, scalar, fromHex(c.peer));
        EXPECT_EQ(toHex(out), toHex(c.expected));
    }
}

TEST(Curve25519Test, IgnoresBytesAfterTheThirtySecondAndAllowsAliasing) {
    const Bytes scalar = clamped(fromHex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"));
    Bytes peer = fromHex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493");
    Bytes expected(32);
    Curve25519::curve(expected, scalar, peer);

    Bytes longPeer = peer;
    // The peer is now 35 bytes long, and only the first 32 may affect the result.
    longPeer.insert(longPeer.end(), {1, 2, 3});
    Bytes out(32);
    Curve25519::curve(out, scalar, longPeer);
    EXPECT_EQ(out, expected);

    // This overwrites peer, so it comes after longPeer was copied from it. curve must be done
    // reading the peer before it writes the output.
    Curve25519::curve(peer, scalar, peer); // output over the input
    EXPECT_EQ(peer, expected);
}

TEST(Curve25519Test, RefusesShortArraysBeforeWriting) {
    // Clamping would turn the first byte 0x41 into 0x40, so an unchanged array shows that clamping
    // never began.
    const Bytes good(32, 0x41);
    const Bytes shortBytes(31, 0x41);
    {
        SCOPED_TRACE("ShortPrivate");
        Bytes privateValue = shortBytes, publicValue(32, 0xAA);
        EXPECT_THROW(Curve25519::keygen(publicValue, privateValue), std::out_of_range);
        EXPECT_EQ(privateValue, shortBytes); // not clamped
        EXPECT_EQ(publicValue, Bytes(32, 0xAA));
        Bytes shared(32, 0xAA);
        EXPECT_THROW(Curve25519::curve(shared, shortBytes, good), std::out_of_range);
        EXPECT_EQ(shared, Bytes(32, 0xAA));
        EXPECT_THROW(Curve25519::clamp(privateValue), std::out_of_range);
        EXPECT_EQ(privateValue, shortBytes);
    }
    {
        SCOPED_TRACE("ShortPeer");
        Bytes shared(32, 0xAA);
        // Here the scalar and output are long enough, so the peer's length alone causes the
        // refusal.
        EXPECT_THROW(Curve25519::curve(shared, good, shortBytes), std::out_of_range);
        EXPECT_EQ(shared, Bytes(32, 0xAA));
    }
    {
        SCOPED_TRACE("ShortOutput");
        Bytes privateValue = good, publicValue(31, 0xAA);
        EXPECT_THROW(Curve25519::keygen(publicValue, privateValue), std::out_of_range);
        // The private value has a valid length here, so it stays unclamped only if keygen checks
        // the output's length before it clamps.
        EXPECT_EQ(privateValue, good);
        EXPECT_EQ(publicValue, Bytes(31, 0xAA));
        EXPECT_THROW(Curve25519::curve(publicValue, good, good), std::out_of_range);
        EXPECT_EQ(publicValue, Bytes(31, 0xAA));
    }
}

} // namespace
} // namespace common::ssh::components::jce
