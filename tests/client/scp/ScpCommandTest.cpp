// The remote command lines: how a remote path becomes one word for a POSIX
// shell (and, where a form serves both, for ProFTPD, which splits the line
// itself and takes double quotes), "--" before a leading "-", "-d" only when asked.
#include "client/scp/ScpClient.hpp"

#include "common/ssh/SshException.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using client::scp::ScpClient;

// Each row pins the exact word that one remote path turns into, so a changed quoting rule shows up
// as a text difference without any server. Plain characters stay bare, other names get double
// quotes, and names holding $, a backtick, a double quote or a backslash get single quotes.
TEST(ScpCommandTest, RemotePathsBecomeOneWord) {
    const struct {
        const char* name;
        std::string path;
        bool source;
        std::string word;
    } rows[] = {
        {"Bare", "dir/a-b_c.d+e,f:g@h%i=j~k", false, "dir/a-b_c.d+e,f:g@h%i=j~k"},
        {"SourceGlobBare", "logs/*.lo[gG]?", true, "logs/*.lo[gG]?"},
        {"TargetGlobQuoted", "a*b", false, "\"a*b\""},
        {"Space", "my dir/a b", false, "\"my dir/a b\""},
        {"SingleQuote", "it's", false, "\"it's\""},
        {"Semicolon", "a;touch x", false, "\"a;touch x\""},
        {"Dollar", "$(touch x)", false, "'$(touch x)'"},
        {"Backticks", "`touch x`", false, "'`touch x`'"},
        {"DoubleQuoteAndSingle", "a\"b'c", false, "'a\"b'\\''c'"},
        {"Backslash", "a\\b", false, "'a\\b'"},
        {"SourceGlobOutsideQuotes", "my dir/*.txt", true, "'my dir/'*'.txt'"},
        {"SourceGlobWithDollar", "$x?", true, "'$x'?"},
        {"Tilde", "~", false, "~"},
        {"TildeSlashKeptOut", "~/my file", false, "~/\"my file\""},
        {"TildeSlashBare", "~/a", true, "~/a"},
        {"TildeUser", "~bob/a b", false, "\"~bob/a b\""},
        {"Utf8", "caf\xc3\xa9", false, "\"caf\xc3\xa9\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ScpClient::quoteRemotePath(row.path, row.source), row.word);
    }
}

TEST(ScpCommandTest, CommandsCarryOnlyWhatIsNeeded) {
    EXPECT_EQ(ScpClient::downloadCommand("a.txt", false), "scp -f a.txt");
    EXPECT_EQ(ScpClient::downloadCommand("dir", true), "scp -f -r dir");
    // The "--" depends on the path's own first character, not on the quoted word, which begins
    // with a quote: a shell strips the quotes and would hand scp -rf x as options.
    EXPECT_EQ(ScpClient::downloadCommand("-rf x", false), "scp -f -- \"-rf x\"");
    EXPECT_EQ(ScpClient::uploadCommand("a.txt", false, false), "scp -t a.txt");
    // An empty remote path becomes ".", so the command never ends without a target.
    EXPECT_EQ(ScpClient::uploadCommand("", true, false), "scp -t -r .");
    EXPECT_EQ(ScpClient::uploadCommand("dir", false, true), "scp -d -t dir");
    EXPECT_EQ(ScpClient::uploadCommand("-x", false, false), "scp -t -- -x");
}

TEST(ScpCommandTest, LineBreaksAndNulAreRefused) {
    // The explicit length 3 keeps the NUL and the b; without it the string would stop at "a", a
    // valid path.
    for (const std::string& path : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        for (const bool upload : {false, true}) {
            try {
                upload ? ScpClient::uploadCommand(path, false, false) : ScpClient::downloadCommand(path, false);
                ADD_FAILURE() << "accepted";
            } catch (const common::ssh::SshException& e) {
                EXPECT_STREQ(e.what(), "The remote path must not hold CR, LF or NUL characters");
                EXPECT_EQ(e.getReason(), common::ssh::SshException::BAD_API_USAGE);
            }
        }
    }
}

} // namespace
