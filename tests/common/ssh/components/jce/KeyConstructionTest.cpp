// Key construction from numbers and RSA key generation through the registry.
#include "common/ssh/components/ComponentManager.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/Ssh2DsaPrivateKey.hpp"
#include "common/ssh/components/jce/Ssh2DsaPublicKey.hpp"
#include "common/ssh/components/jce/Ssh2RsaPrivateKey.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "SshKeygenSupport.hpp"
#include "OpenSslCheckSupport.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using common::ssh::SshException;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshKeyPair;
using common::ssh::components::jce::Ssh2DsaPrivateKey;
using common::ssh::components::jce::Ssh2DsaPublicKey;
using common::ssh::components::jce::Ssh2RsaPrivateCrtKey;
using common::ssh::components::jce::Ssh2RsaPrivateKey;
using common::ssh::components::jce::Ssh2RsaPublicKey;
using common::ssh::components::jce::Ssh2RsaPublicKeySHA512;
using common::util::BigInteger;
using testsupport::keyParam;
using testsupport::opensslVerify;
using testsupport::PkeyPtr;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

const ComponentManager& registry() { return ComponentManager::getInstance(); }

EVP_PKEY* rsaKey() {
    static PkeyPtr key(EVP_RSA_gen(2048));
    return key.get();
}

BigInteger rsa(const char* name) { return keyParam(rsaKey(), name); }

const testsupport::SshKeygenKey& dsaKey() {
    static testsupport::ScratchDirectory dir;
    static const auto key = testsupport::sshKeygenGenerate(dir, "dsa", "dsa");
    if (!key) throw std::runtime_error("ssh-keygen made no DSA key");
    return *key;
}

BigInteger dsa(const char* name) { return keyParam(dsaKey().key.get(), name); }

TEST(KeyConstructionTest, RsaKeysFromTheirNumbers) {
    const BigInteger n = rsa(OSSL_PKEY_PARAM_RSA_N), e = rsa(OSSL_PKEY_PARAM_RSA_E), d = rsa(OSSL_PKEY_PARAM_RSA_D);
    const auto publicKey = registry().createRsaPublicKey(n, e);
    ASSERT_TRUE(dynamic_cast<Ssh2RsaPublicKey*>(publicKey.get()));
    EXPECT_EQ(publicKey->getAlgorithm(), "ssh-rsa");
    common::util::ByteArrayWriter expected;
    expected.writeString("ssh-rsa");
    expected.writeBigInteger(BigInteger(65537));
    expected.writeBigInteger(n);
    ASSERT_EQ(e, BigInteger(65537));
    EXPECT_EQ(publicKey->getEncoded(), expected.toByteArray());

    // Without CRT numbers the key still takes e, which every key file carries.
    const auto plain = registry().createRsaPrivateKey(n, d, e);
    const auto crt = registry().createRsaPrivateCrtKey(
        n, e, d, rsa(OSSL_PKEY_PARAM_RSA_FACTOR1), rsa(OSSL_PKEY_PARAM_RSA_FACTOR2),
        rsa(OSSL_PKEY_PARAM_RSA_EXPONENT1), rsa(OSSL_PKEY_PARAM_RSA_EXPONENT2), rsa(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    EXPECT_TRUE(dynamic_cast<Ssh2RsaPrivateKey*>(plain.get()));
    EXPECT_TRUE(dynamic_cast<Ssh2RsaPrivateCrtKey*>(crt.get()));
    const Bytes data = bytesOf("user auth request");
    for (const common::ssh::components::SshPrivateKey* key :
         std::initializer_list<const common::ssh::components::SshPrivateKey*>{plain.get(), crt.get()}) {
        const Bytes signature = key->sign(data, "rsa-sha2-512");
        EXPECT_TRUE(opensslVerify(rsaKey(), "SHA512", signature, data));
        EXPECT_TRUE(Ssh2RsaPublicKeySHA512(publicKey->getJCEPublicKey()).verifySignature(signature, data));
    }
}

TEST(KeyConstructionTest, DsaKeysFromTheirNumbers) {
    const BigInteger p = dsa(OSSL_PKEY_PARAM_FFC_P), q = dsa(OSSL_PKEY_PARAM_FFC_Q), g = dsa(OSSL_PKEY_PARAM_FFC_G),
                     x = dsa(OSSL_PKEY_PARAM_PRIV_KEY), y = dsa(OSSL_PKEY_PARAM_PUB_KEY);
    const auto publicKey = registry().createDsaPublicKey(p, q, g, y);
    const auto privateKey = registry().createDsaPrivateKey(p, q, g, x, y);
    ASSERT_TRUE(dynamic_cast<Ssh2DsaPublicKey*>(publicKey.get()));
    ASSERT_TRUE(dynamic_cast<Ssh2DsaPrivateKey*>(privateKey.get()));
    EXPECT_EQ(publicKey->getEncoded(), dsaKey().blob);
    EXPECT_EQ(publicKey->getFingerprint(), dsaKey().fingerprint);

    const SshKeyPair pair(privateKey, publicKey);
    const Bytes data = bytesOf("user auth request");
    const Bytes signature = pair.sign(publicKey.get(), "ssh-dss", data);
    EXPECT_TRUE(publicKey->verifySignature(signature, data));
    EXPECT_FALSE(publicKey->verifySignature(signature, bytesOf("other")));
}

// What the library or the key classes refuse reaches the caller as INTERNAL_ERROR
// with the refusal as cause and its message.
TEST(KeyConstructionTest, RefusedNumbersCarryTheCause) {
    const BigInteger n = rsa(OSSL_PKEY_PARAM_RSA_N), e = rsa(OSSL_PKEY_PARAM_RSA_E), d = rsa(OSSL_PKEY_PARAM_RSA_D);
    const BigInteger p = dsa(OSSL_PKEY_PARAM_FFC_P), q = dsa(OSSL_PKEY_PARAM_FFC_Q), g = dsa(OSSL_PKEY_PARAM_FFC_G),
                     y = dsa(OSSL_PKEY_PARAM_PUB_KEY);
    const BigInteger zero, one(1);
    PkeyPtr small(EVP_RSA_gen(768));
    ASSERT_TRUE(small);
    const BigInteger smallN = keyParam(small.get(), OSSL_PKEY_PARAM_RSA_N);
    const struct {
        const char* name;
        std::function<void()> make;
    } CASES[] = {
        {"RsaPublicZeroModulus", [&] { registry().createRsaPublicKey(zero, e); }},
        {"RsaPublicEvenExponent", [&] { registry().createRsaPublicKey(n, BigInteger(65536)); }},
        {"RsaPublicUnder1024Bits", [&] { registry().createRsaPublicKey(smallN, e); }},
        {"RsaPrivateZeroExponent", [&] { registry().createRsaPrivateKey(n, zero, e); }},
        {"RsaPrivateUnder1024Bits", [&] { registry().createRsaPrivateKey(smallN, d, e); }},
        {"RsaCrtZeroNumbers", [&] { registry().createRsaPrivateCrtKey(zero, zero, zero, zero, zero, zero, zero, zero); }},
        {"DsaPublicZeros", [&] { registry().createDsaPublicKey(zero, zero, zero, zero); }},
        {"DsaPublicNegativeY", [&] { registry().createDsaPublicKey(p, q, g, BigInteger(-1)); }},
        {"DsaPrivateZeroX", [&] { registry().createDsaPrivateKey(p, q, g, zero, y); }},
        {"DsaPrivateXBeyondQ", [&] { registry().createDsaPrivateKey(p, q, g, q, y); }},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        try {
            c.make();
            ADD_FAILURE() << "accepted";
        } catch (const SshException& ex) {
            EXPECT_EQ(ex.getReason(), SshException::INTERNAL_ERROR);
            ASSERT_NE(common::util::causeOf(ex), nullptr);
            EXPECT_EQ(std::string(ex.what()), common::util::messageOf(common::util::causeOf(ex)).value_or("?"));
        }
    }
}

TEST(KeyConstructionTest, GeneratedRsaPairMatchesSshKeygensView) {
    const SshKeyPair pair = registry().generateRsaKeyPair(3072);
    const auto& publicKey = pair.getPublicKey();
    ASSERT_TRUE(publicKey && pair.getPrivateKey());
    EXPECT_EQ(publicKey->getAlgorithm(), "ssh-rsa");
    EXPECT_EQ(publicKey->getBitLength(), 3072);
    ASSERT_TRUE(dynamic_cast<const Ssh2RsaPrivateCrtKey*>(pair.getPrivateKey().get()));
    // The public object holds no private numbers.
    BIGNUM* d = nullptr;
    EXPECT_NE(EVP_PKEY_get_bn_param(publicKey->getJCEPublicKey(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
    BN_clear_free(d);
    ERR_clear_error();

    const Bytes data = bytesOf("session id");
    const Ssh2RsaPublicKeySHA512 sha512(publicKey->getJCEPublicKey());
    EXPECT_TRUE(sha512.verifySignature(pair.sign(publicKey.get(), "rsa-sha2-512", data), data));

    if (!testsupport::haveCommand("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
    testsupport::ScratchDirectory dir;
    testsupport::writeFile(dir / "k.pub", "ssh-rsa " + common::util::Base64::encodeBytes(publicKey->getEncoded(), true) +
                                              " generated\n");
    const auto listed = testsupport::runCommand("ssh-keygen -l -E sha256 -f '" + (dir / "k.pub").string() + "'");
    ASSERT_TRUE(listed);
    std::string bits, fingerprint;
    std::istringstream(*listed) >> bits >> fingerprint;
    EXPECT_EQ(bits, "3072");
    EXPECT_EQ(fingerprint, publicKey->getFingerprint());
}

// Nothing under 2048 bits is generated; the refusal names the size.
TEST(KeyConstructionTest, RsaGenerationRefusesSmallKeys) {
    for (const int32_t bits : {-1, 0, 512, 1024, 2047}) {
        SCOPED_TRACE(bits);
        try {
            registry().generateRsaKeyPair(bits);
            ADD_FAILURE() << "generated";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
            EXPECT_EQ(common::util::causeOf(e), nullptr);
            EXPECT_NE(std::string(e.what()).find("RSA keys of " + std::to_string(bits) + " bits"), std::string::npos)
                << e.what();
        }
    }
    const SshKeyPair smallest = registry().generateRsaKeyPair(2048);
    EXPECT_EQ(smallest.getPublicKey()->getBitLength(), 2048);
    EXPECT_FALSE(smallest.getPublicKey()->equals(*registry().generateRsaKeyPair(2048).getPublicKey()));
}


// A generator the library cannot provide: the failure reaches the caller as
// INTERNAL_ERROR with the library's refusal as cause and its message.
TEST(KeyConstructionTest, FailedGenerationCarriesTheCausesMessage) {
    auto& manager = registry();
    // No provider matches: every fetch under the default properties fails.
    ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=absent-for-this-test"), 1);
    const struct {
        const char* name;
        std::function<void()> generate;
    } CASES[] = {
        {"Ecdsa", [&] { manager.generateEcdsaKeyPair(256); }},
        {"Ed25519", [&] { manager.generateEd25519KeyPair(); }},
        {"Ed448", [&] { manager.generateEd448KeyPair(); }},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        try {
            c.generate();
            ADD_FAILURE() << "generated";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
            ASSERT_NE(common::util::causeOf(e), nullptr);
            const auto cause = common::util::messageOf(common::util::causeOf(e));
            ASSERT_TRUE(cause);
            EXPECT_NE(cause->find("KeyPairGenerator not available"), std::string::npos) << *cause;
            EXPECT_EQ(std::string(e.what()), *cause);
        }
    }
    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    ERR_clear_error();
    EXPECT_EQ(manager.generateEd25519KeyPair().getPublicKey()->getAlgorithm(), "ssh-ed25519");
}

} // namespace
