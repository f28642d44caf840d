/*
 * Checks how a set of permissions becomes a bit mask and how single and combined checks are
 * answered from it. A builder collects pointers to permission objects, and a Permissions built
 * from it combines their masks. Each check then tests the permission against that mask, unless a
 * custom check object was supplied, which decides alone. The last test covers the exception type
 * for refused access.
 */
#include "common/permissions/Permissions.hpp"

#include "common/permissions/UnauthorizedException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

namespace common::permissions {
namespace {

// Stand-ins with the forwarding policy's masks, and one with the sign bit.
struct TestPermission final : Permissions::Permission {
    explicit constexpr TestPermission(int32_t mask) : mask(mask) {}
    int32_t nativeMask() const override { return mask; }
    int32_t mask;
};
// The builder hands back the addresses of these objects, so they live at namespace scope and
// outlast every builder. OTHER is the bit that no test grants.
const TestPermission TCP(1), GATEWAY(2), UNIX_DOMAIN_SOCKET(8), OTHER(4), SIGN_BIT(std::numeric_limits<int32_t>::min());

class Builder : public Permissions::AbstractPermissionBuilder {};

TEST(PermissionsTest, NothingGrantedRefusesEveryCheck) {
    const Permissions empty(Builder{});
    const Permissions plain;
    for (const Permissions* p : {&empty, &plain}) {
        EXPECT_FALSE(p->check(nullptr, TCP));
        EXPECT_FALSE(p->checkAny(nullptr, {&TCP, &GATEWAY, &UNIX_DOMAIN_SOCKET}));
        // With no candidates there is nothing that could pass, so the answer is a refusal.
        EXPECT_FALSE(p->checkAny(nullptr, {}));
        EXPECT_EQ(p->getPermissionMask(), 0);
    }
}

TEST(PermissionsTest, BuiltMaskGrantsEachPermissionOfTheBuilder) {
    Builder builder;
    builder.addPermissions(TCP, GATEWAY).addPermissions(UNIX_DOMAIN_SOCKET);
    const Permissions p(builder);
    // The bits combine as 1 + 2 + 8 = 11, which leaves out 4, the bit of OTHER.
    EXPECT_EQ(p.getPermissionMask(), 11);
    for (const TestPermission* granted : {&TCP, &GATEWAY, &UNIX_DOMAIN_SOCKET}) EXPECT_TRUE(p.check(nullptr, *granted));
    EXPECT_FALSE(p.check(nullptr, OTHER));
    EXPECT_TRUE(p.checkAny(nullptr, {&OTHER, &GATEWAY}));
    EXPECT_FALSE(p.checkAny(nullptr, {&OTHER}));
}

TEST(PermissionsTest, MasksAreWidenedWithTheirSign) {
    Builder builder;
    builder.addPermissions(SIGN_BIT);
    const Permissions p(builder);
    // The 32-bit mask 80000000 is negative, so widening it to 64 bits fills the upper half with
    // ones. Widening it as an unsigned value would leave zeros there.
    EXPECT_EQ(static_cast<uint64_t>(p.getPermissionMask()), 0xffffffff80000000u);
    EXPECT_TRUE(p.check(nullptr, SIGN_BIT));
}

TEST(PermissionsTest, AddPermissionsRefusesNullAndRepeatsWithinOneCall) {
    Builder builder;
    EXPECT_THROW(builder.addPermissions({&TCP, nullptr}), common::util::IllegalArgumentException);
    EXPECT_THROW(builder.addPermissions(TCP, GATEWAY, TCP), common::util::IllegalArgumentException);
    EXPECT_TRUE(builder.getPermissions().empty()); // nothing of a refused call is kept
    // TCP is repeated here in a separate call, which is allowed: it is stored once and keeps its
    // first position.
    builder.addPermissions(TCP).addPermissions(GATEWAY, TCP); // across calls: a set
    EXPECT_EQ(builder.getPermissions(), (std::vector<const Permissions::Permission*>{&TCP, &GATEWAY}));
}

TEST(PermissionsTest, CustomCheckDecidesInPlaceOfTheMask) {
    struct OnlyWithArgument : Permissions::PermissionCheck {
        bool check(common::ssh::SshConnection*, const Permissions::Permission& permission,
                   std::span<const std::any> args) override {
            ++calls;
            // The size is tested before args[0] is touched, so a call without arguments is refused
            // and never indexes an empty span.
            return &permission == &OTHER && args.size() == 1 && std::any_cast<std::string>(args[0]) == "host";
        }
        int calls = 0;
    };
    auto custom = std::make_shared<OnlyWithArgument>();
    Builder builder;
    builder.addPermissions(TCP).withPermissionCheck(custom);
    const Permissions p(builder);
    const std::any host[] = {std::string("host")};
    // The builder granted TCP, yet the answer is no, because the mask is not consulted once a
    // custom check is set.
    EXPECT_FALSE(p.check(nullptr, TCP));
    EXPECT_TRUE(p.check(nullptr, OTHER, host));
    EXPECT_TRUE(p.checkAny(nullptr, {&TCP, &OTHER, &GATEWAY}, host));
    // Two single checks, then TCP and OTHER inside checkAny, make 4; GATEWAY is never asked.
    EXPECT_EQ(custom->calls, 4); // checkAny stopped at the first pass
}

TEST(UnauthorizedExceptionTest, IsItsOwnKindOfError) {
    // A handler for SshException therefore does not catch a refusal, and callers have to handle it
    // separately.
    static_assert(!std::is_base_of_v<common::ssh::SshException, UnauthorizedException>);
    EXPECT_STREQ(UnauthorizedException().what(), "");
    EXPECT_STREQ(UnauthorizedException("refused").what(), "refused");
}

} // namespace
} // namespace common::permissions
