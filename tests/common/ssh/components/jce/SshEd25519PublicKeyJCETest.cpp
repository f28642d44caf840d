#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.hpp"

#include "../../../util/CommandSupport.hpp"
#include "../../../util/HexSupport.hpp"
#include "KeygenSupport.hpp"
#include "SshSigSupport.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/jce/JCEComponentManager.hpp"
#include "common/ssh/components/jce/SshEd25519PrivateKeyJCE.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"

#include <gtest/gtest.h>

#include <memory>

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
    ASSERT_EQ(made->publicBlob.size(), 51u);

    const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(made->publicBlob);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->getAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(key->getEncoded(), made->publicBlob);
    EXPECT_EQ(key->getFingerprint(), made->fingerprint);
    EXPECT_EQ(testsupport::keygenDerivePublic(made->file), key->getEncoded());

    const auto theirs = testsupport::sshKeygenSigns(dir, made->file, "file", message);
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(key->verifySignature(theirs->signature,
                                     testsupport::sshsigSignedData("file", theirs->hashAlgorithm, message)));
    EXPECT_FALSE(key->verifySignature(theirs->signature,
                                      testsupport::sshsigSignedData("file", theirs->hashAlgorithm, bytesOf("x"))));

    // The file's private string is the seed followed by the public key.
    ByteArrayReader reader(made->privateSection);
    const Bytes publicBytes = reader.readBinaryString();
    const Bytes privateBytes = reader.readBinaryString();
    ASSERT_EQ(privateBytes.size(), 64u);
    const auto fromFile = std::make_shared<SshEd25519PrivateKeyJCE>(privateBytes, publicBytes);
    const auto fromSeed =
        SshEd25519PrivateKeyJCE(std::span<const uint8_t>(privateBytes).first(32), std::span<const uint8_t>());
    EXPECT_TRUE(fromFile->equals(fromSeed));
    EXPECT_EQ(fromFile->hashCode(), fromSeed.hashCode());

    const SshKeyPair pair(fromFile, std::make_shared<SshEd25519PublicKeyJCE>(publicBytes));
    EXPECT_TRUE(pair.getPublicKey()->equals(*key));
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
    testsupport::writeFile(file, "ssh-ed25519 " + common::util::Base64::encodeBytes(publicKey.getEncoded(), true) + "\n");
    EXPECT_EQ(testsupport::keygenFingerprint(file.string()), publicKey.getFingerprint());
    const Bytes message = bytesOf("signed by a generated key");
    EXPECT_TRUE(testsupport::sshKeygenChecks(dir, testsupport::sshsigSign(pair, "ssh-ed25519", "git", message), "git",
                                             message));
    // A second pair is another key.
    EXPECT_FALSE(manager.generateEd25519KeyPair().getPublicKey()->equals(publicKey));
}

} // namespace
