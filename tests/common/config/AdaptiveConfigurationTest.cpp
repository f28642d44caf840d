/*
 * Checks how AdaptiveConfiguration turns configuration text and process settings into the answers
 * of its typed lookups. Most tests parse a string through fromText and query the object they get
 * back; the fixture near the end writes real files and goes through getConfiguration, which finds
 * its file by a process setting. Process settings and the configuration registry outlive a single
 * test, so Settings removes the former when its scope ends and the fixture resets the latter after
 * each test.
 */
#include "common/config/AdaptiveConfiguration.hpp"

#include "../util/CommandSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

namespace common::config {
namespace {

using common::util::IllegalArgumentException;
using common::util::IOException;
using common::util::NumberFormatException;
using common::util::ProcessSettings;

// Process settings for one test, removed afterwards.
class Settings {
public:
    Settings() = default;
    // Goes through set() so that each name is recorded for removal.
    Settings(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    // Settings are removed, not put back to an earlier value. A name set twice is listed twice and
    // so removed twice.
    ~Settings() {
        for (const auto& name : names_) ProcessSettings::remove(name);
    }
    // The name is recorded before the value is set, so no value goes in without an entry for the
    // destructor.
    void set(const std::string& name, const std::string& value) {
        names_.push_back(name);
        ProcessSettings::set(name, value);
    }

private:
    std::vector<std::string> names_;
};

// A configuration loaded from text, as the file would be.
std::unique_ptr<AdaptiveConfiguration> fromText(const std::string& text) {
    // A missing file counts as an empty one, so the object holds only what the text gives it.
    auto config = std::make_unique<AdaptiveConfiguration>("/nonexistent/zentrope-test.cfg");
    std::istringstream in(text);
    // Errors of the parser pass through to the caller; KeyWithoutValueStopsTheLoad relies on this.
    config->loadConfiguration(in);
    return config;
}

const std::vector<std::string> NO_VALUES;

// Together the rows fix the lookup order. Match values are tried in turn, each with its blocks and
// its own "value.key" setting, then the global line, then the "zentrope." setting, then the
// default. With values a and b, the setting a.MaximumPacketLength=11 beats both the 9 in block b
// and the global 7. Keys in the file ignore case, names of process settings do not. Blocks are
// tried in the order of their patterns: ".*" sorts before "h.*", so 2 wins although it stands
// later in the text.
TEST(AdaptiveConfigurationTest, PrecedenceOfFileProcessSettingAndDefault) {
    const struct {
        const char* name;
        const char* file;
        // Full setting names, with the prefix or match value in front.
        std::vector<std::pair<const char*, const char*>> settings;
        // Order matters: an earlier value is asked before a later one.
        std::vector<std::string> matchValues;
        int32_t expected;
    } CASES[] = {
        {"DefaultWithoutAnything", "", {}, {}, 131328},
        {"ProcessSettingOverDefault", "", {{"zentrope.MaximumPacketLength", "1000"}}, {}, 1000},
        {"SettingNamesAreExact", "", {{"zentrope.maximumpacketlength", "1000"}}, {}, 131328},
        {"FileOverProcessSetting", "maximumpacketlength 32768\n", {{"zentrope.MaximumPacketLength", "1000"}}, {}, 32768},
        {"LaterLineWins", "MaximumPacketLength 1\nMAXIMUMPACKETLENGTH 2\n", {}, {}, 2},
        {"BlockUnseenWithoutValues", "match host1\nMaximumPacketLength 5\n", {}, {}, 131328},
        {"BlockForItsValue", "MaximumPacketLength 7\nmatch host1\nMaximumPacketLength 5\n", {}, {"host1"}, 5},
        {"BlockPatternIsCaseSensitive", "MaximumPacketLength 7\nmatch HOST1\nMaximumPacketLength 5\n", {}, {"host1"}, 7},
        {"BlockMatchesTheWholeValue", "MaximumPacketLength 7\nmatch host\nMaximumPacketLength 5\n", {}, {"myhost"}, 7},
        {"BlockRegularExpression", "match host\\d+\nMaximumPacketLength 5\n", {}, {"host12"}, 5},
        {"BlockWithoutTheKeyFallsThrough", "MaximumPacketLength 7\nmatch host1\nChannelLimit 3\n", {}, {"host1"}, 7},
        {"SortedPatternWinsNotFileOrder", "match h.*\nMaximumPacketLength 1\nmatch .*\nMaximumPacketLength 2\n", {}, {"host1"}, 2},
        {"ValueSettingBeforeGlobalAndLaterValues", "MaximumPacketLength 7\nmatch b\nMaximumPacketLength 9\n",
         {{"a.MaximumPacketLength", "11"}}, {"a", "b"}, 11},
        {"LaterValueBlock", "MaximumPacketLength 7\nmatch b\nMaximumPacketLength 9\n", {}, {"a", "b"}, 9},
        {"BlocksDifferingInCaseAreOne", "match abc\nChannelLimit 1\nMatch ABC\nMaximumPacketLength 4\n", {}, {"abc"}, 4},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so the 1000 set by one row is gone before the next expects the
        // default 131328.
        Settings settings;
        for (const auto& [name, value] : c.settings) settings.set(name, value);
        const auto config = fromText(c.file);
        EXPECT_EQ(config->getInt("MaximumPacketLength", 131328, c.matchValues), c.expected);
    }
}

// One text holds all the cases, so the position of a line matters: whatever follows a "match" line
// belongs to that block. Blanks around a line and between key and value are dropped, while those
// inside the value stay. A line of blanks is skipped, and "#Macs" raises no missing-value error
// because it is a comment.
TEST(AdaptiveConfigurationTest, LineSyntax) {
    const auto config = fromText(
        "  Ciphers   aes128-ctr  aes256-ctr  \n"
        "#Kex curve25519-sha256\n"
        "#Macs\n"
        "Compressions zlib # not a comment\n"
        "\t\n"
        "match\tsome value\n"
        "SoftwareVersionComments one\rKeepAliveInterval 15\r\nIdleConnectionTimeout\f60\n"
        "  MATCH   Host  Name  \n"
        "Isolate yes\n"
        "  match inner\n"
        "MatCh other\n"
        "PingTimeout 5\n");
    EXPECT_EQ(config->getProperty("Ciphers", std::nullopt), "aes128-ctr  aes256-ctr");
    EXPECT_EQ(config->getProperty("Kex", std::nullopt), std::nullopt);
    // The commented line is not stored under its literal text either.
    EXPECT_EQ(config->getProperty("#Kex", std::nullopt), std::nullopt);
    EXPECT_EQ(config->getProperty("Compressions", std::nullopt), "zlib # not a comment");
    EXPECT_EQ(config->getProperty("match", std::nullopt), "some value"); // a tab opens no block
    // A lone carriage return ends a line; otherwise the value would run on into KeepAliveInterval.
    EXPECT_EQ(config->getProperty("SoftwareVersionComments", std::nullopt), "one");
    EXPECT_EQ(config->getInt("KeepAliveInterval", 0), 15);
    // A form feed separates key and value just as a space does.
    EXPECT_EQ(config->getInt("IdleConnectionTimeout", 0), 60);
    // The indented line opened a block whose pattern keeps its inner blanks; inside
    // it, an indented "match" line is a key.
    const std::vector<std::string> host = {"Host  Name"};
    // Isolate stands inside the block, so a lookup without match values gets the default.
    EXPECT_FALSE(config->getBoolean("Isolate", false));
    EXPECT_TRUE(config->getBoolean("Isolate", false, host));
    EXPECT_EQ(config->getProperty("match", std::nullopt, host), "inner");
    const std::vector<std::string> other = {"other"};
    // The unindented "MatCh other" closed the block before it and opened a new one, so PingTimeout
    // is 5 for "other" and stays at the default for "Host  Name".
    EXPECT_EQ(config->getLong("PingTimeout", 60000, other), 5);
    EXPECT_EQ(config->getLong("PingTimeout", 60000, host), 60000);
}

// Trailing blanks do not count as a value, and the rule holds inside blocks too. The message names
// the key without its indentation and in the case it was written in.
TEST(AdaptiveConfigurationTest, KeyWithoutValueStopsTheLoad) {
    const struct {
        const char* text;
        const char* message;
    } CASES[] = {
        {"Ciphers\n", "Ciphers does not contain elements separated by whitespace"},
        {"Macs a\n   Ciphers   \n", "Ciphers does not contain elements separated by whitespace"},
        {"match x\n  Kex\n", "Kex does not contain elements separated by whitespace"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.text);
        try {
            fromText(c.text);
            // FAIL returns from the test, so the rows after a missing error are not run.
            FAIL() << "no error";
        } catch (const IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Only the exact spelling "HostKey" outside a block adds to the list. Of the four lines, a and b
// are collected, c becomes an ordinary global value and d belongs to block x.
TEST(AdaptiveConfigurationTest, ListKeysCollectValuesUnseenByLookups) {
    const auto config = fromText("HostKey a\nHostKey b\nhostkey c\nmatch x\nHostKey d\n");
    EXPECT_EQ(config->getMultipleConfig("HostKey"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(config->getProperty("HostKey", std::nullopt), "c"); // the lower-case key is an ordinary one
    const std::vector<std::string> x = {"x"};
    EXPECT_EQ(config->getProperty("HostKey", std::nullopt, x), "d"); // inside a block it is ordinary too
}

// Booleans accept a few words in either case and take anything else as false without an error.
// Numbers are different: bad text throws and the default is not used in its place.
TEST(AdaptiveConfigurationTest, ConversionsAreStrict) {
    EXPECT_TRUE(AdaptiveConfiguration::parseBoolean("yes"));
    for (const char* yes : {"yes", "y", "True", "on", "YES", "Y", "oN"}) EXPECT_TRUE(AdaptiveConfiguration::parseBoolean(yes)) << yes;
    for (const char* no : {"1", "enabled", " yes", "yes ", "", "no", "t"}) EXPECT_FALSE(AdaptiveConfiguration::parseBoolean(no)) << no;

    // The limits are tried from both sides: 2147483648 is one too large for getInt but fine for
    // getLong, and 9223372036854775808 is one too large for both.
    const struct {
        const char* text;
        std::optional<int64_t> asInt, asLong; // none: a number-format error
    } NUMBERS[] = {
        {"42", 42, 42},
        {"+7", 7, 7},
        {"-2147483648", -2147483648LL, -2147483648LL},
        {"2147483648", std::nullopt, 2147483648LL},
        {"-9223372036854775808", std::nullopt, std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"16MB", std::nullopt, std::nullopt},
        {"+-5", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // The same object answers all rows while the setting changes beneath it, so a process setting
    // has to be read at each lookup and not remembered from the first.
    const auto config = fromText("");
    for (const auto& c : NUMBERS) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        Settings settings{{"zentrope.Value", c.text}}; // process settings keep their blanks
        if (c.asInt) EXPECT_EQ(config->getInt("Value", 0), *c.asInt);
        else EXPECT_THROW(config->getInt("Value", 0), NumberFormatException);
        if (c.asLong) EXPECT_EQ(config->getLong("Value", 0), *c.asLong);
        else EXPECT_THROW(config->getLong("Value", 0), NumberFormatException);
    }
}

// Patterns are compiled when a lookup with match values reaches them, not on loading. Without
// values the block is passed over and the global 4 is found; with a value the lookup throws and
// does not fall back to that 4.
TEST(AdaptiveConfigurationTest, InvalidPatternFailsOnlyLookupsThatReachIt) {
    const auto config = fromText("ChannelLimit 4\nmatch (unclosed\nChannelLimit 5\n");
    EXPECT_EQ(config->getInt("ChannelLimit", 100), 4);
    const std::vector<std::string> values = {"host"};
    EXPECT_THROW(config->getInt("ChannelLimit", 100, values), std::regex_error);
}

// Match values follow the key after a bar, joined by commas, and empty ones are left out: "", "a",
// "b" give "Kex|a,b". Without values the key stands alone.
TEST(AdaptiveConfigurationTest, CacheKeys) {
    EXPECT_EQ(AdaptiveConfiguration::generateCacheKey("Kex", NO_VALUES), "Kex");
    const std::vector<std::string> values = {"", "a", "b"};
    EXPECT_EQ(AdaptiveConfiguration::generateCacheKey("Kex", values), "Kex|a,b");
    EXPECT_EQ(AdaptiveConfiguration::formatKey("zentrope", "Kex"), "zentrope.Kex");
    // A block result is kept: the same lookup answers it again.
    const auto config = fromText("match h.*\nKex a\n");
    const std::vector<std::string> host = {"host"};
    EXPECT_EQ(config->getProperty("Kex", std::nullopt, host), "a");
    EXPECT_EQ(config->getProperty("Kex", std::nullopt, host), "a");
}

// getConfiguration and the file itself: each test has a file of its own.
class AdaptiveConfigurationFileTest : public testing::Test {
protected:
    // The registry is static, so its entries would otherwise stay for the next test.
    void TearDown() override { AdaptiveConfiguration::resetRegistry(); }
    // Writing the same name again replaces the contents, which the tests use to change a file
    // after it was read.
    std::string file(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        testsupport::writeFile(path, text);
        return path.string();
    }
    // Each test gets a new fixture object and with it a new directory, which still exists while
    // TearDown runs.
    testsupport::ScratchDirectory dir_;
};

TEST_F(AdaptiveConfigurationFileTest, OneObjectPerNameReadOnce) {
    const std::string name = file("ssh.cfg", "ChannelLimit 7\n");
    Settings settings{{"zentrope.configName", name.c_str()}};
    std::shared_ptr<AdaptiveConfiguration> seen[8];
    std::vector<std::thread> threads;
    // Eight threads race for the first load. Each writes only its own slot, and the joins come
    // before any slot is read, so the array needs no lock.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = AdaptiveConfiguration::getConfiguration(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0]->getInt("ChannelLimit", 100), 7);

    file("ssh.cfg", "ChannelLimit 8\n"); // changes reach only a new process
    EXPECT_EQ(AdaptiveConfiguration::getConfiguration()->getInt("ChannelLimit", 100), 7);

    // Another name is another configuration; the first is kept.
    settings.set("zentrope.configName", file("other.cfg", "ChannelLimit 9\n"));
    EXPECT_EQ(AdaptiveConfiguration::getConfiguration()->getInt("ChannelLimit", 100), 9);
    // Set directly because the name is already recorded in settings and will be removed with it.
    ProcessSettings::set("zentrope.configName", name);
    // Compares pointers: going back to the first name must give the same object, not an equal
    // copy.
    EXPECT_EQ(AdaptiveConfiguration::getConfiguration(), seen[0]);
}

TEST_F(AdaptiveConfigurationFileTest, MissingFileIsEmptyAndRelativeNamesUseTheWorkingDirectory) {
    const auto config = std::make_shared<AdaptiveConfiguration>("zentrope-no-such-file.cfg");
    EXPECT_EQ(config->getFile(), std::filesystem::current_path() / "zentrope-no-such-file.cfg");
    EXPECT_EQ(config->getInt("ChannelLimit", 100), 100);
}

// The first call fails on a key without a value. Once the file is mended, the second call under
// the same name must load it afresh and not meet a leftover of the failure.
TEST_F(AdaptiveConfigurationFileTest, FailedLoadKeepsNoEntry) {
    const std::string name = file("bad.cfg", "Ciphers\n");
    Settings settings{{"zentrope.configName", name.c_str()}};
    EXPECT_THROW(AdaptiveConfiguration::getConfiguration(), IllegalArgumentException);
    file("bad.cfg", "Ciphers aes128-ctr\n");
    EXPECT_EQ(AdaptiveConfiguration::getConfiguration()->getProperty("Ciphers", std::nullopt), "aes128-ctr");
}

TEST_F(AdaptiveConfigurationFileTest, ReadFailureIsARuntimeErrorWithTheCause) {
    // A directory exists but cannot be read as a file, so this is a read failure and not the
    // missing file that counts as empty.
    const auto directory = dir_ / "a-directory.cfg";
    std::filesystem::create_directory(directory);
    Settings settings{{"zentrope.configName", directory.c_str()}};
    testing::internal::CaptureStdout(); // in case console logging is on
    try {
        AdaptiveConfiguration::getConfiguration();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to initialize AdaptiveConfiguration for " + directory.string());
        // rethrow_if_nested does nothing when no cause is attached, so a lost cause fails this
        // check as well.
        EXPECT_THROW(std::rethrow_if_nested(e), IOException);
    }
    testing::internal::GetCapturedStdout();
    std::filesystem::remove(directory);
    // With the directory gone the path is merely missing, so the new attempt gives an empty
    // configuration and the default.
    EXPECT_EQ(AdaptiveConfiguration::getConfiguration()->getInt("ChannelLimit", 100), 100); // tried again
}

} // namespace
} // namespace common::config
