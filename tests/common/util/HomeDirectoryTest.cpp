/*
 * Checks how a home directory is chosen from the value of HOME and a password database lookup. The
 * two table tests pass in their own HOME text and a lambda as the lookup, so they depend neither
 * on the environment nor on real accounts. The last test asks the machine's own database instead.
 */
#include "common/util/HomeDirectory.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace common::util {
namespace {

constexpr uid_t UID = 4242;

TEST(HomeDirectoryTest, HomeFirstThenThePasswordDatabase) {
    const struct {
        const char* name;
        const char* home;
        // What the fake database answers; nullopt stands for no entry at all.
        std::optional<std::string> entry;
        const char* expected;
    } cases[] = {
        {"HOME set", "/home/from-env", "/home/from-db", "/home/from-env"},
        {"HOME set, no entry", "/home/from-env", std::nullopt, "/home/from-env"},
        {"HOME unset", nullptr, "/home/from-db", "/home/from-db"},
        {"HOME empty", "", "/home/from-db", "/home/from-db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        const auto lookup = [&](uid_t uid) {
            asked = true;
            EXPECT_EQ(uid, UID);
            return c.entry;
        };
        EXPECT_EQ(homeDirectory(c.home, UID, lookup), std::filesystem::path(c.expected));
        // An empty HOME counts as unset, so null and "" must both reach the lookup, while any
        // other value must not.
        EXPECT_EQ(asked, c.home == nullptr || *c.home == '\0') << "the database only when HOME gives nothing";
    }
}

TEST(HomeDirectoryTest, FailsWhenNeitherHomeNorThePasswordDatabaseGivesOne) {
    const struct {
        const char* name;
        const char* home;
        // nullopt and "" are different failures: no entry for the uid, against an entry that holds
        // no directory. The message also tells an unset HOME from an empty one.
        std::optional<std::string> entry;
        const char* message;
    } cases[] = {
        {"unset, no entry", nullptr, std::nullopt,
         "Cannot find the home directory: HOME is not set and the password database has no entry for uid 4242"},
        {"empty, no entry", "", std::nullopt,
         "Cannot find the home directory: HOME is empty and the password database has no entry for uid 4242"},
        {"unset, entry without a directory", nullptr, "",
         "Cannot find the home directory: HOME is not set and the password database has no home directory for "
         "uid 4242"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            homeDirectory(c.home, UID, [&](uid_t) { return c.entry; });
            // Reached only if homeDirectory returns; without it a case that throws nothing would
            // pass.
            ADD_FAILURE() << "found a home directory";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(HomeDirectoryTest, ThePasswordDatabaseKnowsRoot) {
    const auto home = passwordDatabaseHome(0);
    ASSERT_TRUE(home.has_value()) << "every system has an entry for uid 0";
    EXPECT_FALSE(home->empty());
}

} // namespace
} // namespace common::util
