/*
 * Checks how ECUtils turns a curve name and the octets of a point into a SubjectPublicKeyInfo,
 * into an OpenSSL key, and back into octets. One P-256 key gives fixed expected bytes, while the
 * P-384 and P-521 points are generated on each run. Refusals are told apart by type: for decodeKey
 * an unknown curve name, an empty point and an unusable point each raise a different exception,
 * and fromByteArray answers a wrong length or form with an empty result.
 */
#include "common/ssh/components/jce/ECUtils.hpp"

#include "../../../util/HexSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/Errors.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using common::ssh::SshException;
using common::ssh::components::jce::ECUtils;
using common::ssh::components::jce::EcPointPtr;
using common::ssh::components::jce::EvpPkeyPtr;
using common::util::BigInteger;
using common::util::IllegalStateException;
using testsupport::fromHex;
using Bytes = std::vector<uint8_t>;

// The RFC 6979 (A.2.5) P-256 public key.
const Bytes P256_POINT = fromHex("04"
                                 "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                                 "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");

// Makes a new random key on each call, so a caller must keep the octets it wants to compare with.
// The group is an OpenSSL name, such as P-384.
Bytes generatedPoint(const char* group) {
    EvpPkeyPtr key(EVP_EC_gen(group));
    return ECUtils::publicOctets(key.get());
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ECUtilsTest, SubjectPublicKeyInfoIsWrittenByteForByte) {
    const auto p256 = ECUtils::createHeadForNamedCurve("nistp256", P256_POINT);
    // The header is 26 bytes: 0x59 is 89, made of the 21-byte algorithm identifier and the 68-byte
    // bit string, whose 0x42 is 66, the unused-bits byte plus the 65-byte point.
    EXPECT_EQ(p256, concat(fromHex("30 59 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07 03 42 00"),
                           P256_POINT));
    EXPECT_EQ(p256.size(), 91u);
    // A point that already carries the unused-bits byte is taken as it is.
    EXPECT_EQ(ECUtils::createHeadForNamedCurve("secp256r1", concat({0x00}, P256_POINT)), p256);

    const auto p384 = ECUtils::createHeadForNamedCurve("secp384r1", generatedPoint("P-384"));
    EXPECT_EQ(p384.size(), 120u);
    EXPECT_EQ(Bytes(p384.begin(), p384.begin() + 23),
              fromHex("30 76 30 10 06 07 2A 86 48 CE 3D 02 01 06 05 2B 81 04 00 22 03 62 00"));

    const auto point521 = generatedPoint("P-521");
    const auto p521 = ECUtils::createHeadForNamedCurve("nistp521", point521);
    // The outer length, 155, and the bit string's, 134, both pass 127, so DER writes them in the
    // long form with an 81 in front. The header is then 25 bytes, and 25 + 133 gives 158.
    EXPECT_EQ(p521, concat(fromHex("30 81 9B 30 10 06 07 2A 86 48 CE 3D 02 01 06 05 2B 81 04 00 23 03 81 86 00"),
                           point521));
    EXPECT_EQ(p521.size(), 158u);
}

TEST(ECUtilsTest, CurveNamesAreMatchedExactly) {
    const auto nist = ECUtils::decodeKey(P256_POINT, "nistp256");
    const auto sec = ECUtils::decodeKey(P256_POINT, "secp256r1");
    EXPECT_EQ(EVP_PKEY_eq(nist.get(), sec.get()), 1);
    EXPECT_EQ(ECUtils::curveNameOf(nist.get()), "secp256r1");
    EXPECT_EQ(ECUtils::publicOctets(nist.get()), P256_POINT);

    // prime256v1 and P-256 name the same curve elsewhere, yet they are refused like an unlisted
    // curve, so a caller has to map such names first.
    for (const char* name : {"prime256v1", "NISTP256", "P-256", "nistp224", ""}) {
        SCOPED_TRACE(name);
        try {
            ECUtils::decodeKey(P256_POINT, name);
            ADD_FAILURE() << "accepted";
        } catch (const IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported named curve ") + name);
        }
        EXPECT_THROW(ECUtils::createHeadForNamedCurve(name, P256_POINT), IllegalStateException);
    }
    EXPECT_THROW(ECUtils::decodeKey(Bytes{}, "nistp256"), std::out_of_range);
    EXPECT_THROW(ECUtils::createHeadForNamedCurve("nistp256", Bytes{}), std::out_of_range);
}

TEST(ECUtilsTest, BitStringContentsAndPointGiveTheSameKey) {
    const auto fromPoint = ECUtils::decodeKey(P256_POINT, "nistp256");
    const auto fromBitString = ECUtils::decodeKey(concat({0x00}, P256_POINT), "nistp256");
    EXPECT_EQ(EVP_PKEY_eq(fromPoint.get(), fromBitString.get()), 1);
}

TEST(ECUtilsTest, UnusablePointsAreRefused) {
    Bytes offCurve = P256_POINT;
    // For one X the curve holds just Y and p - Y. This Y ends in 99 and p - Y in 66, so the
    // changed ending 98 belongs to neither.
    offCurve.back() ^= 0x01;
    Bytes compressed(P256_POINT.begin(), P256_POINT.begin() + 33);
    // The prefix tells the parity of Y: 02 for even, 03 for odd. Y ends in 99, so this is 03, a
    // correct encoding of the same point that is refused for its form alone.
    compressed[0] = 0x02 + (P256_POINT.back() & 1);
    const struct {
        const char* name;
        Bytes point;
        const char* curve;
    } CASES[] = {
        {"OffTheCurve", offCurve, "nistp256"},
        {"Compressed", compressed, "nistp256"},
        {"Infinity", {0x00}, "nistp256"},
        {"InfinityAsBitString", {0x00, 0x00}, "nistp256"},
        {"OtherCurvesLength", P256_POINT, "nistp384"},
        {"Hybrid", concat({0x06}, Bytes(P256_POINT.begin() + 1, P256_POINT.end())), "nistp256"},
        {"Truncated", Bytes(P256_POINT.begin(), P256_POINT.end() - 1), "nistp256"},
        {"CoordinatesOfZero", concat({0x04}, Bytes(64, 0)), "nistp256"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ECUtils::decodeKey(c.point, c.curve), SshException);
    }
    // The structure alone is no key either.
    auto spki = ECUtils::createHeadForNamedCurve("nistp256", offCurve);
    EXPECT_THROW(ECUtils::convertKey(spki), SshException);
    spki = ECUtils::createHeadForNamedCurve("nistp256", P256_POINT);
    EXPECT_THROW(ECUtils::convertKey(Bytes(spki.begin(), spki.end() - 1)), SshException);
    spki.push_back(0x00);
    // One byte after a complete structure, 92 instead of 91, is refused too, so trailing data is
    // not ignored.
    EXPECT_THROW(ECUtils::convertKey(spki), SshException);
}

TEST(ECUtilsTest, PointOctetsRoundTrip) {
    for (const char* name : {"secp256r1", "secp384r1", "secp521r1"}) {
        SCOPED_TRACE(name);
        const auto curve = ECUtils::curveOf(name);
        const std::size_t n = ECUtils::coordinateLength(curve.get());
        const Bytes octets = generatedPoint(ECUtils::groupNameOf(name).c_str());
        // n is 32, 48 and 66 for the three curves, giving 65, 97 and 133 octets: the 04 prefix,
        // then X and Y.
        ASSERT_EQ(octets.size(), 2 * n + 1);
        const EcPointPtr point = ECUtils::fromByteArray(octets, curve.get());
        ASSERT_TRUE(point);
        EXPECT_EQ(ECUtils::toByteArray(point.get(), curve.get()), octets);
        // Not this curve's length, or not the uncompressed form: none.
        EXPECT_FALSE(ECUtils::fromByteArray(P256_POINT, ECUtils::curveOf("secp384r1").get()));
        EXPECT_FALSE(ECUtils::fromByteArray(Bytes(octets.begin(), octets.begin() + n + 1), curve.get()));
        EXPECT_FALSE(ECUtils::fromByteArray(Bytes{0x00}, curve.get()));
    }
    EXPECT_EQ(ECUtils::coordinateLength(ECUtils::curveOf("secp521r1").get()), 66u);
    Bytes offCurve = P256_POINT;
    offCurve.back() ^= 0x01;
    // Length and form are right here, so the result is an exception and not the empty value the
    // wrong shapes above give.
    EXPECT_THROW(ECUtils::fromByteArray(offCurve, ECUtils::curveOf("secp256r1").get()), SshException);
}

TEST(ECUtilsTest, CoordinatesArePaddedWithoutASignByte) {
    const auto curve = ECUtils::curveOf("secp256r1");
    // The first small X that lies on P-256.
    EcPointPtr point(EC_POINT_new(curve.get()));
    // Roughly half of the X values have no Y on the curve. OpenSSL then refuses to decompress, and
    // the loop tries the next one.
    int x = 1;
    for (; x < 64; ++x) {
        const BigInteger bx(x);
        if (EC_POINT_set_compressed_coordinates(curve.get(), point.get(), bx.get(), 0, nullptr) == 1) break;
    }
    ASSERT_LT(x, 64);
    const auto octets = ECUtils::toByteArray(point.get(), curve.get());
    ASSERT_TRUE(octets);
    ASSERT_EQ(octets->size(), 65u);
    // X is below 64 and fits one byte, so 31 zero bytes have to fill the rest of its 32.
    EXPECT_EQ(Bytes(octets->begin(), octets->begin() + 33), concat(concat({0x04}, Bytes(31, 0)), {uint8_t(x)}));

    // A coordinate with its top bit set keeps 32 bytes.
    const auto generator = ECUtils::toByteArray(EC_GROUP_get0_generator(curve.get()), curve.get());
    ASSERT_TRUE(generator);
    EXPECT_EQ(generator->size(), 65u);
    EXPECT_EQ((*generator)[1], 0x6B); // the generator's X starts 6B 17 D1 F2
    EXPECT_FALSE(ECUtils::toByteArray(nullptr, curve.get()));
    EcPointPtr infinity(EC_POINT_new(curve.get()));
    EC_POINT_set_to_infinity(curve.get(), infinity.get());
    EXPECT_FALSE(ECUtils::toByteArray(infinity.get(), curve.get()));
}

TEST(ECUtilsTest, PrivateScalarWithALeadingZeroGivesTheSameKey) {
    // The first byte, C9, has its top bit set, so a signed big-integer encoding puts a 00 in front
    // and makes it 33 bytes long. Both forms must decode to one scalar.
    const Bytes scalar = fromHex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    const auto publicKey = ECUtils::decodeKey(P256_POINT, "nistp256");
    const auto plain = ECUtils::decodePrivateKey(scalar, publicKey.get());
    const auto padded = ECUtils::decodePrivateKey(concat({0x00}, scalar), publicKey.get());
    EXPECT_EQ(EVP_PKEY_eq(plain.get(), padded.get()), 1);
    // EVP_PKEY_eq compares the public halves, so the scalar itself is read back as well. A null d
    // makes OpenSSL allocate the number, which is then handed to BigInteger.
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(padded.get(), "priv", &d), 1);
    const BigInteger bd = BigInteger::adopt(d);
    EXPECT_EQ(bd, BigInteger::fromUnsigned(scalar));
    EXPECT_EQ(ECUtils::curveNameOf(plain.get()), "secp256r1");
}

} // namespace
