// Settings of the default context: the properties format, tokens, where a
// setting comes from, and the sinks a load builds.
#include "common/logger/DefaultLoggerContext.hpp"

#include "common/logger/Log.hpp"
#include "common/util/Errors.hpp"
#include "logger/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::logger::DefaultLoggerContext;
using common::logger::LogLevel;
using log_test::count;
using log_test::readFile;
using log_test::SettingsScope;
using log_test::TempDir;
using log_test::writeFile;

// Each row is a whole file text with the complete table expected from it. Several rows turn on
// counting backslashes: one before a line end joins the next line, two are a single escaped
// backslash and the entry ends there.
TEST(DefaultLoggerContextTest, ParsesThePropertiesFormat) {
    const struct {
        const char* name;
        std::string text;
        DefaultLoggerContext::Properties expected;
    } cases[] = {
        {"Separators", "a=1\nb:2\nc 3\nd = 4\ne\t:\t5\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
        {"CommentsAndBlankLines", "# one\n  ! two\n\n   \nkey=value\n", {{"key", "value"}}},
        {"CommentDoesNotContinue", "# note \\\nkey=value\n", {{"key", "value"}}},
        {"ContinuationDropsLeadingBlanks", "path=/var/\\\n    log/\\\n\tzentrope\n", {{"path", "/var/log/zentrope"}}},
        {"EvenBackslashesEndTheLine", "a=x\\\\\nb=y\n", {{"a", "x\\"}, {"b", "y"}}},
        {"ContinuedLineMayStartWithHash", "a=1\\\n#2\n", {{"a", "1#2"}}},
        {"EscapedSeparatorsInKey", "a\\=b\\:c\\ d=v\n", {{"a=b:c d", "v"}}},
        {"SecondSeparatorIsValue", "a==b\nc=:d\n", {{"a", "=b"}, {"c", ":d"}}},
        {"Escapes", "t=a\\tb\\nc\\qd\n", {{"t", "a\tb\ncqd"}}},
        {"UnicodeEscape", "u=caf\\u00e9 \\u20ac\n", {{"u", "caf\xc3\xa9 \xe2\x82\xac"}}},
        {"SurrogatePair", "s=\\ud83d\\ude00\n", {{"s", "\xf0\x9f\x98\x80"}}},
        {"Latin1Bytes", "l=caf\xe9\n", {{"l", "caf\xc3\xa9"}}},
        {"TrailingBlanksKept", "v=x  \n", {{"v", "x  "}}},
        {"KeyWithoutValue", "lonely\n", {{"lonely", ""}}},
        {"LaterEntryWins", "k=1\nk=2\n", {{"k", "2"}}},
        {"CrLfAndCr", "a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"MalformedEscapeSkipsOnlyItsEntry", "a=1\nbad=\\u12x4\nc=3\n", {{"a", "1"}, {"c", "3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, because the parser fills a table it is given and entries of an
        // earlier row would spoil the comparison.
        DefaultLoggerContext::Properties table;
        DefaultLoggerContext::parseProperties(c.text, table);
        // Comparing whole tables also catches surplus entries, such as one made from a comment or
        // from the entry with the malformed escape.
        EXPECT_EQ(table, c.expected);
    }
}

TEST(DefaultLoggerContextTest, TokensNamingSettingsAreReplaced) {
    // The value of "loop" is itself a token, which shows whether replaced text is scanned a second
    // time.
    const DefaultLoggerContext::Properties settings = {
        {"logs.dir", "/var/log"}, {"user", "zed"}, {"loop", "${user}"}, {"", "empty-name"}};
    const struct {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"Leading", "${logs.dir}/orvanta.log", "/var/log/orvanta.log"},
        {"UnsetStays", "${nope}/orvanta.log", "${nope}/orvanta.log"},
        {"Several", "${logs.dir}/${user}-${nope}.log", "/var/log/zed-${nope}.log"},
        {"NotRescanned", "${loop}", "${user}"},
        {"NearestClosingBrace", "${logs.dir}}", "/var/log}"},
        {"Unterminated", "${logs.dir", "${logs.dir"},
        {"EmptyName", "${}", "empty-name"},
        {"NoTokens", "plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One pass from left to right: "${loop}" becomes "${user}" and stays so, not "zed". A name
        // ends at the first closing brace, so "${logs.dir}}" keeps its second brace, and unknown
        // or unterminated tokens are copied as they stand.
        EXPECT_EQ(DefaultLoggerContext::processTokenReplacements(c.value, settings), c.expected);
    }
}

// Points the context at a properties path inside a private directory. No file exists there until a
// test writes it, so a test chooses between the two sources of settings by calling writeFile
// before it builds a context.
class DefaultLoggerContextFileTest : public ::testing::Test {
protected:
    // Has to run before a context is constructed, since the constructor already loads from this
    // path.
    void SetUp() override { settings.set("zentrope.log.config", propertiesFile().string()); }

    std::filesystem::path propertiesFile() const { return dir / "logging.properties"; }

    // Declared before the settings, so it is destroyed after them, and the directory still exists
    // while the settings are being undone.
    TempDir dir;
    SettingsScope settings;
};

TEST_F(DefaultLoggerContextFileTest, PropertiesFileIsTheOnlySourceOfKeysWhenItExists) {
    // Without a single logging key the file must still switch the process settings off as a source
    // of keys; its two tokens test that they remain a source for replacements.
    writeFile(propertiesFile(), "# nothing about logging\nother=1\npath=${logs.dir}/x.log\nkeep=${unset.dir}/y\n");
    // Either of the first two would create a sink if the process settings were asked for keys.
    settings.set("zentrope.log.console", "true").set("zentrope.log.file", "true").set("logs.dir", "/srv/logs");
    // Makes sure nothing can fill this token, so it has to survive literally in "keep".
    settings.remove("unset.dir");

    // The constructor itself loads and may print, so capturing starts before it.
    testing::internal::CaptureStderr();
    DefaultLoggerContext context;
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(printed, "");
    for (auto level : {LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE})
        EXPECT_FALSE(context.isLogging(level));
    // The given default comes back although the process setting of that name says "true".
    EXPECT_EQ(context.getProperty("zentrope.log.console", "false"), "false");
    // The process settings still fill the tokens, also of defaults.
    EXPECT_EQ(context.getProperty("path", ""), "/srv/logs/x.log");
    EXPECT_EQ(context.getProperty("keep", ""), "${unset.dir}/y");
    EXPECT_EQ(context.getProperty("absent", "${logs.dir}"), "/srv/logs");
}

TEST_F(DefaultLoggerContextFileTest, ProcessSettingsServeWithoutAFile) {
    // Upper case "TRUE" must be understood as well. Removing the other two leaves the level to its
    // default and keeps a file sink from being made.
    settings.set("zentrope.log.console", "TRUE").remove("zentrope.log.console.level").remove("zentrope.log.file");

    testing::internal::CaptureStderr();
    DefaultLoggerContext context;
    const std::string printed = testing::internal::GetCapturedStderr();

    // The console sink is on at INFO and says so on standard error.
    EXPECT_EQ(count(printed, "   INFO - Console logging enabled\n"), 1u) << printed;
    // The load line carries the file's name and full path even though no file is there, and it
    // appears on the console because the sink already exists when it is logged.
    EXPECT_EQ(count(printed, "   INFO - Reloaded logging configuration logging.properties [" +
                                 propertiesFile().string() + "]\n"),
              1u)
        << printed;
    EXPECT_TRUE(context.isLogging(LogLevel::INFO));
    EXPECT_FALSE(context.isLogging(LogLevel::DEBUG));
    // The limit is the number of the most detailed level a sink takes, here that of the single
    // console sink.
    EXPECT_EQ(context.levelLimit(), static_cast<int32_t>(LogLevel::INFO));
    // Without a file, the process settings are read as they are now.
    settings.set("late.setting", "seen");
    // The setting was made after the context was constructed, so a copy taken at load time could
    // not contain it.
    EXPECT_EQ(context.getProperty("late.setting", "default"), "seen");
}

TEST_F(DefaultLoggerContextFileTest, ConsoleIsEnabledOnce) {
    testing::internal::CaptureStderr();
    DefaultLoggerContext context;
    context.enableConsole(LogLevel::INFO);
    // Must neither add a second sink nor widen the first; the two counts and the DEBUG check below
    // cover both.
    context.enableConsole(LogLevel::TRACE);
    context.log(LogLevel::INFO, "once", nullptr, {});
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(printed, "Console logging enabled"), 1u) << printed;
    // Two console sinks would print the message twice.
    EXPECT_EQ(count(printed, " - once\n"), 1u) << printed;
    EXPECT_FALSE(context.isLogging(LogLevel::DEBUG)); // the first sink's level holds
}

TEST_F(DefaultLoggerContextFileTest, EachSinkKeepsItsOwnLevel) {
    // The "logs" directory does not exist yet, so the file sink has to create it.
    const auto logFile = dir / "logs" / "orvanta.log";
    writeFile(propertiesFile(), "zentrope.log.console=true\nzentrope.log.console.level=TRACE\n"
                                "zentrope.log.file=true\nzentrope.log.file.level=INFO\n"
                                "zentrope.log.file.path=" + logFile.string() + "\n");
    testing::internal::CaptureStderr();
    {
        // Its own block, so the context is destroyed before the file is read.
        DefaultLoggerContext context;
        context.log(LogLevel::DEBUG, "debug line", nullptr, {});
        context.log(LogLevel::INFO, "info line", nullptr, {});
        // True as soon as one sink takes the level: the console is at TRACE although the file
        // stops at INFO. Filtering per sink therefore has to happen again when a line is written.
        EXPECT_TRUE(context.isLogging(LogLevel::TRACE));
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string written = readFile(logFile);
    EXPECT_EQ(count(printed, " - debug line\n"), 1u);
    EXPECT_EQ(count(printed, " - info line\n"), 1u);
    EXPECT_EQ(count(written, "debug line"), 0u) << written;
    EXPECT_EQ(count(written, "   INFO - info line\n"), 1u) << written;
    // The file sink is in place before the load line is logged, so the line lands in the file as
    // well.
    EXPECT_EQ(count(written, "Reloaded logging configuration logging.properties [" + propertiesFile().string() + "]"),
              1u);
}

TEST_F(DefaultLoggerContextFileTest, ASinkAtWarnTakesOnlyErrorAndWarn) {
    writeFile(propertiesFile(), "zentrope.log.console=true\nzentrope.log.console.level=WARN\n");
    testing::internal::CaptureStderr();
    DefaultLoggerContext context;
    // Ends the capture and throws the text away; this test is about levels alone.
    testing::internal::GetCapturedStderr();
    const struct {
        LogLevel level;
        bool taken;
    } cases[] = {{LogLevel::ERROR, true}, {LogLevel::WARN, true}, {LogLevel::INFO, false},
                 {LogLevel::DEBUG, false}, {LogLevel::TRACE, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        EXPECT_EQ(context.isLogging(c.level), c.taken);
    }
}

TEST_F(DefaultLoggerContextFileTest, BadSettingsFallBackToTheirDefaults) {
    const auto logFile = dir / "orvanta.log";
    // Three values that cannot be read: an unknown level name, a number in words, and a size whose
    // space is not accepted, although "20MB" is.
    writeFile(propertiesFile(), "zentrope.log.file=true\nzentrope.log.file.level=verbose\n"
                                "zentrope.log.file.maxFiles=ten\nzentrope.log.file.maxSize=20 MB\n"
                                "zentrope.log.file.path=" + logFile.string() + "\n");
    testing::internal::CaptureStderr();
    DefaultLoggerContext context;
    const std::string printed = testing::internal::GetCapturedStderr();
    // No console sink is configured here, yet the warnings must reach standard error. Each names
    // the key, the rejected value and the default used instead.
    EXPECT_NE(printed.find("zentrope.log.file.level verbose, using INFO"), std::string::npos) << printed;
    EXPECT_NE(printed.find("zentrope.log.file.maxFiles ten, using 10"), std::string::npos) << printed;
    EXPECT_NE(printed.find("zentrope.log.file.maxSize 20 MB, using 20MB"), std::string::npos) << printed;
    EXPECT_TRUE(context.isLogging(LogLevel::INFO));
    EXPECT_FALSE(context.isLogging(LogLevel::DEBUG));
}

TEST_F(DefaultLoggerContextFileTest, AFileThatCannotBeMadeLeavesTheConsole) {
    // The log path below runs through this regular file, so making its parent directory has to
    // fail whatever the permissions are.
    writeFile(dir / "blocker", "a regular file where a directory is needed");
    writeFile(propertiesFile(), "zentrope.log.console=true\nzentrope.log.file=true\n"
                                "zentrope.log.file.path=" + (dir / "blocker" / "x.log").string() + "\n");
    testing::internal::CaptureStderr();
    DefaultLoggerContext context;
    context.log(LogLevel::INFO, "still here", nullptr, {});
    const std::string printed = testing::internal::GetCapturedStderr();
    // The constructor does not throw; it reports the failure with the exception's type and text,
    // and the console keeps working.
    EXPECT_NE(printed.find("Error logging to file\ncommon::util::IOException: Cannot open log file"), std::string::npos)
        << printed;
    EXPECT_EQ(count(printed, " - still here\n"), 1u);
}

TEST_F(DefaultLoggerContextFileTest, ALinkAtTheLogPathIsNotFollowed) {
    const auto target = dir / "elsewhere.txt";
    const auto logFile = dir / "orvanta.log";
    writeFile(target, "kept\n");
    // The link points to an existing writable file, so an ordinary open would succeed and append
    // to it.
    std::filesystem::create_symlink(target, logFile);
    writeFile(propertiesFile(), "zentrope.log.console=true\nzentrope.log.file=true\n"
                                "zentrope.log.file.path=" + logFile.string() + "\n");
    testing::internal::CaptureStderr();
    {
        DefaultLoggerContext context;
        context.log(LogLevel::INFO, "still here", nullptr, {});
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Error logging to file\ncommon::util::IOException: Cannot open log file " +
                           logFile.string() + ": it is a symbolic link\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(count(printed, " - still here\n"), 1u);
    // Unchanged content proves nothing was written through the link, neither the load line nor the
    // message.
    EXPECT_EQ(readFile(target), "kept\n");
}

TEST_F(DefaultLoggerContextFileTest, LoadFileRebuildsTheSinks) {
    testing::internal::CaptureStderr();
    DefaultLoggerContext context;
    EXPECT_FALSE(context.isLogging(LogLevel::ERROR));
    // With no sinks the limit is -1, and even ERROR is not taken.
    EXPECT_EQ(context.levelLimit(), -1);

    writeFile(propertiesFile(), "zentrope.log.console=true\nzentrope.log.console.level=DEBUG\n");
    // The same context reads the file written since its construction; nothing is picked up before
    // this call.
    context.loadFile();
    EXPECT_TRUE(context.isLogging(LogLevel::DEBUG));

    std::filesystem::remove(propertiesFile());
    // With the file gone the load must drop the console sink of the previous load instead of
    // keeping it.
    context.loadFile();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(context.isLogging(LogLevel::ERROR));
}

// The console is set too strict for the raw text and the file lenient enough, so the two outputs
// show which of the calls is filtered by level.
TEST_F(DefaultLoggerContextFileTest, RawAndNewlineReachEverySink) {
    const auto logFile = dir / "raw.log";
    writeFile(propertiesFile(), "zentrope.log.console=true\nzentrope.log.console.level=ERROR\n"
                                "zentrope.log.file=true\nzentrope.log.file.level=DEBUG\n"
                                "zentrope.log.file.path=" + logFile.string() + "\n");
    testing::internal::CaptureStderr();
    {
        DefaultLoggerContext context;
        context.raw(LogLevel::DEBUG, "00 01 02");
        // Carries no level, so a sink cannot tell whether it took the text before; both therefore
        // end a line.
        context.newline();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    // The console skipped the DEBUG text but still ends the line.
    EXPECT_EQ(printed, "\n");
    const std::string written = readFile(logFile);
    // The prefix stands on its own line, then comes the raw text, and the last line end is the one
    // from newline().
    const std::string tail = " DEBUG - \n00 01 02\n";
    // Guards the subtraction below, which would wrap around if the file were shorter than the
    // expected tail.
    ASSERT_GE(written.size(), tail.size());
    // Only the end is compared, because lines logged during the load come before it.
    EXPECT_EQ(written.substr(written.size() - tail.size()), tail) << written;
}

TEST(LogLevelTest, NamesAreTheSixUpperCaseWords) {
    using common::logger::Log;
    const struct {
        const char* name;
        LogLevel level;
    } cases[] = {{"NONE", LogLevel::NONE}, {"ERROR", LogLevel::ERROR}, {"WARN", LogLevel::WARN},
                 {"INFO", LogLevel::INFO}, {"DEBUG", LogLevel::DEBUG}, {"TRACE", LogLevel::TRACE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked in both directions, so the reading and the writing of names cannot drift apart.
        EXPECT_EQ(Log::levelOf(c.name), c.level);
        EXPECT_EQ(common::logger::levelName(c.level), c.name);
    }
    // Names are matched with their case, and an unknown name throws instead of falling back to a
    // level.
    for (const char* bad : {"info", "Warn", "", "FATAL"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Log::levelOf(bad), common::util::IllegalArgumentException);
    }
}

} // namespace
