/*
 * Checks that text other than "allow", in whatever letter case, falls back to PROMPT, surrounding
 * spaces included, and that the values are listed as PROMPT, then ALLOW.
 */
#include "mcp/DestructivePolicy.hpp"

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(DestructivePolicyTest, FromCliAllowsOnlyAllowInAnyCase) {
    const struct {
        std::optional<std::string> text;
        DestructivePolicy::Value expected;
    } cases[] = {
        {"allow", DestructivePolicy::ALLOW},  {"ALLOW", DestructivePolicy::ALLOW},
        {"AlLoW", DestructivePolicy::ALLOW},  {"prompt", DestructivePolicy::PROMPT},
        {"yes", DestructivePolicy::PROMPT},   {"deny", DestructivePolicy::PROMPT},
        {" allow", DestructivePolicy::PROMPT}, {"allow ", DestructivePolicy::PROMPT},
        {"", DestructivePolicy::PROMPT},      {std::nullopt, DestructivePolicy::PROMPT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(DestructivePolicy::fromCli(c.text), c.expected);
    }
}

TEST(DestructivePolicyTest, ValuesAreInDeclarationOrder) {
    const auto& all = DestructivePolicy::values();
    // Asserted because the indexing below would run past a shorter list.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], DestructivePolicy::PROMPT);
    EXPECT_EQ(all[1], DestructivePolicy::ALLOW);
    EXPECT_STREQ(all[1].name(), "ALLOW");
}

} // namespace
} // namespace mcp
