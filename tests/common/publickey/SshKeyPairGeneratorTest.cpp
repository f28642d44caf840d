// Key generation by exact name, and the key utilities: generated keys are checked
// by ssh-keygen (their one-line text, and signatures in its -Y form).
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/publickey/SshKeyUtils.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/SshSigSupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using common::publickey::SshKeyPairGenerator;
using common::publickey::SshKeyUtils;
using common::ssh::SshException;
using testsupport::runCommand;
using testsupport::ScratchDirectory;

namespace {

TEST(SshKeyPairGeneratorTest, GeneratesByExactName) {
    const struct {
        const char* name;
        int32_t bits;
        const char* algorithm;  // of the public key, or none for a refusal
        const char* signedBy;   // signature name for ssh-keygen's check, or none (no Ed448 there)
        int32_t rsaBits;
    } cases[] = {
        {"ed25519", 0, "ssh-ed25519", "ssh-ed25519", 0},
        {"ssh-ed25519", 4096, "ssh-ed25519", "ssh-ed25519", 0},
        {"ed448", 0, "ssh-ed448", nullptr, 0},
        {"ssh-ed448", 17, "ssh-ed448", nullptr, 0},
        {"ecdsa", 256, "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", 0},
        {"ecdsa", 384, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", 0},
        {"ecdsa", 521, "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", 0},
        {"ssh-rsa", 3072, "ssh-rsa", "rsa-sha2-512", 3072},
        {"rsa", 2048, "ssh-rsa", "rsa-sha2-256", 2048},
        {"RSA", 2048, "ssh-rsa", "rsa-sha2-512", 2048},
    };
    ScratchDirectory dir;
    static constexpr uint8_t MESSAGE[] = "generated key check";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.bits));
        const auto pair = SshKeyPairGenerator::generateKeyPair(c.name, c.bits);
        ASSERT_TRUE(pair.getPublicKey() && pair.getPrivateKey());
        EXPECT_EQ(pair.getPublicKey()->getAlgorithm(), c.algorithm);
        if (c.rsaBits) {
            EXPECT_EQ(pair.getPublicKey()->getBitLength(), c.rsaBits);
            EXPECT_NE(dynamic_cast<common::ssh::components::SshRsaPrivateCrtKey*>(pair.getPrivateKey().get()),
                      nullptr);
        }

        // The one-line text: ssh-keygen reads it and finds our fingerprint.
        const std::string line = SshKeyUtils::getFormattedKey(*pair.getPublicKey(), "");
        EXPECT_TRUE(line.starts_with(std::string(c.algorithm) + " "));
        EXPECT_EQ(SshKeyUtils::getPublicKey(line)->getEncoded(), pair.getPublicKey()->getEncoded());
        if (!c.signedBy) continue;
        testsupport::writeFile(dir / "k.pub", line + "\n");
        const auto listed = runCommand("ssh-keygen -l -E sha256 -f '" + (dir / "k.pub").string() + "'");
        ASSERT_TRUE(listed);
        EXPECT_NE(listed->find(pair.getPublicKey()->getFingerprint()), std::string::npos) << *listed;
        // The private key signs what ssh-keygen verifies.
        const auto armoured = testsupport::sshsigSign(pair, c.signedBy, "file", MESSAGE);
        EXPECT_TRUE(testsupport::sshKeygenChecks(dir, armoured, "file", MESSAGE));
    }
}

TEST(SshKeyPairGeneratorTest, RefusesOtherNamesAndSizes) {
    const struct {
        const char* name;
        int32_t bits;
        const char* message;
        int32_t reason;
    } cases[] = {
        {"ecdsa", 512, "Unsupported size 512", SshException::BAD_API_USAGE},
        {"ecdsa", 0, "Unsupported size 0", SshException::BAD_API_USAGE},
        {"dsa", 1024, "dsa is not supported", SshException::UNSUPPORTED_ALGORITHM},
        {"ssh-dss", 1024, "ssh-dss is not supported", SshException::UNSUPPORTED_ALGORITHM},
        {"Ed25519", 0, "Ed25519 is not supported", SshException::UNSUPPORTED_ALGORITHM},
        {"ECDSA", 256, "ECDSA is not supported", SshException::UNSUPPORTED_ALGORITHM},
        {"nonesuch", 0, "nonesuch is not supported", SshException::UNSUPPORTED_ALGORITHM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SshKeyPairGenerator::generateKeyPair(c.name, c.bits);
            ADD_FAILURE() << "generated";
        } catch (const SshException& e) {
            // The ECDSA generator adds the sizes it supports after the number.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
            EXPECT_EQ(e.getReason(), c.reason);
        }
    }
}

TEST(SshKeyUtilsTest, FormattedKeyAndBothTextForms) {
    ScratchDirectory dir;
    ASSERT_TRUE(runCommand("ssh-keygen -q -t ecdsa -N '' -C 'c' -f '" + (dir / "k").string() + "'"));
    const auto pubLine = testsupport::readFile(dir / "k.pub");
    const std::string line(pubLine.begin(), pubLine.end());
    const auto key = SshKeyUtils::getPublicKey(line);
    const std::string bare = line.substr(0, line.find(' ', line.find(' ') + 1));
    EXPECT_EQ(SshKeyUtils::getFormattedKey(*key, ""), bare);
    EXPECT_EQ(SshKeyUtils::getFormattedKey(*key, " \t "), bare);
    EXPECT_EQ(SshKeyUtils::getFormattedKey(*key, "me@there"), bare + " me@there");

    const auto rfc4716 = runCommand("ssh-keygen -e -m RFC4716 -f '" + (dir / "k.pub").string() + "'");
    ASSERT_TRUE(rfc4716);
    EXPECT_TRUE(SshKeyUtils::getPublicKey(*rfc4716)->equals(*key));

    try {
        SshKeyUtils::getPublicKey("not a key");
        ADD_FAILURE() << "parsed";
    } catch (const common::util::IOException& e) {
        EXPECT_STREQ(e.what(), "Unable to parse key, format could not be identified");
    }
}

TEST(SshKeyUtilsTest, ReadsCertificateLines) {
    const auto table = common::ssh::components::ComponentManager::getInstance().supportedPublicKeys().clone();
    if (!table->contains("ssh-ed25519-cert-v01@openssh.com")) GTEST_SKIP() << "no certificate types registered";
    ScratchDirectory dir;
    const std::string ca = (dir / "ca").string(), user = (dir / "u").string();
    ASSERT_TRUE(runCommand("ssh-keygen -q -t ed25519 -N '' -f '" + ca + "'"));
    ASSERT_TRUE(runCommand("ssh-keygen -q -t ed25519 -N '' -f '" + user + "'"));
    ASSERT_TRUE(runCommand("ssh-keygen -q -s '" + ca + "' -I id -n someone '" + user + ".pub' 2>/dev/null"));
    const auto cert = testsupport::readFile(user + "-cert.pub");
    const auto key = SshKeyUtils::getPublicKey(std::string(cert.begin(), cert.end()));
    EXPECT_EQ(key->getAlgorithm(), "ssh-ed25519-cert-v01@openssh.com");
}

} // namespace
