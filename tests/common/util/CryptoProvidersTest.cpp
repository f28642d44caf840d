/*
 * Checks that OpenSSL providers are loaded on request into the default library context, and that a
 * failed load shows in the result alone.
 */
#include "common/util/CryptoProviders.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>

namespace {

using common::util::ensureCryptoProviders;

// Nothing in this program loaded a provider before: the check itself does.
TEST(CryptoProvidersTest, LoadsWhatIsMissingAndKeepsTheDefault) {
    EXPECT_TRUE(ensureCryptoProviders({"default"}));
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
    EXPECT_TRUE(ensureCryptoProviders({"default", "legacy"}));
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
    // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so
    // default is checked again beside legacy.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
    EXPECT_TRUE(ensureCryptoProviders({"default", "legacy"}));
}

TEST(CryptoProvidersTest, AProviderThatCannotLoadIsReportedAndLeavesNoError) {
    EXPECT_FALSE(ensureCryptoProviders({"default", "no-such-provider"}));
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
}

} // namespace
