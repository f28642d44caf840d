#include "common/util/Uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace common::util {
namespace {

TEST(UuidTest, RandomUuidIsAFreshVersion4InTextForm) {
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) { // enough draws that a missing version or variant mask shows
        const std::string uuid = randomUuid();
        EXPECT_TRUE(std::regex_match(uuid, uuid4)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

} // namespace
} // namespace common::util
