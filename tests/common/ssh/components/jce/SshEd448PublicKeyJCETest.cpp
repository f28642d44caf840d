/*
 * Tests the Ed448 key classes with RFC 8032 vectors and against the openssl command, then checks
 * refusals and generated pairs. Known seeds and keys are loaded from raw bytes or SSH blobs,
 * signed with and verified, and the results are compared byte for byte where a reference exists.
 * The cross-check with openssl runs both ways through files in a scratch directory and is skipped
 * when the tool is missing. Sizes differ from Ed25519: seed and public key have 57 bytes and a
 * signature has 114.
 */
#include "common/ssh/components/jce/SshEd448PublicKeyJCE.hpp"

#include "../../../util/CommandSupport.hpp"
#include "../../../util/HexSupport.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/jce/JCEComponentManager.hpp"
#include "common/ssh/components/jce/SshEd448PrivateKeyJCE.hpp"
#include "common/util/ByteArrayWriter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using common::ssh::SshException;
using common::ssh::components::SshKeyPair;
using common::ssh::components::jce::JCEComponentManager;
using common::ssh::components::jce::SshEd448PrivateKeyJCE;
using common::ssh::components::jce::SshEd448PublicKeyJCE;
using common::util::ByteArrayWriter;
using testsupport::fromHex;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Used for key and signature blobs. A key blob takes 4 + 9 + 4 + 57 = 74 bytes, a signature blob 4
// + 9 + 4 + 114 = 131.
Bytes blobOf(const std::string& name, const Bytes& raw) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeBinaryString(raw);
    return writer.toByteArray();
}

// RFC 8032 section 7.4: "Blank" and "1 octet".
const struct {
    // All fields after the name are hex. Each signature is written as two adjacent literals, which
    // the compiler joins into one string of 228 digits, or 114 bytes.
    const char* name;
    const char* secret;
    const char* publicKey;
    const char* message;
    const char* signature;
} RFC8032[] = {
    {"Blank",
     "6c82a562cb808d10d632be89c8513ebf6c929f34ddfa8c9f63c9960ef6e348a3528c8a3fcc2f044e39a3fc5b94492f8f032e7549a20098f95b",
     "5fd7449b59b461fd2ce787ec616ad46a1da1342485a70e1f8a0ea75d80e96778edf124769b46c7061bd6783df1e50f6cd1fa1abeafe8256180",
     "",
     "533a37f6bbe457251f023c0d88f976ae2dfb504a843e34d2074fd823d41a591f2b233f034f628281f2fd7a22ddd47d7828c59bd0a21bfd3980"
     "ff0d2028d4b18a9df63e006c5d1c2d345b925d8dc00b4104852db99ac5c7cdda8530a113a0f4dbb61149f05a7363268c71d95808ff2e652600"},
    {"OneOctet",
     "c4eab05d357007c632f3dbb48489924d552b08fe0c353a0d4a1f00acda2c463afbea67c5e8d2877c5e3bc397a659949ef8021e954e0a12274e",
     "43ba28f430cdff456ae531545f7ecd0ac834a55d9358c0372bfa0c6c6798c0866aea01eb00742802b8438ea4cb82169c235160627b4c3a9480",
     "03",
     "26b8f91727bd62897af15e41eb43c377efb9c610d48f2335cb0bd0087810f4352541b143c4b981b7e18f62de8ccdf633fc1bf037ab7cd77980"
     "5e0dbcc0aae1cbcee1afb2e027df36bc04dcecbf154336c19f0af7e0a6472905e799f1953d2a0ff3348ab21aa4adafd1d234441cf807c03a00"},
};

TEST(SshEd448PublicKeyJCETest, SignsAndVerifiesTheRfcVectors) {
    for (const auto& v : RFC8032) {
        SCOPED_TRACE(v.name);
        const Bytes seed = fromHex(v.secret);
        const Bytes raw = fromHex(v.publicKey);
        const Bytes message = fromHex(v.message);
        const Bytes signature = fromHex(v.signature);

        const SshEd448PrivateKeyJCE privateKey(seed);
        EXPECT_EQ(privateKey.sign(message, "ssh-ed448"), signature);
        const auto kept = privateKey.getSeed();
        EXPECT_EQ(Bytes(kept.begin(), kept.end()), seed);
        // Seed and public key together make 114 bytes. The extra half must not change the key.
        Bytes longer = seed;
        longer.insert(longer.end(), raw.begin(), raw.end());
        EXPECT_TRUE(SshEd448PrivateKeyJCE(longer).equals(privateKey)); // only the first 57 bytes are read

        // An empty key at first; init has to succeed before getEncoded or verifySignature can be
        // used.
        SshEd448PublicKeyJCE key;
        const Bytes blob = blobOf("ssh-ed448", raw);
        ASSERT_EQ(blob.size(), 74u);
        key.init(blob, 0, blob.size());
        EXPECT_EQ(key.getEncoded(), blob);
        EXPECT_EQ(key.decodeJCEKey(), raw);
        EXPECT_TRUE(key.verifySignature(signature, message));
        EXPECT_TRUE(key.verifySignature(blobOf("ssh-ed448", signature), message));
        EXPECT_FALSE(key.verifySignature(signature, bytesOf("other")));
    }
}

TEST(SshEd448PublicKeyJCETest, SignaturesMatchOpenSsl) {
    if (!testsupport::haveCommand("openssl")) GTEST_SKIP() << "openssl is not installed";
    testsupport::ScratchDirectory dir;
    const std::string key = (dir / "k.pem").string(), pub = (dir / "pub.pem").string();
    // The setup commands are fatal on failure, because the steps after them read the files that
    // they write.
    ASSERT_TRUE(testsupport::runCommand("openssl genpkey -algorithm ed448 -out '" + key + "' 2>/dev/null"));
    ASSERT_TRUE(testsupport::runCommand("openssl pkey -in '" + key + "' -pubout -out '" + pub + "' 2>/dev/null"));
    ASSERT_TRUE(testsupport::runCommand("openssl pkey -in '" + key + "' -outform DER -out '" + (dir / "k.der").string() +
                                        "' 2>/dev/null"));
    ASSERT_TRUE(testsupport::runCommand("openssl pkey -in '" + key + "' -pubout -outform DER -out '" +
                                        (dir / "pub.der").string() + "' 2>/dev/null"));
    // RFC 8410 encodings: the seed after a 16-byte head, the key after a 12-byte head.
    const Bytes pkcs8 = testsupport::readFile(dir / "k.der");
    const Bytes spki = testsupport::readFile(dir / "pub.der");
    // 16 + 57 = 73 for the private file and 12 + 57 = 69 for the public one. Checking the sizes
    // first makes the fixed offsets below valid.
    ASSERT_EQ(pkcs8.size(), 73u);
    ASSERT_EQ(spki.size(), 69u);
    const SshEd448PrivateKeyJCE privateKey(Bytes(pkcs8.begin() + 16, pkcs8.end()));
    const SshEd448PublicKeyJCE publicKey(
        common::ssh::components::jce::edwards::loadPublicKey(common::ssh::components::jce::ED448,
                                                             Bytes(spki.begin() + 12, spki.end()))
            .get());
    // The key must come out of the OpenSSL object as the same 57 bytes that were put in.
    EXPECT_EQ(publicKey.decodeJCEKey(), Bytes(spki.begin() + 12, spki.end()));

    const Bytes message = bytesOf("a message signed on both sides");
    testsupport::writeFile(dir / "msg", message);
    // EdDSA signs the message itself, so -rawin tells openssl to take the file as plain data and
    // not as a finished digest.
    ASSERT_TRUE(testsupport::runCommand("openssl pkeyutl -sign -rawin -inkey '" + key + "' -in '" +
                                        (dir / "msg").string() + "' -out '" + (dir / "theirs.sig").string() +
                                        "' 2>/dev/null"));
    const Bytes theirs = testsupport::readFile(dir / "theirs.sig");
    ASSERT_EQ(theirs.size(), 114u);
    EXPECT_TRUE(publicKey.verifySignature(theirs, message));
    EXPECT_FALSE(publicKey.verifySignature(theirs, bytesOf("another message")));

    // The empty name has no effect on the result, as the comparison with the openssl signature
    // shows.
    const Bytes ours = privateKey.sign(message, "");
    EXPECT_EQ(ours, theirs); // EdDSA is deterministic
    testsupport::writeFile(dir / "ours.sig", ours);
    // The command ends inside an open quote on purpose. The two uses below add the message path
    // and the closing quote, so key and signature stay the same and just the message changes.
    const std::string verify = "openssl pkeyutl -verify -rawin -pubin -inkey '" + pub + "' -sigfile '" +
                               (dir / "ours.sig").string() + "' -in '";
    EXPECT_TRUE(testsupport::runCommand(verify + (dir / "msg").string() + "' >/dev/null 2>&1"));
    testsupport::writeFile(dir / "other", bytesOf("another message"));
    // openssl exits with an error when verification fails, which runCommand reports as a false
    // result.
    EXPECT_FALSE(testsupport::runCommand(verify + (dir / "other").string() + "' >/dev/null 2>&1"));
}

TEST(SshEd448PublicKeyJCETest, NamesBlobsAndRefusals) {
    SshEd448PublicKeyJCE key;
    EXPECT_EQ(key.getAlgorithm(), "ssh-ed448");
    EXPECT_EQ(key.getSigningAlgorithm(), "ssh-ed448");
    EXPECT_EQ(key.getPriority(), 9998);
    EXPECT_EQ(key.getSecurityLevel(), common::ssh::SecurityLevel::PARANOID);
    EXPECT_EQ(key.test(), "default");

    const Bytes raw = fromHex(RFC8032[0].publicKey);
    // A valid blob of another type, refused by its name. The same key object is used again
    // afterwards, so a failed init must not spoil a later one.
    const Bytes ed25519 = blobOf("ssh-ed25519", Bytes(32, 1));
    try {
        key.init(ed25519, 0, ed25519.size());
        ADD_FAILURE() << "accepted";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The encoded key is not ed448");
    }
    const Bytes good = blobOf("ssh-ed448", raw);
    // The last byte missing, a key of 32 bytes, a key of 58 bytes, and a blob cut after two
    // characters of the name. The middle two have correct length fields and fail on the key size.
    for (const Bytes& bad : {Bytes(good.begin(), good.end() - 1), blobOf("ssh-ed448", Bytes(32, 1)),
                             blobOf("ssh-ed448", Bytes(58, 1)), Bytes(good.begin(), good.begin() + 6)}) {
        SCOPED_TRACE(bad.size());
        testsupport::LogCapture log;
        try {
            key.init(bad, 0, bad.size());
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to read encoded key data");
        }
        // One error line per refused blob; the capture is created anew in each round, so the count
        // does not add up.
        EXPECT_EQ(log.lines(common::logger::LogLevel::ERROR).size(), 1u);
    }
    // 56 bytes is one short of a seed. A longer array is accepted, as the vector test shows, but a
    // shorter one is not.
    EXPECT_THROW(SshEd448PrivateKeyJCE(Bytes(56, 1)), std::out_of_range);

    // Signature blobs must carry the key's own name.
    key.init(good, 0, good.size());
    // This signature is valid for the empty message passed below, so the refusals come from the
    // wrapping and not from the signature.
    const Bytes signature = fromHex(RFC8032[0].signature);
    // "ssh-ed449" has the same 9 characters in length as the real name, so the array is read as a
    // blob and its wrong name raises an error.
    EXPECT_THROW(key.verifySignature(blobOf("ssh-ed449", signature), {}), SshException);
    EXPECT_FALSE(key.verifySignature(blobOf("ssh-ed25519", signature), {})); // read as a raw signature
    // Two bytes cannot hold even the 4-byte length at the start.
    EXPECT_THROW(key.verifySignature(Bytes{0, 0}, {}), SshException);
}

TEST(SshEd448PublicKeyJCETest, GeneratedPairsSignAndDecodeThroughTheTable) {
    const JCEComponentManager manager;
    const SshKeyPair pair = manager.generateEd448KeyPair();
    const Bytes data = bytesOf("data");
    // The pair returns a named blob and not the raw signature, and verifySignature takes it as it
    // is.
    const Bytes blob = pair.sign(pair.getPublicKey().get(), "ssh-ed448", data);
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(blob, data));
    // The decoder gets nothing but the encoded bytes, so it has to pick the key class from the
    // name inside them. The result must equal the original key and accept its signature.
    const auto decoded = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(pair.getPublicKey()->getEncoded());
    EXPECT_TRUE(decoded->equals(*pair.getPublicKey()));
    EXPECT_TRUE(decoded->verifySignature(blob, data));
    // Another generated pair must hold a different private key, which would fail if generation
    // gave a fixed seed.
    EXPECT_FALSE(manager.generateEd448KeyPair().getPrivateKey()->equals(*pair.getPrivateKey()));
}

} // namespace
