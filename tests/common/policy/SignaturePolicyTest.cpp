/*
 * Checks the builder for signature policies: which calls replace the names, which add to them, and
 * whether a finished policy is independent of its builder. Names come back as a sorted set, so the
 * order in which they were given is lost.
 */
#include "common/policy/SignaturePolicy.hpp"

#include <gtest/gtest.h>

namespace common::policy {
namespace {

using Names = std::set<std::string>;

TEST(SignaturePolicyTest, FreshPolicyHasNoNamesAndIsNotStrict) {
    const SignaturePolicy policy;
    EXPECT_TRUE(policy.getSupportedSignatures().empty());
    EXPECT_FALSE(policy.isStrict());
    EXPECT_TRUE(SignaturePolicy::SignaturePolicyBuilder().build().getSupportedSignatures().empty());
}

TEST(SignaturePolicyTest, WithReplacesAndAddKeepsTheSortedSet) {
    SignaturePolicy::SignaturePolicyBuilder builder;
    builder.withSupportedSignatures({"rsa-sha2-512", "ssh-ed25519"});
    builder.withSupportedSignatures({"ssh-rsa", "rsa-sha2-256"});
    // The second call replaced the first, so neither "rsa-sha2-512" nor "ssh-ed25519" is left.
    EXPECT_EQ(builder.build().getSupportedSignatures(), (Names{"rsa-sha2-256", "ssh-rsa"}));
    // Adding merges with the two names already present; the repeated "ssh-rsa" counts once.
    builder.addSupportedSignatures({"ecdsa-sha2-nistp256", "ssh-rsa"});
    const SignaturePolicy policy = builder.build();
    const std::vector<std::string> ordered(policy.getSupportedSignatures().begin(), policy.getSupportedSignatures().end());
    EXPECT_EQ(ordered, (std::vector<std::string>{"ecdsa-sha2-nistp256", "rsa-sha2-256", "ssh-rsa"}));
}

TEST(SignaturePolicyTest, ReplacingAPolicyLeavesTheOldOneAsItWas) {
    const SignaturePolicy old =
        SignaturePolicy::SignaturePolicyBuilder().withSupportedSignatures({"ssh-rsa"}).withStrictMode(true).build();
    SignaturePolicy::SignaturePolicyBuilder builder;
    // Copying from a policy overwrites what the builder held, so "unrelated" disappears and the
    // strict flag comes along.
    builder.addSupportedSignatures({"unrelated"}).fromPolicy(old);
    const SignaturePolicy copied = builder.build();
    EXPECT_EQ(copied.getSupportedSignatures(), Names{"ssh-rsa"});
    EXPECT_TRUE(copied.isStrict());

    // Only the names are replaced here; the strict flag copied earlier stays set.
    const SignaturePolicy announced = builder.withSupportedSignatures({"rsa-sha2-512", "rsa-sha2-256"}).build();
    EXPECT_EQ(announced.getSupportedSignatures(), (Names{"rsa-sha2-256", "rsa-sha2-512"}));
    EXPECT_TRUE(announced.isStrict());
    EXPECT_EQ(old.getSupportedSignatures(), Names{"ssh-rsa"});
    EXPECT_EQ(copied.getSupportedSignatures(), Names{"ssh-rsa"}); // built before: not a view of the builder
}

} // namespace
} // namespace common::policy
