// RSA keys against ssh-keygen and the openssl tool: blobs, fingerprints, SSHSIG
// signatures both ways, and each signature name under the algorithm it names.
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"

#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/jce/Ssh2RsaPrivateKey.hpp"
#include "SshKeygenSupport.hpp"
#include "SshSigSupport.hpp"

#include <openssl/core_names.h>

#include <gtest/gtest.h>

namespace {

using common::ssh::SshException;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshKeyPair;
using common::ssh::components::jce::Ssh2RsaPublicKey;
using common::ssh::components::jce::Ssh2RsaPublicKeySHA256;
using common::ssh::components::jce::Ssh2RsaPublicKeySHA512;
using testsupport::keyParam;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The scratch directory is kept beside the key because later tests pass s.key.file to outside
// commands, so the directory given to key generation has to live as long as the suite does.
struct Suite {
    testsupport::ScratchDirectory dir;
    testsupport::SshKeygenKey key;
    SshKeyPair pair;
};

// One ssh-keygen key for the suite, with our pair built from its numbers.
const Suite& suite() {
    // The static is filled on the first call and shared by the tests after it. If the lambda
    // throws, C++ leaves the static uninitialised, so the next test that calls suite() runs the
    // generation again and reports its own failure.
    static const std::unique_ptr<Suite> s = [] {
        auto out = std::make_unique<Suite>();
        auto key = testsupport::sshKeygenGenerate(out->dir, "rsa", "rsa", 3072);
        if (!key) throw std::runtime_error("ssh-keygen made no RSA key");
        out->key = std::move(*key);
        // Borrowed from the key's final place in the Suite, so it is taken only after the move
        // above; out->key keeps ownership.
        const EVP_PKEY* k = out->key.key.get();
        const auto& registry = ComponentManager::getInstance();
        // The private half takes n, e, d, the two primes, their exponents and the coefficient, in
        // that order. The public half is built from n and e alone, so its blob comes from our own
        // encoding and not from bytes ssh-keygen wrote.
        out->pair = SshKeyPair(
            registry.createRsaPrivateCrtKey(
                keyParam(k, OSSL_PKEY_PARAM_RSA_N), keyParam(k, OSSL_PKEY_PARAM_RSA_E),
                keyParam(k, OSSL_PKEY_PARAM_RSA_D), keyParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
                keyParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2), keyParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                keyParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2), keyParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)),
            registry.createRsaPublicKey(keyParam(k, OSSL_PKEY_PARAM_RSA_N), keyParam(k, OSSL_PKEY_PARAM_RSA_E)));
        return out;
    }();
    return *s;
}

TEST(Ssh2RsaInteropTest, BlobIsWhatSshKeygenDerivesFromThePrivateKey) {
    const auto& s = suite();
    EXPECT_EQ(s.key.bits, 3072);
    // Both sides here come from ssh-keygen. Comparing them first shows that the reference is
    // consistent before our encoding is held against it.
    EXPECT_EQ(s.key.derived, s.key.blob);
    EXPECT_EQ(s.pair.getPublicKey()->getEncoded(), s.key.derived);
    EXPECT_EQ(s.pair.getPublicKey()->getFingerprint(), s.key.fingerprint);
    // The way back: ssh-keygen's blob is decoded and must equal the key built from the numbers, so
    // encoder and decoder cannot share a mistake unnoticed.
    const auto decoded = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(s.key.derived);
    EXPECT_EQ(decoded->getAlgorithm(), "ssh-rsa");
    EXPECT_TRUE(decoded->equals(*s.pair.getPublicKey()));
}

TEST(Ssh2RsaInteropTest, SshKeygenChecksOurSshsigSignatures) {
    const auto& s = suite();
    testsupport::ScratchDirectory dir;
    const Bytes message = bytesOf("release tarball\n");
    EXPECT_TRUE(testsupport::sshKeygenChecks(dir, testsupport::sshsigSign(s.pair, "rsa-sha2-512", "file", message),
                                             "file", message));
    // SSHSIG names the hash of the message separately from the signature algorithm, so this case
    // changes both to SHA-256.
    EXPECT_TRUE(testsupport::sshKeygenChecks(
        dir, testsupport::sshsigSign(s.pair, "rsa-sha2-256", "file", message, "sha256"), "file", message));
    EXPECT_FALSE(testsupport::sshKeygenChecks(dir, testsupport::sshsigSign(s.pair, "rsa-sha2-512", "file", message),
                                              "file", bytesOf("another tarball\n")));
    // The message is unchanged here. The namespace is part of the signed data, so a signature made
    // for "file" must fail when checked for "email".
    EXPECT_FALSE(testsupport::sshKeygenChecks(dir, testsupport::sshsigSign(s.pair, "rsa-sha2-512", "file", message),
                                              "email", message));
}

// ssh-keygen signs with rsa-sha2-512. An object expecting that name takes it and
// refuses a SHA-1 "ssh-rsa" signature of the same data, which only an object
// expecting "ssh-rsa" accepts.
TEST(Ssh2RsaInteropTest, SshKeygenSignaturesVerifyUnderTheExpectedAlgorithmOnly) {
    const auto& s = suite();
    testsupport::ScratchDirectory dir;
    const Bytes message = bytesOf("release tarball\n");
    const auto theirs = testsupport::sshKeygenSigns(dir, s.key.file, "file", message);
    // Stops the test when ssh-keygen gave no signature, since every later step dereferences the
    // result.
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->publicKey, s.key.blob);
    // An SSH signature blob begins with its algorithm name as a length-prefixed string, so the
    // first string read is the name ssh-keygen chose.
    common::util::ByteArrayReader reader(theirs->signature);
    EXPECT_EQ(reader.readString(), "rsa-sha2-512");

    // Rebuilt with the hash ssh-keygen reported, because the signature covers this wrapper and not
    // the message itself. That is why the bare message fails to verify below.
    const Bytes signedData = testsupport::sshsigSignedData("file", theirs->hashAlgorithm, message);
    const EVP_PKEY* library = s.pair.getPublicKey()->getJCEPublicKey();
    // The three objects hold the same RSA key and differ just in the signature name they expect,
    // so differing results below come from the name check.
    const Ssh2RsaPublicKeySHA512 expecting512(library);
    const Ssh2RsaPublicKeySHA256 expecting256(library);
    const Ssh2RsaPublicKey expectingSha1(library);
    EXPECT_TRUE(expecting512.verifySignature(theirs->signature, signedData));
    EXPECT_FALSE(expecting512.verifySignature(theirs->signature, message));
    // A blob carrying another name throws, while the right name over the wrong data returns false.
    // Callers have to handle both outcomes.
    EXPECT_THROW(expecting256.verifySignature(theirs->signature, signedData), SshException);

    const Bytes sha1 = s.pair.sign(nullptr, "ssh-rsa", signedData);
    EXPECT_TRUE(expectingSha1.verifySignature(sha1, signedData));
    // Written out instead of EXPECT_THROW so that the reason code can be checked too. Any normal
    // return, even false, counts as a failure.
    try {
        expecting512.verifySignature(sha1, signedData);
        ADD_FAILURE() << "an ssh-rsa signature passed where rsa-sha2-512 was expected";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
    }
    // ssh-keygen does not take SHA-1 for SSHSIG either.
    testsupport::SshSignature downgraded = *theirs;
    // Only the signature is swapped; the key, namespace and hash stay as ssh-keygen wrote them.
    // The SHA-1 signature verified above over the same data, so the refusal is due to its
    // algorithm.
    downgraded.signature = sha1;
    EXPECT_FALSE(testsupport::sshKeygenChecks(dir, testsupport::armourSshSignature(downgraded), "file", message));
}

// The openssl tool verifies our raw signature of each name with the digest the
// name gives, and with no other.
TEST(Ssh2RsaInteropTest, OpensslVerifiesEachNameWithItsDigest) {
    if (!testsupport::haveCommand("openssl")) GTEST_SKIP() << "openssl is not installed";
    const auto& s = suite();
    testsupport::ScratchDirectory dir;
    const std::string pub = (dir / "pub.pem").string(), data = (dir / "data").string(),
                      sig = (dir / "sig").string();
    // The openssl tool derives the public key from ssh-keygen's private key file, so none of our
    // key encoding takes part in the check.
    ASSERT_TRUE(testsupport::runCommand("openssl pkey -in '" + s.key.file.string() + "' -pubout -out '" + pub + "'"));
    const Bytes message = bytesOf("the exchange hash");
    testsupport::writeFile(data, message);
    // Each row pairs a name with its digest and a wrong one. The wrong digest is always one that
    // another row uses correctly, so openssl is known to support it.
    const struct {
        const char* name;
        const char* digest;
        const char* otherDigest;
    } CASES[] = {{"ssh-rsa", "sha1", "sha256"}, {"rsa-sha2-256", "sha256", "sha512"}, {"rsa-sha2-512", "sha512", "sha1"}};
    // Reads the signature file at the time of the call, so the loop must write sig before calling
    // it. A command result with a value counts as verified.
    const auto verifies = [&](const char* digest) {
        return testsupport::runCommand("openssl dgst -" + std::string(digest) + " -verify '" + pub + "' -signature '" +
                                       sig + "' '" + data + "' >/dev/null 2>&1")
            .has_value();
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const Bytes raw = s.pair.getPrivateKey()->sign(message, c.name);
        // A raw RSA signature is as long as the modulus: 3072 bits / 8 = 384 bytes, with no name
        // in front.
        EXPECT_EQ(raw.size(), 384u);
        testsupport::writeFile(sig, raw);
        EXPECT_TRUE(verifies(c.digest));
        // A failed command also gives false, so this line means something only together with the
        // passing check above, which uses the same files.
        EXPECT_FALSE(verifies(c.otherDigest));
    }
}

} // namespace
