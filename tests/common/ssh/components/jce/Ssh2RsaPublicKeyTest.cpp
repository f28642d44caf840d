/*
 * Checks the three RSA public key classes against two outside references, the ssh-keygen tool and
 * direct OpenSSL calls, and then checks how a key pair signs. Small helpers build SSH blobs by
 * hand, so that the tests can feed key objects both well-formed and damaged input. The shared key
 * comes from suiteKey: its modulus and exponent go into key blobs for init, and signatures made
 * with it go to verifySignature. Two kinds of refusal are kept apart: a signature that does not
 * match returns false, while input that cannot be accepted raises SshException with a reason code.
 */
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"

#include "../../../util/CommandSupport.hpp"
#include "OpenSslCheckSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

using common::ssh::SshException;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPrivateKey;
using common::ssh::components::SshPublicKey;
using common::ssh::components::jce::EvpPkeyPtr;
using common::ssh::components::jce::Ssh2RsaPublicKey;
using common::ssh::components::jce::Ssh2RsaPublicKeySHA256;
using common::ssh::components::jce::Ssh2RsaPublicKeySHA512;
using common::util::BigInteger;
using common::util::ByteArrayWriter;
using testsupport::opensslSign;
using testsupport::opensslVerify;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// One generated key for the whole suite: RSA generation is slow under ASan.
EVP_PKEY* suiteKey(int bits = 2048) {
    // Both statics are built on the first call, whichever size is asked for, and live until the
    // program ends. The returned pointer is borrowed, so callers must not free it. A size other
    // than 2048 gives the 1023-bit key.
    static EvpPkeyPtr k2048(EVP_RSA_gen(2048));
    static EvpPkeyPtr k1023(EVP_RSA_gen(1023));
    return bits == 2048 ? k2048.get() : k1023.get();
}

// Signature layout: a length-prefixed name, then the length-prefixed raw signature. For
// "rsa-sha2-256" and a 2048-bit key that is 4 + 12 + 4 + 256 = 276 bytes.
Bytes blob(const std::string& name, const Bytes& raw) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeBinaryString(raw);
    return writer.toByteArray();
}

// Because bn is null on entry, OpenSSL allocates a new BIGNUM that the caller owns; it is handed
// to BigInteger::adopt instead of being freed here.
BigInteger param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return BigInteger::adopt(bn);
}

// The exponent goes before the modulus, as the key format demands. Nothing is validated, which
// lets the malformed-blob test pass in a foreign name, an even exponent or a negative modulus.
Bytes rsaBlob(const BigInteger& e, const BigInteger& n, const std::string& name = "ssh-rsa") {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeBigInteger(e);
    writer.writeBigInteger(n);
    return writer.toByteArray();
}

// Signs with OpenSSL's key: stands in for the private keys in the pair tests.
class OpenSslPrivateKey : public common::ssh::components::SshRsaPrivateKey {
public:
    // The key is borrowed without taking a reference, so it must outlive this object. The statics
    // in suiteKey meet that condition.
    explicit OpenSslPrivateKey(EVP_PKEY* key) : key_(key) {}
    Bytes sign(std::span<const uint8_t> data, const std::string& name) const override {
        // The signature name selects the digest. A name that is neither of the two SHA-2 names
        // falls through to SHA1, which is what "ssh-rsa" needs.
        const char* digest = name == "rsa-sha2-256" ? "SHA256" : name == "rsa-sha2-512" ? "SHA512" : "SHA1";
        return opensslSign(key_, digest, Bytes(data.begin(), data.end()));
    }
    // EVP_PKEY_eq returns 0 for different keys and a negative number when they cannot be compared,
    // so the result is tested against 1 and not for being non-zero.
    bool equals(const SshPrivateKey& other) const override {
        const auto* o = dynamic_cast<const OpenSslPrivateKey*>(&other);
        return o && EVP_PKEY_eq(o->key_, key_) == 1;
    }
    // A constant keeps the rule that equal keys have equal hash codes, which the pair test at the
    // end relies on when it compares two pairs.
    std::size_t hashCode() const override { return 7; }

private:
    EVP_PKEY* key_;
};

// A key made by ssh-keygen is read back from its .pub file, and the size and fingerprint that the
// tool reports are the expected values.
TEST(Ssh2RsaPublicKeyTest, BlobAndFingerprintMatchSshKeygen) {
    if (!testsupport::haveCommand("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    testsupport::ScratchDirectory dir;
    const std::string file = (dir / "k").string();
    ASSERT_TRUE(testsupport::runCommand("ssh-keygen -q -t rsa -b 2048 -N '' -f " + file));
    const auto listed = testsupport::runCommand("ssh-keygen -l -E sha256 -f " + file + ".pub");
    ASSERT_TRUE(listed);
    std::string bits, fingerprint;
    // The listing starts with the key size and then the fingerprint, separated by spaces, so two
    // extractions are enough and the rest of the line is ignored.
    std::istringstream(*listed) >> bits >> fingerprint;

    std::ifstream in(file + ".pub");
    std::string type, base64;
    in >> type >> base64;
    ASSERT_EQ(type, "ssh-rsa");
    const auto encoded = common::util::Base64::decode(base64);
    ASSERT_TRUE(encoded);

    Ssh2RsaPublicKey rsa;
    Ssh2RsaPublicKeySHA256 sha256;
    Ssh2RsaPublicKeySHA512 sha512;
    // The three classes differ in signature algorithm, not in key format. They are therefore
    // initialised from the same "ssh-rsa" blob and must give it back unchanged.
    for (SshPublicKey* key : std::initializer_list<SshPublicKey*>{&rsa, &sha256, &sha512}) {
        SCOPED_TRACE(key->getAlgorithm());
        key->init(*encoded, 0, encoded->size());
        EXPECT_EQ(key->getEncoded(), *encoded);
        EXPECT_EQ(key->getFingerprint(), fingerprint);
        EXPECT_EQ(key->getBitLength(), 2048);
        EXPECT_EQ(std::to_string(key->getBitLength()), bits);
        EXPECT_EQ(key->getEncodingAlgorithm(), "ssh-rsa");
    }
    // Equality and hash code depend on the key and not on the class, so objects of different RSA
    // classes holding one key can replace each other in a lookup.
    EXPECT_TRUE(rsa.equals(sha512));
    EXPECT_TRUE(sha256.equals(rsa));
    EXPECT_EQ(rsa.hashCode(), sha512.hashCode());
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(rsa.getSignatureLength(), 256);
}

TEST(Ssh2RsaPublicKeyTest, NamesPrioritiesAndFactories) {
    const Ssh2RsaPublicKey::Ssh2RsaPublicKeyFactory f1;
    const Ssh2RsaPublicKeySHA256::Ssh2RsaPublicKeySHA256Factory f2;
    const Ssh2RsaPublicKeySHA512::Ssh2RsaPublicKeySHA512Factory f3;
    // Each row ties a factory to the name, priority and security level that its product must
    // report. The higher SHA-2 priorities, 2100 and 2200 against 1000, go with the STRONG level.
    struct Case {
        const common::ssh::components::SshPublicKeyFactory* factory;
        std::string name;
        int32_t priority;
        common::ssh::SecurityLevel level;
    } cases[] = {{&f1, "ssh-rsa", 1000, common::ssh::SecurityLevel::WEAK},
                 {&f2, "rsa-sha2-256", 2100, common::ssh::SecurityLevel::STRONG},
                 {&f3, "rsa-sha2-512", 2200, common::ssh::SecurityLevel::STRONG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name that a factory registers must equal the algorithm name of the key it creates,
        // which is checked just below; otherwise a lookup by name would give a key that calls
        // itself something else.
        EXPECT_EQ(c.factory->getKeys(), std::vector<std::string>{c.name});
        EXPECT_TRUE(c.factory->isEnabledByDefault());
        const auto key = c.factory->create();
        EXPECT_EQ(key->getAlgorithm(), c.name);
        EXPECT_EQ(key->getSigningAlgorithm(), c.name);
        EXPECT_EQ(key->getPriority(), c.priority);
        EXPECT_EQ(key->getSecurityLevel(), c.level);
        EXPECT_EQ(key->test(), "default");
    }
}

TEST(Ssh2RsaPublicKeyTest, EncodesExponentThenModulus) {
    const BigInteger n = param(suiteKey(), OSSL_PKEY_PARAM_RSA_N);
    const Ssh2RsaPublicKey key(n, BigInteger(65537));
    // The first 18 bytes of the blob: length 7 and "ssh-rsa", then length 3 and the exponent.
    // 65537 is 0x010001, so its bytes are 1, 0, 1, and no zero byte is put in front because the
    // top bit is clear.
    const Bytes head{0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 0, 3, 1, 0, 1};
    const Bytes encoded = key.getEncoded();
    // This has to be fatal, since std::equal below reads head.size() bytes from encoded without a
    // bounds check.
    ASSERT_GT(encoded.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), encoded.begin()));
    EXPECT_EQ(encoded, rsaBlob(BigInteger(65537), n));
    EXPECT_EQ(key.getModulus(), n);
    // A second object built from the exported OpenSSL key must still be equal, so the modulus and
    // exponent survive the way out and back in.
    EXPECT_TRUE(key.equals(Ssh2RsaPublicKeySHA512(key.getJCEPublicKey())));
    EXPECT_EQ(EVP_PKEY_eq(key.getJCEPublicKey(), suiteKey()), 1);
}

// Signatures of OpenSSL verify here under the name's digest; the expected algorithm decides which
// names each object accepts in a blob.
TEST(Ssh2RsaPublicKeyTest, VerifiesOpenSslSignaturesUnderTheExpectedName) {
    const Bytes data = bytesOf("the exchange hash");
    const Ssh2RsaPublicKey rsa(suiteKey());
    const Ssh2RsaPublicKeySHA256 sha256(suiteKey());
    const Ssh2RsaPublicKeySHA512 sha512(suiteKey());
    // One signature per name over the same data, made with the digest that belongs to the name. In
    // the table below a refusal thus comes from the name and not from a bad signature.
    const std::map<std::string, Bytes> sigs{{"ssh-rsa", opensslSign(suiteKey(), "SHA1", data)},
                                            {"rsa-sha2-256", opensslSign(suiteKey(), "SHA256", data)},
                                            {"rsa-sha2-512", opensslSign(suiteKey(), "SHA512", data)}};
    enum class Outcome { VALID, REFUSED };
    // The plain "ssh-rsa" object takes all three names, while each SHA-2 object takes its own name
    // and no other. This stops a signature with another digest from passing as the agreed
    // algorithm.
    struct Case {
        const Ssh2RsaPublicKey* key;
        std::string name;
        Outcome outcome;
    } cases[] = {
        {&rsa, "ssh-rsa", Outcome::VALID},          {&rsa, "rsa-sha2-256", Outcome::VALID},
        {&rsa, "rsa-sha2-512", Outcome::VALID},     {&sha256, "rsa-sha2-256", Outcome::VALID},
        {&sha256, "ssh-rsa", Outcome::REFUSED},     {&sha256, "rsa-sha2-512", Outcome::REFUSED},
        {&sha512, "rsa-sha2-512", Outcome::VALID},  {&sha512, "ssh-rsa", Outcome::REFUSED},
        {&sha512, "rsa-sha2-256", Outcome::REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key->getAlgorithm() + " given " + c.name);
        const Bytes signature = blob(c.name, sigs.at(c.name));
        if (c.outcome == Outcome::VALID) {
            EXPECT_TRUE(c.key->verifySignature(signature, data));
            // With an accepted name but different data the answer is false, not an exception.
            EXPECT_FALSE(c.key->verifySignature(signature, bytesOf("other data")));
        } else {
            // A disallowed name must raise an error. Should the call return at all, with either
            // result, ADD_FAILURE marks the case as failed.
            try {
                c.key->verifySignature(signature, data);
                ADD_FAILURE() << "accepted";
            } catch (const SshException& e) {
                EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
            }
        }
    }
    // A raw signature is checked under the object's own name.
    EXPECT_TRUE(sha512.verifySignature(sigs.at("rsa-sha2-512"), data));
    // No name comes with the raw bytes, so the SHA-256 signature is checked with SHA-512 and
    // simply fails to match.
    EXPECT_FALSE(sha512.verifySignature(sigs.at("rsa-sha2-256"), data));
    EXPECT_TRUE(rsa.verifySignature(sigs.at("ssh-rsa"), data));
}

TEST(Ssh2RsaPublicKeyTest, RestoresADroppedLeadingZero) {
    const Ssh2RsaPublicKeySHA256 key(suiteKey());
    // The top byte of a signature is zero roughly once in 128 to 256 messages, depending on the
    // modulus. The message changes on each round to get a new signature, and 5000 rounds make a
    // miss very unlikely.
    for (int i = 0; i < 5000; ++i) {
        const Bytes data = bytesOf("message " + std::to_string(i));
        const Bytes sig = opensslSign(suiteKey(), "SHA256", data);
        ASSERT_EQ(sig.size(), 256u);
        if (sig[0] != 0) continue;
        // Drops the zero byte, leaving 255 bytes. The number is the same, but the length no longer
        // fits the modulus.
        const Bytes shortened(sig.begin() + 1, sig.end());
        EXPECT_TRUE(key.verifySignature(shortened, data));
        EXPECT_TRUE(key.verifySignature(blob("rsa-sha2-256", shortened), data));
        EXPECT_TRUE(key.verifyJCESignature(shortened, "rsa-sha2-256", data, true));
        // The last argument allows the padding. Without it the short signature is an error, which
        // shows that the successes above come from the restored byte.
        EXPECT_THROW(key.verifyJCESignature(shortened, "rsa-sha2-256", data, false), SshException);
        return;
    }
    // Finding no candidate proves nothing about the padding, so the test is skipped and not
    // counted as passed.
    GTEST_SKIP() << "no signature with a leading zero byte";
}

TEST(Ssh2RsaPublicKeyTest, MalformedSignaturesAreRefused) {
    const Bytes data = bytesOf("data");
    const Ssh2RsaPublicKeySHA512 key(suiteKey());
    const Bytes good = blob("rsa-sha2-512", opensslSign(suiteKey(), "SHA512", data));
    Bytes trailing = good;
    trailing.push_back(0);
    // The length field still promises 256 signature bytes, but 255 remain.
    Bytes truncated(good.begin(), good.end() - 1);
    struct Case {
        std::string label;
        Bytes signature;
    } cases[] = {
        {"shorter than a length", {0, 0, 1}},
        {"truncated blob", truncated},
        {"trailing bytes", trailing},
        {"unknown name", blob("rsa-sha2-384", opensslSign(suiteKey(), "SHA384", data))},
        {"name without signature", [] { ByteArrayWriter w; w.writeString("rsa-sha2-512"); return w.toByteArray(); }()},
        {"raw of wrong length", Bytes(300, 0xff)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            const bool ok = key.verifySignature(c.signature, data);
            // A raw array of the wrong length is a mismatch once padding cannot help.
            EXPECT_FALSE(ok);
            // Of the listed inputs, the raw array of wrong length is the one that may return a
            // result. If another case gets this far without throwing, the label comparison fails.
            EXPECT_EQ(c.label, "raw of wrong length");
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
        }
    }
    // An array whose first uint32 is 0 is taken whole as a raw signature.
    Bytes zeros(256, 0);
    // The array has the length of a real signature for this key, so the outcome is an ordinary
    // mismatch and no exception.
    EXPECT_FALSE(key.verifySignature(zeros, data));
}

TEST(Ssh2RsaPublicKeyTest, MalformedBlobsAreRefused) {
    const BigInteger e = param(suiteKey(), OSSL_PKEY_PARAM_RSA_E);
    const BigInteger n = param(suiteKey(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes good = rsaBlob(e, n);
    Bytes trailing = good;
    trailing.push_back(1);
    // The cause separates two stages. Blobs that fail while being read have no cause, while those
    // that read well but hold unusable numbers carry the error raised when the key was built.
    struct Case {
        std::string label;
        Bytes blob;
        std::string message;
        bool hasCause;
    } cases[] = {
        {"own name in the blob", rsaBlob(e, n, "rsa-sha2-256"), "The encoded key is not ssh-rsa", false},
        {"truncated", Bytes(good.begin(), good.end() - 10), "Failed to read encoded key data", false},
        {"name only", Bytes(good.begin(), good.begin() + 11), "Failed to read encoded key data", false},
        {"empty", {}, "Failed to read encoded key data", false},
        {"trailing bytes", trailing, "Failed to read encoded key data", false},
        {"under 1024 bits",
         rsaBlob(param(suiteKey(1023), OSSL_PKEY_PARAM_RSA_E), param(suiteKey(1023), OSSL_PKEY_PARAM_RSA_N)),
         "Failed to obtain RSA key instance from JCE", true},
        {"even exponent", rsaBlob(BigInteger(65536), n), "Failed to obtain RSA key instance from JCE", true},
        {"negative modulus", rsaBlob(e, BigInteger(-5)), "Failed to obtain RSA key instance from JCE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new object per case, so that no state from an earlier init can affect the result.
        Ssh2RsaPublicKeySHA256 key;
        try {
            key.init(c.blob, 0, c.blob.size());
            ADD_FAILURE() << "accepted";
        } catch (const SshException& ex) {
            EXPECT_EQ(ex.getReason(), SshException::INTERNAL_ERROR);
            EXPECT_STREQ(ex.what(), c.message.c_str());
            EXPECT_EQ(common::util::causeOf(ex) != nullptr, c.hasCause);
        }
    }
    // The length bounds the read even when the array goes on.
    Ssh2RsaPublicKey key;
    // Cuts off the last modulus byte by the length argument alone. The next call does the
    // opposite: the array has one byte too many, but the length leaves it out, so init succeeds.
    EXPECT_THROW(key.init(good, 0, good.size() - 1), SshException);
    EXPECT_NO_THROW(key.init(trailing, 0, good.size()));
    // The constructor that takes an OpenSSL key applies the size limit too, so a 1023-bit key
    // cannot get in by that way.
    EXPECT_THROW(Ssh2RsaPublicKey(suiteKey(1023)), SshException);
}

TEST(SshKeyPairTest, SignsIntoABlobUnderTheGivenName) {
    const auto publicKey = std::make_shared<Ssh2RsaPublicKey>(suiteKey());
    const SshKeyPair pair(std::make_shared<OpenSslPrivateKey>(suiteKey()), publicKey);
    const Bytes data = bytesOf("user auth request");
    // The pair's public key is a plain "ssh-rsa" object, yet the signature follows the name given
    // here, so "rsa-sha2-256" must lead to SHA-256.
    const Bytes signature = pair.sign(publicKey.get(), "rsa-sha2-256", data);
    common::util::ByteArrayReader reader(signature);
    EXPECT_EQ(reader.readString(), "rsa-sha2-256");
    const Bytes raw = reader.readBinaryString();
    // Nothing may follow the name and the raw signature, because the verifier refuses trailing
    // bytes.
    EXPECT_EQ(reader.available(), 0u);
    EXPECT_TRUE(opensslVerify(suiteKey(), "SHA256", raw, data));
    // The public-key argument is not used.
    EXPECT_EQ(pair.sign(nullptr, "rsa-sha2-256", data), signature);
    EXPECT_TRUE(Ssh2RsaPublicKeySHA256(suiteKey()).verifySignature(signature, data));
    EXPECT_TRUE(Ssh2RsaPublicKeySHA256(suiteKey()).verifySignature(raw, data));

    // Holds separate key objects and another public key class, so the equality below must come
    // from the key material and not from object identity.
    const SshKeyPair same(std::make_shared<OpenSslPrivateKey>(suiteKey()),
                          std::make_shared<Ssh2RsaPublicKeySHA512>(suiteKey()));
    EXPECT_TRUE(pair.equals(same));
    EXPECT_EQ(pair.hashCode(), same.hashCode());
    const SshKeyPair noPublic(std::make_shared<OpenSslPrivateKey>(suiteKey()), nullptr);
    // Without a public key a pair has nothing to compare, and it is not equal even to itself.
    EXPECT_FALSE(noPublic.equals(noPublic));
    EXPECT_FALSE(pair.equals(noPublic));
    // Signing with a pair that was built without keys gives an IOException, not the SshException
    // used by the key classes.
    EXPECT_THROW(SshKeyPair().sign(nullptr, "ssh-rsa", data), common::util::IOException);
}

} // namespace
