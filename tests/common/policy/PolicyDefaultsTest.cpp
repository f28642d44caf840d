/*
 * Pins the values that a freshly built policy starts with, together with the numbers behind the
 * permission and level enumerations. Most tests build a policy without arguments and read its
 * getters, so a changed default shows up here as a failure. A few change one setting and check
 * that only the intended state follows. Relations between types are checked at compile time.
 */
#include "common/policy/AuthenticationPolicy.hpp"
#include "common/policy/ClassLoaderPolicy.hpp"
#include "common/policy/FileSystemPolicy.hpp"
#include "common/policy/IPPolicy.hpp"
#include "common/policy/KeyExchangePolicy.hpp"
#include "common/policy/ShellPolicy.hpp"
#include "common/ssh/SecureComponent.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace common::policy {
namespace {

using common::permissions::Permissions;
using Shell = ShellPolicy::ShellPermission;
using IP = IPPolicy::IPPermission;

TEST(ShellPolicyTest, DefaultsGrantShellExecAndSubsystem) {
    const ShellPolicy policy;
    // The three shell masks 0x1000, 0x2000 and 0x4000 add up to 0x7000.
    EXPECT_EQ(policy.getPermissionMask(), 0x7000);
    for (const Shell* p : Shell::values()) {
        SCOPED_TRACE(p->name());
        EXPECT_TRUE(policy.check(nullptr, *p));
    }
    EXPECT_FALSE(policy.getSessionTimeout());
    EXPECT_EQ(policy.getSessionMaxWindowSize().longValue(), 1024000);
    EXPECT_EQ(policy.getSessionMinWindowSize().longValue(), 131072);
    EXPECT_EQ(policy.getSessionMaxPacketSize(), 65536);
}

// In both enumerations the mask is the first one shifted left by the ordinal: SUBSYSTEM is 0x1000
// shifted by 2, which is 0x4000. The two ranges share no bit, so a mask holding one kind can't
// grant the other by accident.
TEST(ShellPolicyTest, PermissionEnumerationsInNumberOrder) {
    const struct {
        const Permissions::Permission* permission;
        int32_t ordinal;
        int32_t mask;
    } CASES[] = {
        {&Shell::SHELL, 0, 0x1000}, {&Shell::EXEC, 1, 0x2000}, {&Shell::SUBSYSTEM, 2, 0x4000},
        {&IP::ALLOW_CONNECT, 0, 1}, {&IP::DISABLE_BAN, 1, 2},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(c.permission->nativeMask(), c.mask);
    }
    // The sizes are checked as well, because the loops below would pass unnoticed over a missing
    // or an additional entry.
    ASSERT_EQ(Shell::values().size(), 3u);
    ASSERT_EQ(IP::values().size(), 2u);
    for (std::size_t i = 0; i < Shell::values().size(); ++i) EXPECT_EQ(Shell::values()[i]->ordinal(), static_cast<int32_t>(i));
    for (std::size_t i = 0; i < IP::values().size(); ++i) EXPECT_EQ(IP::values()[i]->ordinal(), static_cast<int32_t>(i));
    EXPECT_STREQ(IP::DISABLE_BAN.name(), "DISABLE_BAN");
}

TEST(IPPolicyTest, DefaultsAllowConnectWithoutDisablingBans) {
    IPPolicy policy;
    EXPECT_TRUE(policy.check(nullptr, IP::ALLOW_CONNECT));
    EXPECT_FALSE(policy.check(nullptr, IP::DISABLE_BAN));
    EXPECT_EQ(policy.getAllowList().size(), 0u);
    EXPECT_EQ(policy.getBlockList().size(), 0u);
    // Periods are given in milliseconds: 300000 is five minutes, and 18000000 for the bans is five
    // hours.
    EXPECT_EQ(policy.getFailedAuthentications().getExpiryPeriod(), 300000);
    EXPECT_EQ(policy.getTemporaryBans().getExpiryPeriod(), 18000000);
    EXPECT_EQ(policy.getFailedAuthentications().size(), 0u);
}

TEST(IPPolicyTest, NewThresholdPeriodStartsEmptyRecords) {
    IPPolicy policy;
    policy.getFailedAuthentications().put("192.0.2.1", 3);
    // Setting the period drops the failures counted so far, so the entry stored above is gone.
    // Temporary bans have their own records and keep their five hours.
    policy.setFailedAuthenticationThresholdPeriod(std::chrono::minutes(1));
    EXPECT_EQ(policy.getFailedAuthentications().getExpiryPeriod(), 60000);
    EXPECT_EQ(policy.getFailedAuthentications().get("192.0.2.1"), std::nullopt);
    EXPECT_EQ(policy.getTemporaryBans().getExpiryPeriod(), 18000000);
}

TEST(FileSystemPolicyTest, Defaults) {
    const FileSystemPolicy policy;
    EXPECT_EQ(policy.getPermissionMask(), 0);
    EXPECT_FALSE(policy.getFileFactory());
    EXPECT_EQ(policy.getSFTPCharsetEncoding(), "UTF-8");
    EXPECT_EQ(policy.getSFTPLongnameDateFormat(), "MMM dd  yyyy");
    EXPECT_EQ(policy.getSFTPLongnameDateFormatWithTime(), "MMM dd HH:mm");
    EXPECT_TRUE(policy.getSFTPExtensionFactories().empty());
    EXPECT_TRUE(policy.getDisabledSFTPExtensions().empty());
    EXPECT_EQ(policy.getSftpMaxWindowSize().longValue(), 16000000); // "16MB" in decimal units
    // This one is a binary size, 128 times 1024, unlike the decimal maximum above.
    EXPECT_EQ(policy.getSftpMinWindowSize().longValue(), 131072);
    EXPECT_EQ(policy.getSftpMaxPacketSize(), 65536);
}

TEST(FileSystemPolicyTest, ExtensionFilterRefusesDisabledNames) {
    FileSystemPolicy policy;
    // The filter is fetched once, before anything is disabled. It must still refuse the name
    // afterwards, so it follows the policy's current set and not a copy taken earlier.
    const auto& filter = policy.getSFTPExtensionFilter();
    ASSERT_TRUE(filter);
    EXPECT_TRUE(filter("copy-data"));
    policy.disableSFTPExtension("copy-data");
    EXPECT_FALSE(filter("copy-data"));
    EXPECT_TRUE(filter("check-file"));
}

TEST(PolicyDefaultsTest, OtherPoliciesGrantNothing) {
    const AuthenticationPolicy authentication;
    EXPECT_EQ(authentication.getPermissionMask(), 0);
    EXPECT_FALSE(authentication.getBannerMessage());
    EXPECT_EQ(authentication.getRequiredAuthenticationStrategy(), RequiredAuthenticationStrategy::ONCE_PER_CONNECTION);
    EXPECT_TRUE(authentication.getRequiredMechanisms().empty());
    // The numeric value is fixed too, so reordering the enumerators would fail here.
    EXPECT_EQ(static_cast<int>(RequiredAuthenticationStrategy::ONCE_PER_AUTHENTICATION_ATTEMPT), 1);

    const KeyExchangePolicy keyExchange;
    // Permissions of other policies are used on purpose: a policy with an empty mask has to refuse
    // whatever it is asked.
    for (const Shell* p : Shell::values()) EXPECT_FALSE(keyExchange.check(nullptr, *p));
    EXPECT_FALSE(keyExchange.checkAny(nullptr, {&IP::ALLOW_CONNECT, &IP::DISABLE_BAN}));

    static_assert(std::is_base_of_v<Policy, ClassLoaderPolicy>);
    // A ClassLoaderPolicy is a Policy without a permission mask, so it can't be passed where
    // Permissions are expected.
    static_assert(!std::is_base_of_v<common::permissions::Permissions, ClassLoaderPolicy>);
}

TEST(SecurityLevelTest, OrderedByNumber) {
    using common::ssh::SecurityLevel;
    const SecurityLevel LEVELS[] = {SecurityLevel::NONE, SecurityLevel::WEAK, SecurityLevel::STRONG,
                                    SecurityLevel::PARANOID};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<int>(LEVELS[i]), i);
        // Covers all 16 pairs, including equal ones: STRONG (2) is at least WEAK (1) and at least
        // itself, but WEAK is not at least STRONG.
        for (int j = 0; j < 4; ++j) EXPECT_EQ(common::ssh::isAtLeast(LEVELS[i], LEVELS[j]), i >= j);
    }
    EXPECT_STREQ(common::ssh::toString(SecurityLevel::STRONG), "STRONG");
}

} // namespace
} // namespace common::policy
