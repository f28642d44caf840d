/*
 * Checks the generator's RSA key pairs and self-signed certificates by reading them back through
 * OpenSSL's own calls. The certificate test takes the clock before and after generation, because
 * the serial and the validity both come from that moment. The other tests cover provider loading,
 * key sizes and the refusal of a short key or an unknown algorithm name.
 */
#include "hsm/crypto/SelfSignedCertificateGenerator.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>

namespace {

using common::util::IllegalArgumentException;
using hsm::crypto::SelfSignedCertificateGenerator;

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// timegm takes the broken-down time as UTC, which is what ASN1_TIME_to_tm delivers; mktime would
// shift it by the machine's time zone.
int64_t secondsOf(const ASN1_TIME* time) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
    return static_cast<int64_t>(timegm(&tm));
}

std::string nameOf(const X509_NAME* name) {
    char text[256];
    X509_NAME_oneline(name, text, sizeof text);
    return text;
}

// This program has no runtime start-up: the provider check loads what it needs.
TEST(SelfSignedCertificateGeneratorTest, EnsureProviderMakesTheDefaultProviderAvailable) {
    // The second call meets a provider that is already loaded and must leave it available.
    SelfSignedCertificateGenerator::ensureProvider();
    SelfSignedCertificateGenerator::ensureProvider();
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
}

TEST(SelfSignedCertificateGeneratorTest, CertificateFollowsTheKeyStoreTable) {
    auto keyPair = SelfSignedCertificateGenerator::generateRsaKeyPair(2048);
    const int64_t before = nowMillis();
    auto certificate = SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        *keyPair, "Velmora Software Encryption", "SHA256withRSA");
    const int64_t after = nowMillis();

    EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
    int64_t serial = 0;
    ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(certificate.get())), 1);
    // The serial is the generation time in milliseconds, so it must fall between the two clock
    // readings.
    EXPECT_GE(serial, before);
    EXPECT_LE(serial, after);
    // Certificate times have whole seconds: the serial's milliseconds fall away.
    EXPECT_EQ(secondsOf(X509_get0_notBefore(certificate.get())), (serial - 3'600'000) / 1000);
    // 315,360,000,000 ms is 3650 days of 86,400,000 ms, counted from the serial's moment; the
    // start lies 3,600,000 ms, one hour, before it.
    EXPECT_EQ(secondsOf(X509_get0_notAfter(certificate.get())), (serial + 315'360'000'000) / 1000);
    // Both offsets are whole seconds, so each end drops the same fraction and the span is exactly
    // 315,363,600 seconds.
    EXPECT_EQ(secondsOf(X509_get0_notAfter(certificate.get())) - secondsOf(X509_get0_notBefore(certificate.get())),
              3650LL * 86400 + 3600);

    EXPECT_EQ(nameOf(X509_get_issuer_name(certificate.get())), "/CN=Velmora Software Encryption");
    EXPECT_EQ(nameOf(X509_get_subject_name(certificate.get())), "/CN=Velmora Software Encryption");
    EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_get_ext_count(certificate.get()), 0);
    // The signature must verify under the certificate's own key, which is what makes it
    // self-signed.
    EXPECT_EQ(X509_verify(certificate.get(), keyPair.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), keyPair.get()), 1);
}

TEST(SelfSignedCertificateGeneratorTest, RsaKeysHaveTheRequestedSizeAndTheDefaultExponent) {
    for (int bits : {2048, 3072}) {
        SCOPED_TRACE(bits);
        auto key = SelfSignedCertificateGenerator::generateRsaKeyPair(bits);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), bits);
        // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which the caller
        // then has to free.
        BIGNUM* e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
        EXPECT_EQ(BN_get_word(e), 65537u);
        BN_free(e);
    }
    // A size below the tested ones is refused with an exception, not raised to a larger one.
    EXPECT_THROW(SelfSignedCertificateGenerator::generateRsaKeyPair(1024), IllegalArgumentException);
}

TEST(SelfSignedCertificateGeneratorTest, RefusesAnUnknownSignatureAlgorithm) {
    auto key = SelfSignedCertificateGenerator::generateRsaKeyPair(2048);
    try {
        SelfSignedCertificateGenerator::generateSelfSignedCertificate(*key, "x", "SHA1withRSA");
        FAIL() << "signed";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Unsupported signature algorithm: SHA1withRSA");
    }
}

} // namespace
