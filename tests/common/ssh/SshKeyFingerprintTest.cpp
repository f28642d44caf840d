/*
 * Checks the text SshKeyFingerprint makes from a key's encoded bytes: the digest name, a colon and
 * the hash in unpadded Base64. One test generates real keys with ssh-keygen and compares the
 * tool's listing with the result for the same public key. The others use the fixed bytes "abc",
 * either directly or through a small key class that can be told to fail. Both call forms are
 * covered, bytes with a digest name and a key object, and so are their different error types.
 */
#include "common/ssh/SshKeyFingerprint.hpp"

#include "../util/CommandSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace common::ssh {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Fingerprints of keys that ssh-keygen makes now, compared with what it prints.
TEST(SshKeyFingerprintTest, EqualsSshKeygenForEveryKeyType) {
    if (!testsupport::haveCommand("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    testsupport::ScratchDirectory dir;
    const struct {
        const char* name;
        const char* options;
    } KEYS[] = {
        {"ed25519", "-t ed25519"},
        {"rsa", "-t rsa -b 2048"},
        {"ecdsa256", "-t ecdsa -b 256"},
        {"ecdsa521", "-t ecdsa -b 521"},
    };
    for (const auto& k : KEYS) {
        SCOPED_TRACE(k.name);
        const std::string file = (dir / k.name).string();
        // The passphrase is given on the command line, so ssh-keygen does not stop to ask for one.
        // ASSERT ends the test on failure because the steps below read the files written here.
        ASSERT_TRUE(testsupport::runCommand(std::string("ssh-keygen -q -N '' -C test ") + k.options + " -f " + file));
        const auto listed = testsupport::runCommand("ssh-keygen -l -E sha256 -f " + file + ".pub");
        ASSERT_TRUE(listed);
        std::istringstream fields(*listed);
        std::string bits, expected;
        // The listing starts with the key size and then the fingerprint; the comment and key type
        // after them are not read.
        fields >> bits >> expected;

        const auto line = testsupport::readFile(file + ".pub");
        std::istringstream pub(std::string(line.begin(), line.end()));
        std::string algorithm, blobText;
        pub >> algorithm >> blobText;
        // A .pub line holds the algorithm, the Base64 key and a comment. The fingerprint covers
        // the decoded key bytes only, not the text of the line.
        const auto blob = common::util::Base64::decode(blobText);
        ASSERT_TRUE(blob);

        const std::string fingerprint = SshKeyFingerprint::getFingerprint(*blob, "SHA256");
        EXPECT_EQ(fingerprint, expected);
        EXPECT_EQ(fingerprint.size(), 7u + 43u); // "SHA256:" and 43 characters
        EXPECT_NE(fingerprint.back(), '=');
    }
}

TEST(SshKeyFingerprintTest, NamesTheDigestItWasAskedFor) {
    const auto blob = bytesOf("abc");
    const struct {
        const char* name;
        // Base64 carries 6 bits per character, rounded up: MD5's 128 bits need 22 characters,
        // SHA-1's 160 need 27, 256 need 43, 384 exactly 64, and 512 need 86.
        std::size_t characters; // unpadded Base64 of the hash
    } DIGESTS[] = {
        {"MD5", 22}, {"SHA-1", 27}, {"SHA1", 27}, {"SHA-256", 43}, {"SHA256", 43},
        {"SHA-384", 64}, {"SHA384", 64}, {"SHA-512", 86}, {"SHA512", 86},
    };
    for (const auto& d : DIGESTS) {
        SCOPED_TRACE(d.name);
        const std::string fingerprint = SshKeyFingerprint::getFingerprint(blob, d.name);
        // The prefix repeats the name as the caller spelled it, so "SHA-1" and "SHA1" give
        // different texts for the same hash.
        EXPECT_EQ(fingerprint.substr(0, fingerprint.find(':')), d.name);
        // The 1 is the colon: "MD5:" plus 22 characters makes 26, and 26 - 3 - 1 = 22.
        EXPECT_EQ(fingerprint.size() - std::string(d.name).size() - 1, d.characters);
    }
    // FIPS 180-2's "abc" vector: ba7816bf... in Base64, padding removed.
    EXPECT_EQ(SshKeyFingerprint::getFingerprint(blob, "SHA256"), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

TEST(SshKeyFingerprintTest, RefusesADigestTheTableLacks) {
    try {
        SshKeyFingerprint::getFingerprint(bytesOf("abc"), "sha256"); // names are exact
        FAIL() << "no error";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "sha256 is not supported");
        EXPECT_EQ(e.getReason(), SshException::UNSUPPORTED_ALGORITHM);
    }
}

// A key with fixed answers. The tests here depend on getEncoded and getFingerprint; the other
// overrides just return constants, do nothing or compare addresses.
class FixedKey : public components::SshPublicKey {
public:
    explicit FixedKey(bool broken) : broken_(broken) {}
    std::string getAlgorithm() const override { return "test-key"; }
    int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::vector<uint8_t> getEncoded() const override { return bytesOf("abc"); }
    std::string getFingerprint() const override {
        // Stands for a key that cannot be encoded. The key form of getFingerprint must turn this
        // SshException into an IllegalStateException.
        if (broken_) throw SshException("cannot encode", SshException::INTERNAL_ERROR);
        return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
    }
    std::string getSigningAlgorithm() const override { return "test-key"; }
    void init(std::span<const uint8_t>, std::size_t, std::size_t) override {}
    std::string test() override { return "default"; }
    bool verifySignature(std::span<const uint8_t>, std::span<const uint8_t>) const override { return false; }
    bool equals(const components::SshPublicKey& other) const override { return &other == this; }
    std::size_t hashCode() const override { return 0; }

private:
    bool broken_;
};

TEST(SshKeyFingerprintTest, KeyFormTurnsTheKeysFailureIntoAStateError) {
    // The key form must agree with the byte form for the same "abc" bytes and the SHA256 digest.
    EXPECT_EQ(SshKeyFingerprint::getFingerprint(FixedKey(false)),
              SshKeyFingerprint::getFingerprint(bytesOf("abc"), "SHA256"));
    try {
        SshKeyFingerprint::getFingerprint(FixedKey(true));
        FAIL() << "no error";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "cannot encode");
        try {
            // The new error keeps the message, and the original SshException stays nested in it,
            // so its reason code can still be read.
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const SshException& cause) {
            EXPECT_EQ(cause.getReason(), SshException::INTERNAL_ERROR);
        }
    }
}

} // namespace
} // namespace common::ssh
