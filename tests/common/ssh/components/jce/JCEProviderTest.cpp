#include "common/ssh/components/jce/JCEProvider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "common/logger/LogLevel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/util/Errors.hpp"

namespace {

using common::logger::LogLevel;
using common::ssh::components::jce::JCEProvider;
using testsupport::LogCapture;
using Names = std::vector<std::string>;

constexpr const char* FROZEN = "Leaving provider configuration as running a native build.";

TEST(JCEProviderTest, LoadsDefaultAndLegacyOnceAndHarmlesslyAgain) {
    JCEProvider::loadProviders();
    JCEProvider::loadProviders();
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
}

TEST(JCEProviderTest, FrozenConfigurationServesEverythingFromTheDefaultOrder) {
    ASSERT_TRUE(JCEProvider::isFrozen());
    LogCapture log;
    JCEProvider::initializeProviderForAlgorithm("DH", "legacy");
    JCEProvider::enableBouncyCastle();
    EXPECT_EQ(log.lines(LogLevel::WARN), (Names{FROZEN, FROZEN}));
    for (const char* name : {"AES/CTR/NoPadding", "DH", "DH_KeyAgreement", "HmacSHA256", "EC"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(JCEProvider::getProviderForAlgorithm(name).has_value());
        EXPECT_EQ(JCEProvider::getFetchProperties(name), "");
    }
    EXPECT_EQ(JCEProvider::getEcdsaAlgorithmName(), "EC");
    EXPECT_FALSE(JCEProvider::hasBCProvider());
}

TEST(JCEProviderTest, SecureRandomIsOneSharedSource) {
    const auto& first = JCEProvider::getSecureRandom();
    EXPECT_EQ(&first, &JCEProvider::getSecureRandom());
    std::vector<uint8_t> a(32, 0), b(32, 0);
    first.nextBytes(a);
    first.nextBytes(b);
    EXPECT_NE(a, b);
}

TEST(JCEProviderTest, KeyFactoryAndSignatureComeFromTheDefaultOrderWithATraceLine) {
    LogCapture log;
    const auto keyFactory = JCEProvider::getKeyFactory("Ed25519");
    const auto signature = JCEProvider::getSignature("ED25519");
    ASSERT_TRUE(keyFactory);
    ASSERT_TRUE(signature);
    EXPECT_EQ(JCEProvider::getProviderName(EVP_KEYMGMT_get0_provider(keyFactory.get())), "default");
    EXPECT_EQ(log.lines(LogLevel::TRACE), (Names{"Getting key factory algorithm Ed25519 from default provider",
                                                 "Getting signature algorithm ED25519 from default provider"}));
    try {
        JCEProvider::getKeyFactory("NoSuchKey");
        FAIL() << "no error";
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(e.getReason(), common::ssh::SshException::JCE_ERROR);
    }
}

TEST(JCEProviderTest, BouncyCastleIsNeverAvailable) {
    try {
        JCEProvider::configureBC();
        FAIL() << "no error";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Bouncycastle, BCFIPS or SpongyCastle is not installed");
    }
    EXPECT_EQ(JCEProvider::bcFlavorValues(),
              (std::vector<JCEProvider::BC_FLAVOR>{JCEProvider::BC_FLAVOR::BC, JCEProvider::BC_FLAVOR::BCFIPS,
                                                   JCEProvider::BC_FLAVOR::SC}));
}

// OpenSSL knows "EC" but not "ECDSA" as a key type: the probe settles on EC
// without an error line; nothing was installed, so nothing is removed.
TEST(JCEProviderTest, DisablingBouncyCastleSettlesTheNamesForOpenSsl) {
    LogCapture log;
    JCEProvider::disableBouncyCastle();
    EXPECT_EQ(JCEProvider::getEcdsaAlgorithmName(), "EC");
    EXPECT_EQ(JCEProvider::getRsaOaepSha256AlgorithmName(), "RSA/None/OAEPWithSHA-256AndMGF1Padding");
    EXPECT_EQ(JCEProvider::getRsaOaepSha1AlgorithmName(), "RSA/None/OAEPWithSHA-1AndMGF1Padding");
    EXPECT_EQ(JCEProvider::getBcEnabled(), JCEProvider::BcState::OFF);
    EXPECT_FALSE(JCEProvider::hasBCProvider());
    EXPECT_TRUE(log.lines(LogLevel::ERROR).empty());
    EXPECT_TRUE(log.lines(LogLevel::INFO).empty());
}

} // namespace
