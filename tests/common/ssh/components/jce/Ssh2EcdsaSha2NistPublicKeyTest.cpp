/*
 * Tests the ECDSA key classes on three NIST curves, against ssh-keygen where it is installed,
 * published signature vectors and key pairs generated on the spot. Several tests run over the
 * curve table, building SSH blobs with the small writers at the top and loading them into empty
 * keys through init. Public keys travel as name, curve id and point; signatures as two mpints, r
 * and s, alone or wrapped with the algorithm name. Refusals are checked as closely as successes,
 * down to exception reason, message, log line and the state the key is left in.
 */
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.hpp"

#include "../../../util/CommandSupport.hpp"
#include "../../../util/HexSupport.hpp"
#include "SshKeygenSupport.hpp"
#include "SshSigSupport.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/jce/ECUtils.hpp"
#include "common/ssh/components/jce/JCEComponentManager.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPrivateKey.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using common::ssh::SshException;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;
using common::ssh::components::jce::ECUtils;
using common::ssh::components::jce::EvpPkeyPtr;
using common::ssh::components::jce::JCEComponentManager;
using common::ssh::components::jce::Ssh2EcdsaSha2Nist256PublicKey;
using common::ssh::components::jce::Ssh2EcdsaSha2Nist384PublicKey;
using common::ssh::components::jce::Ssh2EcdsaSha2Nist521PublicKey;
using common::ssh::components::jce::Ssh2EcdsaSha2NistPrivateKey;
using common::ssh::components::jce::Ssh2EcdsaSha2NistPublicKey;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using testsupport::fromHex;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The names one curve goes by: sshName is the algorithm, curveId the short form inside a key blob,
// curveName the form getCurveName returns. pointLength is the uncompressed point, 1 + 2 *
// ceil(bits / 8): 65 for 256 bits, and 133 for 521 bits, which take 66 bytes a coordinate.
struct CurveCase {
    int bits;
    const char* sshName;
    const char* curveId;
    const char* curveName;
    std::size_t pointLength;
};

const CurveCase CURVES[] = {
    {256, "ecdsa-sha2-nistp256", "nistp256", "secp256r1", 65},
    {384, "ecdsa-sha2-nistp384", "nistp384", "secp384r1", 97},
    {521, "ecdsa-sha2-nistp521", "nistp521", "secp521r1", 133},
};

// Goes through the factories, which give a key with no point until init is called. A size other
// than 256 or 384 falls through to the 521-bit type, so pass only sizes from CURVES.
std::unique_ptr<SshPublicKey> emptyKeyFor(int bits) {
    if (bits == 256) return Ssh2EcdsaSha2Nist256PublicKey::Ssh2EcdsaSha2Nist256PublicKeyFactory().create();
    if (bits == 384) return Ssh2EcdsaSha2Nist384PublicKey::Ssh2EcdsaSha2Nist384PublicKeyFactory().create();
    return Ssh2EcdsaSha2Nist521PublicKey::Ssh2EcdsaSha2Nist521PublicKeyFactory().create();
}

// Name and curve id are separate so that a test can make them contradict each other.
Bytes keyBlob(const std::string& name, const std::string& curveId, const Bytes& point) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeString(curveId);
    writer.writeBinaryString(point);
    return writer.toByteArray();
}

Bytes signatureBlob(const std::string& name, const Bytes& raw) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeBinaryString(raw);
    return writer.toByteArray();
}

// Two mpints, not the fixed-width halves DSA uses: the lengths vary with the values, since an
// mpint drops leading zeros and gains a 00 before a set top bit.
Bytes rawSignature(const BigInteger& r, const BigInteger& s) {
    ByteArrayWriter writer;
    writer.writeBigInteger(r);
    writer.writeBigInteger(s);
    return writer.toByteArray();
}

const JCEComponentManager& manager() {
    static const JCEComponentManager instance;
    return instance;
}

// The private key of an ssh-keygen ECDSA file: string curve, string Q, mpint d.
std::shared_ptr<Ssh2EcdsaSha2NistPrivateKey> privateKeyOf(const testsupport::KeygenKey& key) {
    ByteArrayReader reader(key.privateSection);
    const std::string curveId = reader.readString();
    const Bytes point = reader.readBinaryString();
    // The reads must follow the order of the fields. The scalar comes as a signed mpint, which
    // toUnsigned turns into the plain magnitude bytes handed to decodePrivateKey.
    const Bytes scalar = reader.readBigInteger().toUnsigned();
    const auto publicKey = ECUtils::decodeKey(point, curveId);
    return std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(ECUtils::decodePrivateKey(scalar, publicKey.get()), curveId);
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, BlobsFingerprintsAndSignaturesMatchSshKeygen) {
    if (!testsupport::haveCommand("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    testsupport::ScratchDirectory dir;
    const Bytes message = bytesOf("a message for SSHSIG\n");
    for (const auto& c : CURVES) {
        SCOPED_TRACE(c.sshName);
        const auto made = testsupport::keygenMake(dir, std::string("k") + c.curveId, "ecdsa", c.bits);
        ASSERT_TRUE(made);
        ASSERT_EQ(made->type, c.sshName);
        // Three length-prefixed strings: 19 characters of name, 8 of curve id and the point, so
        // 104 bytes for nistp256, 136 for nistp384 and 172 for nistp521.
        EXPECT_EQ(made->publicBlob.size(), 4 + 19 + 4 + 8 + 4 + c.pointLength);

        // The blob decodes through the table and encodes back byte for byte.
        const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(made->publicBlob);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->getAlgorithm(), c.sshName);
        EXPECT_EQ(key->getEncoded(), made->publicBlob);
        EXPECT_EQ(key->getFingerprint(), made->fingerprint);
        const auto derived = testsupport::keygenDerivePublic(made->file);
        ASSERT_TRUE(derived);
        EXPECT_EQ(*derived, key->getEncoded());

        // ssh-keygen signs, we verify; a changed message does not verify.
        const auto theirs = testsupport::sshKeygenSigns(dir, made->file, "file", message);
        ASSERT_TRUE(theirs);
        // ssh-keygen signs a structure around a hash of the message and not the message, so that
        // structure is rebuilt with the hash name taken from its signature.
        const auto signed_ = testsupport::sshsigSignedData("file", theirs->hashAlgorithm, message);
        EXPECT_TRUE(key->verifySignature(theirs->signature, signed_));
        EXPECT_FALSE(key->verifySignature(theirs->signature,
                                          testsupport::sshsigSignedData("file", theirs->hashAlgorithm, bytesOf("x"))));

        // We sign with the file's private key, ssh-keygen verifies.
        const SshKeyPair pair(privateKeyOf(*made), std::shared_ptr<SshPublicKey>(emptyKeyFor(c.bits)));
        // The pair's public key starts empty, and an empty key cannot be encoded, so it is loaded
        // before the signing.
        pair.getPublicKey()->init(made->publicBlob, 0, made->publicBlob.size());
        const auto ours = testsupport::sshsigSign(pair, c.sshName, "file", message);
        EXPECT_TRUE(testsupport::sshKeygenChecks(dir, ours, "file", message));
        EXPECT_FALSE(testsupport::sshKeygenChecks(dir, ours, "file", bytesOf("another message")));
    }
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, GeneratedPairsAreReadBySshKeygen) {
    if (!testsupport::haveCommand("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    testsupport::ScratchDirectory dir;
    const Bytes message = bytesOf("signed by a generated key");
    for (const auto& c : CURVES) {
        SCOPED_TRACE(c.sshName);
        const SshKeyPair pair = manager().generateEcdsaKeyPair(c.bits);
        const auto& publicKey = *pair.getPublicKey();
        EXPECT_EQ(publicKey.getAlgorithm(), c.sshName);
        const auto file = dir / (std::string(c.curveId) + ".pub");
        testsupport::writeFile(file, std::string(c.sshName) + " " +
                                         common::util::Base64::encodeBytes(publicKey.getEncoded(), true) + "\n");
        EXPECT_EQ(testsupport::keygenFingerprint(file.string()), publicKey.getFingerprint());
        EXPECT_TRUE(testsupport::sshKeygenChecks(dir, testsupport::sshsigSign(pair, c.sshName, "git", message), "git",
                                                 message));
    }
}


// RFC 6979 A.2.5 to A.2.7: the keys and the signatures of "sample" and "test".
struct Rfc6979Case {
    // x is the private scalar, ux and uy are the point's coordinates, r and s the published
    // signature; the values are hex.
    int bits;
    const char* x;
    const char* ux;
    const char* uy;
    const char* message;
    const char* r;
    const char* s;
};

// Coordinates are written at full width with their leading zeros, 66 bytes for P-521, because
// pointOf joins them without padding.
const char* const P256_X = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const char* const P256_UX = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
const char* const P256_UY = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
const char* const P384_X =
    "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5";
const char* const P384_UX =
    "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13";
const char* const P384_UY =
    "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720";
const char* const P521_X = "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1"
                           "466F6D8FBEC67DB89EC0C08B0E996B83538";
const char* const P521_UX = "01894550D0785932E00EAA23B694F213F8C3121F86DC97A04E5A7167DB4E5BCD371123D46E45DB6B5D5370A7F20FB6"
                            "33155D38FFA16D2BD761DCAC474B9A2F5023A4";
const char* const P521_UY = "00493101C962CD4D2FDDF782285E64584139C2F91B47F87FF82354D6630F746A28A0DB25741B5B34A828008B22ACC2"
                            "3F924FAAFBD4D33F81EA66956DFEAA2BFDFCF5";

// Other tests use this table by position: entry 0 must remain a P-256 key whose r and s both have
// the top bit set, and entry 2 a P-384 key. The values cover several mpint shapes: in the P-256
// vector for "test", r starts with F1 and needs a 00 in front, while s starts with 01 and does
// not.
const Rfc6979Case RFC6979[] = {
    {256, P256_X, P256_UX, P256_UY, "sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {256, P256_X, P256_UX, P256_UY, "test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    {384, P384_X, P384_UX, P384_UY, "sample",
     "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
     "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {521, P521_X, P521_UX, P521_UY, "sample",
     "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E8455CC91F"
     "9B15BF05EC36E377FA",
     "00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1DCCC43"
     "997F1EE0E44DA4A67A"},
};

Bytes pointOf(const Rfc6979Case& c) {
    // 04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes for P-256.
    Bytes point{0x04};
    for (const char* coordinate : {c.ux, c.uy}) {
        const Bytes bytes = fromHex(coordinate);
        point.insert(point.end(), bytes.begin(), bytes.end());
    }
    return point;
}

const CurveCase& curveCase(int bits) {
    for (const auto& c : CURVES)
        if (c.bits == bits) return c;
    // Unlike in emptyKeyFor, a size outside the table is an error here.
    throw std::invalid_argument("no such curve");
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, VerifiesTheDeterministicSignatureVectors) {
    for (const auto& c : RFC6979) {
        SCOPED_TRACE(std::to_string(c.bits) + " " + c.message);
        const auto& curve = curveCase(c.bits);
        const Bytes blob = keyBlob(curve.sshName, curve.curveId, pointOf(c));
        const auto key = emptyKeyFor(c.bits);
        key->init(blob, 0, blob.size());
        // Going through BigInteger strips padding from the hex: the P-521 r is written 00C3...,
        // shrinks to 65 bytes and gets a 00 back as an mpint because C3 has its top bit set.
        const Bytes raw = rawSignature(BigInteger::fromHex(c.r), BigInteger::fromHex(c.s));
        const Bytes message = bytesOf(c.message);
        EXPECT_TRUE(key->verifySignature(raw, message));
        EXPECT_TRUE(key->verifySignature(signatureBlob(curve.sshName, raw), message));
        EXPECT_FALSE(key->verifySignature(raw, bytesOf("other")));
        // Another s does not verify.
        EXPECT_FALSE(key->verifySignature(rawSignature(BigInteger::fromHex(c.r), BigInteger::fromHex(c.r)), message));

        // The key's scalar signs what the public key verifies.
        const auto publicKey = ECUtils::decodeKey(pointOf(c), curve.curveId);
        const Ssh2EcdsaSha2NistPrivateKey privateKey(ECUtils::decodePrivateKey(fromHex(c.x), publicKey.get()),
                                                     curve.curveName);
        // Checked by verifying, not by comparing with the vector's r and s, so the test holds
        // whether or not sign picks a fresh nonce.
        EXPECT_TRUE(key->verifySignature(privateKey.sign(message, "ignored"), message));
    }
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, NamesPrioritiesAndBlobLayout) {
    for (const auto& c : CURVES) {
        SCOPED_TRACE(c.sshName);
        const auto key = emptyKeyFor(c.bits);
        EXPECT_EQ(key->getAlgorithm(), c.sshName);
        EXPECT_EQ(key->getSigningAlgorithm(), c.sshName);
        EXPECT_EQ(key->getPriority(), 2500);
        EXPECT_EQ(key->getSecurityLevel(), common::ssh::SecurityLevel::STRONG);
        EXPECT_EQ(key->test(), "default");
        try {
            // No blob can exist before a point is loaded, so the call must throw and not return a
            // partial encoding.
            key->getEncoded();
            ADD_FAILURE() << "an empty key encoded";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to encode public key");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        }
        const SshKeyPair pair = manager().generateEcdsaKeyPair(c.bits);
        const Bytes blob = pair.getPublicKey()->getEncoded();
        ByteArrayReader reader(blob);
        EXPECT_EQ(reader.readString(), c.sshName);
        EXPECT_EQ(reader.readString(), c.curveId);
        EXPECT_EQ(reader.readBinaryString().size(), c.pointLength);
        EXPECT_EQ(reader.available(), 0u);
        // The same object that just failed to encode is now loaded, and it must equal the
        // generated key in value and hash.
        key->init(blob, 0, blob.size());
        EXPECT_TRUE(key->equals(*pair.getPublicKey()));
        EXPECT_EQ(key->hashCode(), pair.getPublicKey()->hashCode());
    }
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, BlobsOfAnotherTypeOrCurveOrPointAreRefused) {
    const Bytes p256 = pointOf(RFC6979[0]);
    const Bytes p384 = pointOf(RFC6979[2]);
    Bytes offCurve = p256;
    // Changing one bit of y leaves x and the length right, so only a check against the curve
    // equation can catch it.
    offCurve.back() ^= 0x01;
    // A correct compressed form: the 33 bytes are the prefix and x, and 03 stands for an odd y, as
    // here where y ends in 99. It is refused for its form, not its value.
    Bytes compressed(p256.begin(), p256.begin() + 33);
    compressed[0] = 0x03;
    const Bytes good = keyBlob("ecdsa-sha2-nistp256", "nistp256", p256);
    // Cuts are counted on the good blob: 23 bytes is 4 + 19, the name alone, and 30 bytes adds the
    // next length and 3 of the 8 curve id characters. HugeLength opens with a length of ffffffff
    // and has one byte behind it.
    const struct {
        const char* name;
        Bytes blob;
    } CASES[] = {
        {"WrongCurveId", keyBlob("ecdsa-sha2-nistp256", "nistp384", p256)},
        {"WrongName", keyBlob("ecdsa-sha2-nistp384", "nistp256", p256)},
        {"OtherAlgorithm", keyBlob("ssh-ed25519", "nistp256", p256)},
        {"OtherCurvesPoint", keyBlob("ecdsa-sha2-nistp256", "nistp256", p384)},
        {"OffTheCurve", keyBlob("ecdsa-sha2-nistp256", "nistp256", offCurve)},
        {"Compressed", keyBlob("ecdsa-sha2-nistp256", "nistp256", compressed)},
        {"Infinity", keyBlob("ecdsa-sha2-nistp256", "nistp256", Bytes{0x00})},
        {"EmptyPoint", keyBlob("ecdsa-sha2-nistp256", "nistp256", Bytes{})},
        {"TruncatedPoint", Bytes(good.begin(), good.end() - 1)},
        {"TruncatedCurveId", Bytes(good.begin(), good.begin() + 30)},
        {"NameOnly", Bytes(good.begin(), good.begin() + 23)},
        {"Empty", Bytes{}},
        {"HugeLength", fromHex("ffffffff00")},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // A new key and a new log capture for each case, so that the single error line counted
        // below belongs to this blob.
        Ssh2EcdsaSha2Nist256PublicKey key;
        testsupport::LogCapture log;
        try {
            key.init(c.blob, 0, c.blob.size());
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to decode public key blob");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        }
        const auto errors = log.lines(common::logger::LogLevel::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        // rfind from position 0 tests for a prefix, which leaves the log line free to add details
        // after the message.
        EXPECT_EQ(errors[0].rfind("Failed to decode public key blob", 0), 0u);
        // The failed key stays empty.
        EXPECT_TRUE(key.equals(Ssh2EcdsaSha2Nist521PublicKey()));
    }
    // The length given bounds the read.
    Ssh2EcdsaSha2Nist256PublicKey key;
    // A failed init does not spoil the object: the next call loads the same key.
    EXPECT_THROW(key.init(good, 0, good.size() - 1), SshException);
    key.init(good, 0, good.size());
    EXPECT_EQ(key.getEncoded(), good);
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, SignatureFormsAndRefusals) {
    const auto& c = RFC6979[0];
    const Bytes blob = keyBlob("ecdsa-sha2-nistp256", "nistp256", pointOf(c));
    Ssh2EcdsaSha2Nist256PublicKey key;
    key.init(blob, 0, blob.size());
    const BigInteger r = BigInteger::fromHex(c.r);
    const BigInteger s = BigInteger::fromHex(c.s);
    const Bytes raw = rawSignature(r, s);
    const Bytes message = bytesOf(c.message);
    const Bytes asBlob = signatureBlob("ecdsa-sha2-nistp256", raw);
    // Both values have their top bit set: each mpint carries a 00 before 32 bytes.
    EXPECT_EQ(raw.size(), 2 * (4 + 33u));
    Bytes trailing = raw;
    trailing.push_back(0x01);
    EXPECT_TRUE(key.verifySignature(trailing, message)); // bytes after s are not read

    // OnlyR keeps 37 bytes, 4 of length and 33 of r, so the read of s finds nothing. asBlob is 4 +
    // 19 + 4 + 74 = 101 bytes: the cut at 10 falls inside the name, the cut of 40 inside the
    // signature.
    const struct {
        const char* name;
        Bytes signature;
    } REFUSED[] = {
        {"OtherCurvesName", signatureBlob("ecdsa-sha2-nistp384", raw)},
        {"Empty", Bytes{}},
        {"ThreeBytes", fromHex("000000")},
        {"TruncatedS", Bytes(raw.begin(), raw.end() - 1)},
        {"OnlyR", Bytes(raw.begin(), raw.begin() + 37)},
        {"BlobCutInName", Bytes(asBlob.begin(), asBlob.begin() + 10)},
        {"BlobCutInSignature", Bytes(asBlob.begin(), asBlob.end() - 40)},
        {"NegativeR", rawSignature(BigInteger(-1), s)},
    };
    for (const auto& bad : REFUSED) {
        SCOPED_TRACE(bad.name);
        try {
            // Two outcomes count as a refusal, an exception with JCE_ERROR or a plain false, but
            // false is allowed to NegativeR alone.
            const bool verified = key.verifySignature(bad.signature, message);
            EXPECT_FALSE(verified);
            // A well-formed value the library refuses is a mismatch, not an error.
            EXPECT_STREQ(bad.name, "NegativeR");
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
        }
    }
    // The loop above checked only the reason for this input; here the cause is pinned as well, so
    // a refusal on other grounds does not pass.
    try {
        key.verifySignature(signatureBlob("ecdsa-sha2-nistp384", raw), message);
        ADD_FAILURE() << "accepted another curve's signature name";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
        EXPECT_EQ(common::util::messageOf(common::util::causeOf(e)), "The encoded signature is not ECDSA");
    }
    // An r or s of zero is no signature.
    EXPECT_THROW(key.verifySignature(rawSignature(BigInteger(), s), message), SshException);
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, PrivateKeysSignOnEveryCurve) {
    for (const auto& c : CURVES) {
        SCOPED_TRACE(c.sshName);
        const SshKeyPair pair = manager().generateEcdsaKeyPair(c.bits);
        // Enough signatures that some r or s has its top bit set and, on P-521,
        // some DER sequence needs the long length form.
        bool sawPaddedValue = false;
        // 12 signatures give 24 values. On P-256 and P-384 about half have the top bit set, so the
        // chance of seeing none is near 1 in 16 million.
        for (int i = 0; i < 12; ++i) {
            const Bytes data = bytesOf("data " + std::to_string(i));
            // The algorithm argument alternates between nonsense and empty, and the result must
            // verify either way.
            const Bytes raw = pair.getPrivateKey()->sign(data, i % 2 ? "anything" : "");
            ByteArrayReader reader(raw);
            const Bytes rBytes = reader.readBinaryString();
            const Bytes sBytes = reader.readBinaryString();
            EXPECT_EQ(reader.available(), 0u);
            for (const Bytes* v : {&rBytes, &sBytes}) {
                ASSERT_FALSE(v->empty());
                EXPECT_LT((*v)[0], 0x80); // a positive mpint
                // An mpint must be in its shortest form, so a leading 00 is right only where the
                // next byte would otherwise read as a sign.
                if ((*v)[0] == 0x00) {
                    ASSERT_GT(v->size(), 1u);
                    EXPECT_GE((*v)[1], 0x80); // a 00 only before a set top bit
                    sawPaddedValue = true;
                }
            }
            EXPECT_TRUE(pair.getPublicKey()->verifySignature(raw, data));
            EXPECT_FALSE(pair.getPublicKey()->verifySignature(raw, bytesOf("other")));
            const Bytes blob = pair.sign(pair.getPublicKey().get(), c.sshName, data);
            EXPECT_TRUE(pair.getPublicKey()->verifySignature(blob, data));
        }
        // A 521-bit value fills only one bit of its 66th byte, so it starts with 01 half of the
        // time and needs a 00 only when that bit is clear and the next is set, about 1 in 4. Over
        // 24 values none would show up about once in 1000 runs, so P-521 is left out.
        if (c.bits != 521) {
            EXPECT_TRUE(sawPaddedValue);
        }
    }
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, ConstructorsTakeTheAcceptedCurveNames) {
    const auto& c = RFC6979[0];
    const auto libraryKey = ECUtils::decodeKey(pointOf(c), "nistp256");
    for (const char* name : {"prime256v1", "secp256r1", "nistp256"}) {
        SCOPED_TRACE(name);
        const Ssh2EcdsaSha2NistPublicKey key(libraryKey.get(), name);
        EXPECT_EQ(key.getAlgorithm(), "ecdsa-sha2-nistp256");
        EXPECT_EQ(key.getCurveName(), "secp256r1");
        EXPECT_EQ(key.getPublicOctet(), pointOf(c));
    }
    // Matching is exact and case-sensitive, and a name that belongs to another curve is refused
    // for this P-256 key too.
    for (const char* name : {"P-256", "NISTP256", "secp384r1", "nistp521"}) {
        SCOPED_TRACE(name);
        try {
            Ssh2EcdsaSha2NistPublicKey key(libraryKey.get(), name);
            ADD_FAILURE() << "accepted";
        } catch (const common::util::IOException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("Unsupported curve name ") + name, 0), 0u);
        }
        // The private class must refuse the same names. The scalar is decoded anew in each turn
        // because the constructor is handed the key itself and not a borrowed pointer.
        EXPECT_THROW(Ssh2EcdsaSha2NistPrivateKey(ECUtils::decodePrivateKey(fromHex(c.x), libraryKey.get()), name),
                     common::util::IOException);
    }
    // A public key is no private key.
    EXPECT_THROW(Ssh2EcdsaSha2NistPrivateKey(ECUtils::decodeKey(pointOf(c), "nistp256"), "nistp256"),
                 common::util::IOException);
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, EqualityAndGeneration) {
    // Empty keys are equal whatever their curve; an empty key equals no loaded one.
    EXPECT_TRUE(Ssh2EcdsaSha2Nist256PublicKey().equals(Ssh2EcdsaSha2Nist384PublicKey()));
    EXPECT_EQ(Ssh2EcdsaSha2Nist256PublicKey().hashCode(), 31u);
    const SshKeyPair a = manager().generateEcdsaKeyPair(384);
    const SshKeyPair b = manager().generateEcdsaKeyPair(384);
    EXPECT_EQ(a.getPublicKey()->getAlgorithm(), "ecdsa-sha2-nistp384");
    // Compared in both directions, since the empty key may stand on either side of equals.
    EXPECT_FALSE(Ssh2EcdsaSha2Nist384PublicKey().equals(*a.getPublicKey()));
    EXPECT_FALSE(a.getPublicKey()->equals(Ssh2EcdsaSha2Nist384PublicKey()));
    EXPECT_FALSE(a.getPublicKey()->equals(*b.getPublicKey()));
    EXPECT_TRUE(a.getPrivateKey()->equals(*a.getPrivateKey()));
    EXPECT_FALSE(a.getPrivateKey()->equals(*b.getPrivateKey()));
    // The public object holds no scalar of the pair it came from.
    BIGNUM* d = nullptr;
    // EVP_PKEY_get_bn_param returns 1 on success and would then allocate d; when the parameter is
    // absent d stays null, which BN_clear_free accepts.
    EXPECT_NE(EVP_PKEY_get_bn_param(a.getPublicKey()->getJCEPublicKey(), "priv", &d), 1);
    BN_clear_free(d);

    // Sizes near a valid one (255, 512), far from one or not positive are refused; the message
    // prints the number as given, so -256 reads "Unsupported size -256".
    for (int bits : {0, 255, 512, 1024, -256}) {
        SCOPED_TRACE(bits);
        try {
            manager().generateEcdsaKeyPair(bits);
            ADD_FAILURE() << "generated";
        } catch (const SshException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unsupported size " + std::to_string(bits) + " for ECDSA key (256,384,521 supported)");
            EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
        }
    }
}

} // namespace
