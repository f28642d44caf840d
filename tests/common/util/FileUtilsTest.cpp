/*
 * Checks the edge cases of two path helpers: a suffix is appended only when the text does not
 * already end in it, and a file name is whatever follows the last slash.
 */
#include "common/util/FileUtils.hpp"

#include <gtest/gtest.h>

namespace {

using common::util::FileUtils;

TEST(FileUtilsTest, CheckEndsWithAddsTheSuffixOnlyWhenMissing) {
    EXPECT_EQ(FileUtils::checkEndsWith("/upload", "/"), "/upload/");
    EXPECT_EQ(FileUtils::checkEndsWith("/upload/", "/"), "/upload/");
    EXPECT_EQ(FileUtils::checkEndsWithSlash("/upload"), "/upload/");
    EXPECT_EQ(FileUtils::checkEndsWithSlash(""), "/");
    EXPECT_EQ(FileUtils::checkEndsWith("name", ".txt"), "name.txt");
}

TEST(FileUtilsTest, FilenameIsTheLastElement) {
    const struct {
        const char* path;
        // Empty when the path ends in a slash or is itself empty: "/a/b/" gives no name, not "b".
        const char* name;
    } cases[] = {{"/a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"/a/b/", ""}, {"/", ""}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileUtils::getFilename(c.path), c.name);
        EXPECT_EQ(FileUtils::lastPathElement(c.path), c.name);
    }
}

} // namespace
