/*
 * Tests the Ed25519 key classes against ssh-keygen and against the RFC 8032 vectors, then covers
 * refused input and equality. Keys reach the objects in several ways: raw bytes, an SSH blob
 * passed to init, a seed, or a generated pair; the tests check that these ways agree. Signatures
 * are verified both raw and wrapped in a named blob. A wrong signature gives false, while a blob
 * that is cut short or carries a wrong name of the expected length raises SshException. Tests that
 * need ssh-keygen skip themselves when it is missing.
 */
#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.hpp"

#include "../../../util/CommandSupport.hpp"
#include "../../../util/HexSupport.hpp"
#include "SshKeygenSupport.hpp"
#include "SshSigSupport.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/jce/JCEComponentManager.hpp"
#include "common/ssh/components/jce/SshEd25519PrivateKeyJCE.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using common::ssh::SshException;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;
using common::ssh::components::jce::JCEComponentManager;
using common::ssh::components::jce::SshEd25519PrivateKeyJCE;
using common::ssh::components::jce::SshEd25519PublicKeyJCE;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using testsupport::fromHex;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(SshEd25519PublicKeyJCETest, BlobsFingerprintsAndSignaturesMatchSshKeygen) {
    if (!testsupport::haveCommand("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    testsupport::ScratchDirectory dir;
    const Bytes message = bytesOf("a message for SSHSIG\n");
    const auto made = testsupport::keygenMake(dir, "ed", "ed25519");
    ASSERT_TRUE(made);
    // Name and key each carry a 4-byte length: 4 + 11 + 4 + 32 = 51.
    ASSERT_EQ(made->publicBlob.size(), 51u);

    const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(made->publicBlob);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->getAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(key->getEncoded(), made->publicBlob);
    EXPECT_EQ(key->getFingerprint(), made->fingerprint);
    // ssh-keygen works out the public key again from the private file, which confirms that both
    // halves of the pair belong together.
    EXPECT_EQ(testsupport::keygenDerivePublic(made->file), key->getEncoded());

    // In the SSHSIG format the signature does not cover the message directly, but a structure
    // holding the namespace, here "file", the hash name and the message hash. sshsigSignedData
    // rebuilds that structure for the check.
    const auto theirs = testsupport::sshKeygenSigns(dir, made->file, "file", message);
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(key->verifySignature(theirs->signature,
                                     testsupport::sshsigSignedData("file", theirs->hashAlgorithm, message)));
    EXPECT_FALSE(key->verifySignature(theirs->signature,
                                      testsupport::sshsigSignedData("file", theirs->hashAlgorithm, bytesOf("x"))));

    // The file's private string is the seed followed by the public key.
    ByteArrayReader reader(made->privateSection);
    // The order of the two reads matters: the section stores the public key string first and the
    // private string after it.
    const Bytes publicBytes = reader.readBinaryString();
    const Bytes privateBytes = reader.readBinaryString();
    // Must be fatal, because first(32) below needs at least 32 bytes to be present.
    ASSERT_EQ(privateBytes.size(), 64u);
    const auto fromFile = std::make_shared<SshEd25519PrivateKeyJCE>(privateBytes, publicBytes);
    // Takes just the 32-byte seed and no public key. Equality with fromFile shows that the seed
    // alone is enough to restore the key.
    const auto fromSeed =
        SshEd25519PrivateKeyJCE(std::span<const uint8_t>(privateBytes).first(32), std::span<const uint8_t>());
    EXPECT_TRUE(fromFile->equals(fromSeed));
    EXPECT_EQ(fromFile->hashCode(), fromSeed.hashCode());

    const SshKeyPair pair(fromFile, std::make_shared<SshEd25519PublicKeyJCE>(publicBytes));
    EXPECT_TRUE(pair.getPublicKey()->equals(*key));
    // The opposite direction: this code signs and ssh-keygen verifies, once with the signed
    // message and once with another one that must fail.
    const auto ours = testsupport::sshsigSign(pair, "ssh-ed25519", "file", message);
    EXPECT_TRUE(testsupport::sshKeygenChecks(dir, ours, "file", message));
    EXPECT_FALSE(testsupport::sshKeygenChecks(dir, ours, "file", bytesOf("another message")));
}

TEST(SshEd25519PublicKeyJCETest, GeneratedPairsAreReadBySshKeygen) {
    if (!testsupport::haveCommand("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    testsupport::ScratchDirectory dir;
    const JCEComponentManager manager;
    const SshKeyPair pair = manager.generateEd25519KeyPair();
    const auto& publicKey = *pair.getPublicKey();
    const auto file = dir / "gen.pub";
    // Written in the form of a .pub file, the type name followed by the base64 blob, so that
    // ssh-keygen can work out the fingerprint on its own.
    testsupport::writeFile(file, "ssh-ed25519 " + common::util::Base64::encodeBytes(publicKey.getEncoded(), true) + "\n");
    EXPECT_EQ(testsupport::keygenFingerprint(file.string()), publicKey.getFingerprint());
    const Bytes message = bytesOf("signed by a generated key");
    // The namespace is part of the signed data, so "git" has to be the same in signing and
    // checking.
    EXPECT_TRUE(testsupport::sshKeygenChecks(dir, testsupport::sshsigSign(pair, "ssh-ed25519", "git", message), "git",
                                             message));
    // A second pair is another key.
    EXPECT_FALSE(manager.generateEd25519KeyPair().getPublicKey()->equals(publicKey));
}


// RFC 8032 section 7.1, tests 1 to 3.
const struct {
    // Everything but the name is hex: a 32-byte secret and public key, a message of 0, 1 or 2
    // bytes, and a 64-byte signature. Other tests pick entries [0] and [1] by index, so the order
    // matters.
    const char* name;
    const char* secret;
    const char* publicKey;
    const char* message;
    const char* signature;
} RFC8032[] = {
    {"Test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"Test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"Test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Serves for key blobs and signature blobs alike, since both are a name followed by one binary
// string. With "ssh-ed25519" a key takes 51 bytes and a signature 4 + 11 + 4 + 64 = 83.
Bytes blobOf(const std::string& name, const Bytes& raw) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeBinaryString(raw);
    return writer.toByteArray();
}

// The first argument is taken by value, so the caller's array stays unchanged and can be used
// again after the call.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SshEd25519PublicKeyJCETest, SignsAndVerifiesTheRfcVectors) {
    for (const auto& v : RFC8032) {
        SCOPED_TRACE(v.name);
        const Bytes seed = fromHex(v.secret);
        const Bytes raw = fromHex(v.publicKey);
        const Bytes message = fromHex(v.message);
        const Bytes signature = fromHex(v.signature);

        const SshEd25519PrivateKeyJCE privateKey(seed, raw);
        // Ed25519 signing uses no random input, so the result can be compared byte for byte with
        // the vector.
        EXPECT_EQ(privateKey.sign(message, "ssh-ed25519"), signature);
        EXPECT_EQ(privateKey.sign(message, ""), signature); // the name is not consulted
        const auto kept = privateKey.getSeed();
        EXPECT_EQ(Bytes(kept.begin(), kept.end()), seed);
        // OpenSSH's 64-byte form, seed then public key, is the same key.
        const SshEd25519PrivateKeyJCE fromOpenSsh(concat(seed, raw), {});
        EXPECT_TRUE(fromOpenSsh.equals(privateKey));
        EXPECT_EQ(fromOpenSsh.hashCode(), privateKey.hashCode());

        const SshEd25519PublicKeyJCE fromRaw(raw);
        EXPECT_EQ(fromRaw.getRawKey(), raw);
        EXPECT_EQ(fromRaw.decodeJCEKey(), raw);
        SshEd25519PublicKeyJCE fromBlob;
        const Bytes blob = blobOf("ssh-ed25519", raw);
        ASSERT_EQ(blob.size(), 51u);
        fromBlob.init(blob, 0, blob.size());
        // A key read from a blob has no separate raw copy, unlike one built from raw bytes.
        // Encoding, equality and hash code must not depend on this difference.
        EXPECT_FALSE(fromBlob.getRawKey());
        EXPECT_EQ(fromBlob.getEncoded(), blob);
        EXPECT_TRUE(fromBlob.equals(fromRaw));
        EXPECT_EQ(fromBlob.hashCode(), fromRaw.hashCode());

        // Three ways to the same check: a raw signature, the same bytes in a named blob, and the
        // lower-level call that takes the raw signature directly.
        EXPECT_TRUE(fromBlob.verifySignature(signature, message));
        EXPECT_TRUE(fromBlob.verifySignature(blobOf("ssh-ed25519", signature), message));
        EXPECT_TRUE(fromBlob.verifyJCESignature(signature, message));
        EXPECT_FALSE(fromBlob.verifySignature(signature, concat(message, {0x00})));
        Bytes flipped = signature;
        // Flips one bit in byte 10, inside the first 32-byte half of the signature. The length
        // stays right, so the refusal comes from the signature check itself.
        flipped[10] ^= 0x40;
        EXPECT_FALSE(fromBlob.verifySignature(flipped, message));
    }
}

TEST(SshEd25519PublicKeyJCETest, NamesAndPriority) {
    // No init has been called: names, priority and level are available on an empty key, while
    // getEncoded at the end must throw because there is nothing to encode.
    SshEd25519PublicKeyJCE key;
    EXPECT_EQ(key.getAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(key.getSigningAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(key.getPriority(), 9999);
    EXPECT_EQ(key.getSecurityLevel(), common::ssh::SecurityLevel::PARANOID);
    EXPECT_EQ(key.test(), "default");
    EXPECT_TRUE(dynamic_cast<common::ssh::components::SshEd25519PublicKey*>(&key));
    const auto created = SshEd25519PublicKeyJCE::SshEd25519PublicKeyJCEFactory().create();
    EXPECT_TRUE(dynamic_cast<SshEd25519PublicKeyJCE*>(created.get()));
    EXPECT_EQ(SshEd25519PublicKeyJCE::SshEd25519PublicKeyJCEFactory().getKeys(), std::vector<std::string>{"ssh-ed25519"});
    EXPECT_THROW(key.getEncoded(), SshException);
}

TEST(SshEd25519PublicKeyJCETest, RefusedBlobs) {
    const Bytes raw = fromHex(RFC8032[0].publicKey);
    const Bytes good = blobOf("ssh-ed25519", raw);
    {
        // Another type's blob: refused by name, before anything is logged.
        SshEd25519PublicKeyJCE key;
        // A well-formed blob of another key type with a 57-byte key, so the name is what causes
        // the refusal.
        const Bytes ed448 = blobOf("ssh-ed448", Bytes(57, 1));
        testsupport::LogCapture log;
        try {
            key.init(ed448, 0, ed448.size());
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "The encoded key is not ed25519");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        }
        EXPECT_TRUE(log.all().empty());
    }
    // The cases fail at different points. EndsInsideTheKey promises 32 bytes and has 31, whereas
    // ShortKey and LongKey have matching lengths but hold 31 and 33 bytes. NameOnly stops after 4
    // + 11 = 15 bytes, and HugeLength claims 4294967295 bytes with none following.
    const struct {
        const char* name;
        Bytes blob;
    } CASES[] = {
        {"EndsInsideTheKey", Bytes(good.begin(), good.end() - 1)},
        {"ShortKey", blobOf("ssh-ed25519", Bytes(raw.begin(), raw.end() - 1))},
        {"LongKey", blobOf("ssh-ed25519", concat(raw, {0x00}))},
        {"EmptyKey", blobOf("ssh-ed25519", {})},
        {"NameOnly", Bytes(good.begin(), good.begin() + 15)},
        {"Empty", {}},
        {"HugeLength", fromHex("ffffffff")},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        SshEd25519PublicKeyJCE key;
        testsupport::LogCapture log;
        try {
            key.init(c.blob, 0, c.blob.size());
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to read encoded key data");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
            EXPECT_TRUE(common::util::causeOf(e));
        }
        const auto errors = log.lines(common::logger::LogLevel::ERROR);
        // Exactly one error line per failure, and fatal because errors[0] is read next.
        ASSERT_EQ(errors.size(), 1u);
        // rfind with start position 0 can match just at the beginning, so this tests for a prefix
        // and leaves the rest of the line open.
        EXPECT_EQ(errors[0].rfind("Failed to initialise public key", 0), 0u);
        EXPECT_THROW(key.getEncoded(), SshException); // still empty
    }
    // Trailing bytes are not read.
    SshEd25519PublicKeyJCE key;
    // Two extra bytes are accepted here and dropped from the encoding, whereas the RSA classes
    // refuse a key blob with trailing bytes.
    const Bytes trailing = concat(good, {0x01, 0x02});
    key.init(trailing, 0, trailing.size());
    EXPECT_EQ(key.getEncoded(), good);
    EXPECT_THROW(SshEd25519PublicKeyJCE(Bytes(31, 7)), SshException);
    // A seed that is too short raises std::out_of_range, while the public key constructor above
    // reports its wrong length as SshException.
    EXPECT_THROW(SshEd25519PrivateKeyJCE(Bytes(31, 7), {}), std::out_of_range);
}

TEST(SshEd25519PublicKeyJCETest, SignatureFormsAndRefusals) {
    const auto& v = RFC8032[1];
    const SshEd25519PublicKeyJCE key(fromHex(v.publicKey));
    const Bytes signature = fromHex(v.signature);
    const Bytes message = fromHex(v.message);
    // A blob must carry the key's own name.
    for (const char* name : {"ssh-ed25518", "ecdsa-sha2-", "ssh-ed448"}) {
        // The first two names have 11 characters like "ssh-ed25519", so the array is taken as a
        // blob and refused for its name. "ssh-ed448" has 9, so the array counts as a raw signature
        // of the wrong length and gives false.
        SCOPED_TRACE(name);
        try {
            const bool verified = key.verifySignature(blobOf(name, signature), message);
            // A name of another length makes the array a raw signature, which fails.
            EXPECT_FALSE(verified);
            EXPECT_NE(std::string(name).size(), 11u);
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
            EXPECT_EQ(std::string(name).size(), 11u);
        }
    }
    const Bytes asBlob = blobOf("ssh-ed25519", signature);
    // An empty array, one shorter than a 4-byte length, a blob without its last byte, and one cut
    // after 5 characters of the name.
    for (const Bytes& bad : {Bytes{}, Bytes{0, 0, 0}, Bytes(asBlob.begin(), asBlob.end() - 1),
                             Bytes(asBlob.begin(), asBlob.begin() + 9)}) {
        SCOPED_TRACE(bad.size());
        try {
            key.verifySignature(bad, message);
            ADD_FAILURE() << "no error";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
        }
    }
    // A raw signature of the wrong length is a mismatch.
    EXPECT_FALSE(key.verifySignature(Bytes(signature.begin(), signature.end() - 1), message));
    // One byte too many, 65 in place of 64, also gives false and no exception.
    EXPECT_FALSE(key.verifySignature(concat(signature, {0x00}), message));
}

TEST(SshEd25519PublicKeyJCETest, KeysOfOtherKindsAreNeverEqual) {
    const JCEComponentManager manager;
    const SshKeyPair a = manager.generateEd25519KeyPair();
    const SshKeyPair b = manager.generateEd25519KeyPair();
    EXPECT_FALSE(a.getPrivateKey()->equals(*b.getPrivateKey()));
    EXPECT_TRUE(a.getPrivateKey()->equals(*a.getPrivateKey()));
    // getSeed belongs to the concrete class and not to the interface that the pair returns, hence
    // the cast.
    const auto* privateA = dynamic_cast<const SshEd25519PrivateKeyJCE*>(a.getPrivateKey().get());
    ASSERT_TRUE(privateA);
    const auto seed = privateA->getSeed();
    EXPECT_EQ(seed.size(), 32u);
    // Rebuilds the private key from its seed. It must equal the original, share its hash code and
    // make signatures that the original public key accepts.
    const SshEd25519PrivateKeyJCE again(Bytes(seed.begin(), seed.end()), {});
    EXPECT_TRUE(again.equals(*a.getPrivateKey()));
    EXPECT_EQ(again.hashCode(), a.getPrivateKey()->hashCode());
    EXPECT_TRUE(a.getPublicKey()->verifySignature(again.sign(Bytes{1, 2, 3}, ""), Bytes{1, 2, 3}));
    // The public object keeps no seed.
    std::size_t length = 0;
    // With a null buffer OpenSSL reports just the length, and returns 1 if a private key is there.
    // A different result means that the object holds no private part.
    EXPECT_NE(EVP_PKEY_get_raw_private_key(a.getPublicKey()->getJCEPublicKey(), nullptr, &length), 1);
    // The failed call leaves an entry in OpenSSL's error queue for this thread; clearing it keeps
    // later calls from reporting it as their own.
    ERR_clear_error();
    // Only the same class with the same key is equal.
    const auto* publicA = a.getPublicKey().get();
    EXPECT_FALSE(publicA->equals(*b.getPublicKey()));
    // An empty key must compare as different without throwing, although getEncoded on it does
    // throw.
    EXPECT_FALSE(publicA->equals(SshEd25519PublicKeyJCE()));
    EXPECT_FALSE(publicA->equals(*manager.generateEd448KeyPair().getPublicKey()));
}

} // namespace
