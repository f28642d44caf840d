#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.hpp"

#include "../../../util/CommandSupport.hpp"
#include "../../../util/HexSupport.hpp"
#include "KeygenSupport.hpp"
#include "SshSigSupport.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/jce/ECUtils.hpp"
#include "common/ssh/components/jce/JCEComponentManager.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPrivateKey.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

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

std::unique_ptr<SshPublicKey> emptyKeyFor(int bits) {
    if (bits == 256) return Ssh2EcdsaSha2Nist256PublicKey::Ssh2EcdsaSha2Nist256PublicKeyFactory().create();
    if (bits == 384) return Ssh2EcdsaSha2Nist384PublicKey::Ssh2EcdsaSha2Nist384PublicKeyFactory().create();
    return Ssh2EcdsaSha2Nist521PublicKey::Ssh2EcdsaSha2Nist521PublicKeyFactory().create();
}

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
        const auto signed_ = testsupport::sshsigSignedData("file", theirs->hashAlgorithm, message);
        EXPECT_TRUE(key->verifySignature(theirs->signature, signed_));
        EXPECT_FALSE(key->verifySignature(theirs->signature,
                                          testsupport::sshsigSignedData("file", theirs->hashAlgorithm, bytesOf("x"))));

        // We sign with the file's private key, ssh-keygen verifies.
        const SshKeyPair pair(privateKeyOf(*made), std::shared_ptr<SshPublicKey>(emptyKeyFor(c.bits)));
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

} // namespace
