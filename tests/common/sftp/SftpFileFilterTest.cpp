/*
 * Checks glob and regex name filters against tables of names that must match and names that must
 * not. A row's pattern is compiled once, in the filter's constructor, and matches() is then asked
 * about the listed names. Bad patterns are refused at construction: globs with an
 * IllegalArgumentException that gives the position, regexes with Boost's own regex_error. The last
 * test feeds 100,000-character names to both filters, where a backtracking engine may run out of
 * stack or effort.
 */
#include "common/sftp/GlobSftpFileFilter.hpp"
#include "common/sftp/RegexSftpFileFilter.hpp"

#include "common/util/Errors.hpp"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <string>

namespace common::sftp {
namespace {

TEST(GlobSftpFileFilterTest, MatchesTheGlobDialect) {
    // Brackets never match a slash, even where the range spans it: "[+-0]" runs from 0x2B to 0x30
    // and so includes 0x2F, the slash, yet "/" must fail while "," passes.
    const struct {
        const char* glob;
        // May be empty: "[]" is a valid glob that matches nothing.
        std::vector<const char*> matching;
        std::vector<const char*> other;
    } CASES[] = {
        {"*.txt", {"notes.txt", ".txt", "a.b.txt"}, {"notes.txt.bak", "notes.TXT", "dir/notes.txt"}},
        {"*", {".profile", "", "a b"}, {"a/b"}},
        {"file?", {"file1", "file\xc3\xa9"}, {"file10", "file", "file/"}},
        {"[!a]*", {"bcd", "Abc"}, {"abc", ""}},
        {"[a-c]x", {"ax", "bx", "cx"}, {"dx", "Ax", "-x"}},
        {"[a-]x", {"ax", "-x"}, {"bx"}},
        {"[-z]", {"-", "z"}, {"a"}},
        {"[!]", {"a", "]"}, {"/", ""}},
        {"[]", {}, {"a", "]", ""}},
        {"[+-0]", {"+", ",", "0"}, {"/", "1"}},
        {"[\\]]", {"]"}, {"\\"}},
        {"{*.c,*.h}", {"x.c", "x.h"}, {"x.o", "x.c.h.o"}},
        {"{a,}b", {"ab", "b"}, {"aab"}},
        {"a,b}", {"a,b}"}, {"a"}},
        {"**/*.c", {"src/a.c", "src/x/y.c"}, {"a.c"}},
        {"src/*", {"src/a", "src//a", "src/a/"}, {"src/a/b", "src"}},
        {"\\*", {"*"}, {"a"}},
        {"a.c(d)+$^|", {"a.c(d)+$^|"}, {"abc(d)+$^|", "a.cdd"}},
        {"caf\xc3\xa9", {"caf\xc3\xa9"}, {"cafe\xcc\x81", "CAF\xc3\x89"}},
        {"[\xc3\xa0-\xc3\xbf]", {"\xc3\xa9"}, {"e", "\xc3"}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.glob);
        const GlobSftpFileFilter f(c.glob);
        for (const char* name : c.matching) EXPECT_TRUE(f.matches(name)) << name;
        for (const char* name : c.other) EXPECT_FALSE(f.matches(name)) << name;
    }
}

// Indexes count from 0 and point at the offending character, or at the opening bracket or brace
// when its partner is absent. In "a{b,{c,d}}" the inner brace is the fifth character, hence index
// 4; in "[z-a]" the index 2 is that of the hyphen.
TEST(GlobSftpFileFilterTest, RefusesInvalidGlobsNamingThePosition) {
    const struct {
        const char* glob;
        const char* message;
    } CASES[] = {
        {"a{b,{c,d}}", "Cannot nest groups at index 4 of glob pattern: a{b,{c,d}}"},
        {"[abc", "Missing ']' at index 0 of glob pattern: [abc"},
        {"x[!", "Missing ']' at index 1 of glob pattern: x[!"},
        {"{a,b", "Missing '}' at index 0 of glob pattern: {a,b"},
        {"ab\\", "No character to escape at index 2 of glob pattern: ab\\"},
        {"[a\\", "No character to escape at index 2 of glob pattern: [a\\"},
        {"[a/b]", "Explicit name separator in bracket expression at index 2 of glob pattern: [a/b]"},
        {"[z-a]", "Invalid range at index 2 of glob pattern: [z-a]"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.glob);
        try {
            GlobSftpFileFilter f(c.glob);
            ADD_FAILURE() << "accepted";
        } catch (const util::IllegalArgumentException& e) {
            // Compares characters; EXPECT_EQ on two const char* would compare addresses.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The pattern has to span the name, also across an alternation: "[0-9]+|x" rejects "12x" although
// both branches match a part of it. The dot takes one code point, so "caf." accepts a two-byte é
// but not é followed by a combining accent.
TEST(RegexSftpFileFilterTest, MatchesWholeNamesOnly) {
    const struct {
        const char* regex;
        std::vector<const char*> matching;
        std::vector<const char*> other;
    } CASES[] = {
        {"a.*", {"abc", "a"}, {"xabc", "Abc"}},
        {"b", {"b"}, {"abc", "bb"}},
        {".*\\.log", {"x.log", ".log"}, {"x.log.1", "xlog"}},
        {"caf.", {"caf\xc3\xa9", "cafe"}, {"caf\xc3\xa9\xcc\x81"}},
        {"(?i)readme", {"README", "ReadMe"}, {"readme.md"}},
        {"[0-9]+|x", {"123", "x"}, {"12x", "x1"}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.regex);
        const RegexSftpFileFilter f(c.regex);
        for (const char* name : c.matching) EXPECT_TRUE(f.matches(name)) << name;
        for (const char* name : c.other) EXPECT_FALSE(f.matches(name)) << name;
    }
    EXPECT_THROW(RegexSftpFileFilter("a("), boost::regex_error);
    EXPECT_THROW(RegexSftpFileFilter("[z-a]"), boost::regex_error);
}

// The right answer, or the engine's own error when it gives up; never a crash.
void expectAnswerOrGivingUp(const SftpFileFilter& filter, const std::string& name, bool expected) {
    try {
        EXPECT_EQ(filter.matches(name), expected);
    } catch (const std::runtime_error& e) { // Boost's complexity and stack limits
        // runtime_error is a broad type, so the text is checked too: an unrelated error must not
        // pass as the engine giving up.
        EXPECT_NE(std::string(e.what()).find("the regular expression"), std::string::npos) << e.what();
    }
}

TEST(SftpFileFilterTest, VeryLongNamesNeitherCrashNorOverflow) {
    const std::string name(100'000, 'a');
    const std::string longTxt = name + ".txt";
    // The direct checks demand an answer; an exception from matches() would escape and fail the
    // test.
    EXPECT_TRUE(GlobSftpFileFilter("*").matches(name));
    EXPECT_TRUE(GlobSftpFileFilter("*.txt").matches(longTxt));
    EXPECT_FALSE(GlobSftpFileFilter("*.txt").matches(name));
    EXPECT_TRUE(GlobSftpFileFilter("a**").matches(name));
    EXPECT_TRUE(GlobSftpFileFilter("{a,b}*").matches(name));
    EXPECT_TRUE(GlobSftpFileFilter("?[a-z]*").matches(name));
    EXPECT_TRUE(RegexSftpFileFilter("a*").matches(name));
    EXPECT_TRUE(RegexSftpFileFilter("[ab]*").matches(name));
    EXPECT_TRUE(RegexSftpFileFilter(".*\\.txt").matches(longTxt));
    EXPECT_FALSE(RegexSftpFileFilter("a*b").matches(name));
    // Repeated groups and nested stars: Boost bounds its backtracking.
    expectAnswerOrGivingUp(RegexSftpFileFilter("(a|b)*"), name, true);
    // No b occurs in the name, so a naive engine would try the countless ways to split the a's
    // between the inner and outer star before saying no.
    expectAnswerOrGivingUp(RegexSftpFileFilter("(a*)*b"), name, false);
    expectAnswerOrGivingUp(GlobSftpFileFilter("*a*b"), name, false);
}

} // namespace
} // namespace common::sftp
