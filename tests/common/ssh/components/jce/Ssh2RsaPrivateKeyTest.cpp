/*
 * Checks RSA signing, equality and key validation in process, with OpenSSL as the reference. One
 * generated 2048-bit key serves the whole file: its numbers are read out to build private keys,
 * while the public key objects wrap the library key directly. Signatures made from the numbers are
 * then verified against the original key, so a number lost or swapped on the way shows up as a
 * failed check. Raw signatures and name-carrying blobs are tested apart because a wrong algorithm
 * shows differently in each.
 */
#include "common/ssh/components/jce/Ssh2RsaPrivateKey.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"
#include "OpenSslCheckSupport.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

namespace {

using common::ssh::SshException;
using common::ssh::components::SshKeyPair;
using common::ssh::components::jce::EvpPkeyPtr;
using common::ssh::components::jce::Ssh2RsaPrivateCrtKey;
using common::ssh::components::jce::Ssh2RsaPrivateKey;
using common::ssh::components::jce::Ssh2RsaPublicKey;
using common::ssh::components::jce::Ssh2RsaPublicKeySHA256;
using common::ssh::components::jce::Ssh2RsaPublicKeySHA512;
using common::util::BigInteger;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

EVP_PKEY* suiteKey() {
    // Generated on the first call and owned by the static, so callers borrow the pointer and must
    // not free it.
    static EvpPkeyPtr key(EVP_RSA_gen(2048));
    return key.get();
}

BigInteger param(const char* name) {
    // Starting from null makes OpenSSL allocate the number and leave it to the caller to free;
    // adopt hands that duty to the BigInteger.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(suiteKey(), name, &bn);
    return BigInteger::adopt(bn);
}

// Builds a new object from the numbers on every call, which lets the equality test compare two
// separate objects holding the same key.
Ssh2RsaPrivateCrtKey crtKey() {
    return Ssh2RsaPrivateCrtKey(param(OSSL_PKEY_PARAM_RSA_N), param(OSSL_PKEY_PARAM_RSA_E),
                                param(OSSL_PKEY_PARAM_RSA_D), param(OSSL_PKEY_PARAM_RSA_FACTOR1),
                                param(OSSL_PKEY_PARAM_RSA_FACTOR2), param(OSSL_PKEY_PARAM_RSA_EXPONENT1),
                                param(OSSL_PKEY_PARAM_RSA_EXPONENT2), param(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
}

// Verifies with OpenSSL and the generated key itself, so the result does not depend on our public
// key classes.
bool opensslVerify(const char* digest, const Bytes& sig, const Bytes& data) {
    return testsupport::opensslVerify(suiteKey(), digest, sig, data);
}

// Our signatures verify with OpenSSL under the digest the name gives, and with our
// public key under that name only.
TEST(Ssh2RsaPrivateKeyTest, SignsWithTheHashTheNameGives) {
    const Bytes data = bytesOf("session id and request");
    const Ssh2RsaPrivateCrtKey crt = crtKey();
    const Ssh2RsaPrivateKey plain(param(OSSL_PKEY_PARAM_RSA_N), param(OSSL_PKEY_PARAM_RSA_E),
                                  param(OSSL_PKEY_PARAM_RSA_D));
    const Ssh2RsaPublicKey publicKey(suiteKey());
    // The "other" row fixes the fallback: a name the signer does not know is signed with SHA-1, as
    // "ssh-rsa" is.
    struct Case {
        std::string name;
        const char* digest;
    } cases[] = {{"ssh-rsa", "SHA1"}, {"rsa-sha2-256", "SHA256"}, {"rsa-sha2-512", "SHA512"}, {"other", "SHA1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sig = crt.sign(data, c.name);
        // 2048 bits / 8 = 256 bytes, so this is the bare signature without a name.
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_TRUE(opensslVerify(c.digest, sig, data));
        EXPECT_EQ(plain.sign(data, c.name), sig); // PKCS#1 v1.5 is deterministic
        // The fallback is a matter of signing, so the "other" signature is verified under
        // "ssh-rsa", the name that shares its digest.
        const std::string verifyName = c.name == "other" ? "ssh-rsa" : c.name;
        EXPECT_TRUE(publicKey.verifyJCESignature(sig, verifyName, data, false));
    }
    const Bytes sha512 = crt.sign(data, "rsa-sha2-512");
    EXPECT_FALSE(publicKey.verifyJCESignature(sha512, "ssh-rsa", data, false));
    EXPECT_TRUE(Ssh2RsaPublicKeySHA512(suiteKey()).verifySignature(sha512, data));
    // The bare signature carries no name that could be refused, so the wrong class fails on the
    // digest and returns false. A blob with the wrong name throws instead, as the key pair test
    // shows.
    EXPECT_FALSE(Ssh2RsaPublicKeySHA256(suiteKey()).verifySignature(sha512, data));
}

TEST(Ssh2RsaPrivateKeyTest, EqualityFollowsClassAndKey) {
    const Ssh2RsaPrivateCrtKey a = crtKey();
    const Ssh2RsaPrivateCrtKey b = crtKey();
    // Wraps the library key instead of taking its numbers; both ways of building must give equal
    // keys.
    const Ssh2RsaPrivateCrtKey wrapped(suiteKey());
    const Ssh2RsaPrivateKey plain(param(OSSL_PKEY_PARAM_RSA_N), param(OSSL_PKEY_PARAM_RSA_E),
                                  param(OSSL_PKEY_PARAM_RSA_D));
    EXPECT_TRUE(a.equals(b));
    EXPECT_EQ(a.hashCode(), b.hashCode());
    EXPECT_TRUE(a.equals(wrapped));
    EXPECT_TRUE(plain.equals(plain));
    // Both objects have the same n, e and d, yet the classes differ. Both directions are checked
    // because equality has to be symmetric.
    EXPECT_FALSE(a.equals(plain));
    EXPECT_FALSE(plain.equals(a));

    EvpPkeyPtr other(EVP_RSA_gen(2048));
    EXPECT_FALSE(a.equals(Ssh2RsaPrivateCrtKey(other.get())));
}

TEST(Ssh2RsaPrivateKeyTest, KeyPairBlobVerifiesWithThePublicKey) {
    const SshKeyPair pair(std::make_shared<Ssh2RsaPrivateCrtKey>(crtKey()),
                          std::make_shared<Ssh2RsaPublicKey>(suiteKey()));
    const Bytes data = bytesOf("data");
    for (const std::string name : {"rsa-sha2-256", "rsa-sha2-512"}) {
        SCOPED_TRACE(name);
        // Passing the public key or nullptr must give the same blob. Comparing bytes works because
        // the signature has no random part.
        const Bytes blob = pair.sign(pair.getPublicKey().get(), name, data);
        EXPECT_TRUE(pair.getPublicKey()->verifySignature(blob, data));
        EXPECT_EQ(blob, pair.sign(nullptr, name, data));
    }
    // An ssh-rsa blob is refused where rsa-sha2-512 is expected.
    EXPECT_THROW(Ssh2RsaPublicKeySHA512(suiteKey()).verifySignature(pair.sign(nullptr, "ssh-rsa", data), data),
                 SshException);
}

// Size limits and the checks OpenSSL leaves out: a zero key would otherwise sign.
TEST(Ssh2RsaPrivateKeyTest, RefusesNumbersThatAreNoKey) {
    const BigInteger n = param(OSSL_PKEY_PARAM_RSA_N), e = param(OSSL_PKEY_PARAM_RSA_E),
                     d = param(OSSL_PKEY_PARAM_RSA_D);
    // The last two rows keep the real key's other numbers, so only the replaced one can cause the
    // refusal. 65536 is even and so shares the factor 2 with (p-1)(q-1), which leaves it without a
    // private exponent.
    struct Case {
        std::string label;
        BigInteger n, e, d;
    } cases[] = {{"zero key", BigInteger(0), BigInteger(65537), BigInteger(0)},
                 {"under 1024 bits", BigInteger::fromHex("ffffffffffffffffffffffffffffff"), BigInteger(3), BigInteger(5)},
                 {"even exponent", n, BigInteger(65536), d},
                 {"zero private exponent", n, e, BigInteger(0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The constructor itself has to throw, so no key object with such numbers ever exists to
        // be used for signing.
        try {
            Ssh2RsaPrivateKey key(c.n, c.e, c.d);
            ADD_FAILURE() << "accepted";
        } catch (const SshException& ex) {
            EXPECT_EQ(ex.getReason(), SshException::INTERNAL_ERROR);
        }
    }
    EXPECT_THROW(Ssh2RsaPrivateCrtKey(nullptr), SshException);
}

} // namespace
