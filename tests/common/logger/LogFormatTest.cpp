// The line format, placeholders, text forms of arguments and printed errors.
#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/LogArgument.hpp"
#include "common/logger/ThreadName.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "logger/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::logger::DefaultLoggerContext;
using common::logger::LogArgument;
using common::logger::LogLevel;
using common::logger::ThreadName;
using log_test::messagePart;

// prepareLog() shows the name of the thread that calls it, so the line is made on a fresh thread
// and the test's own thread keeps its name. join() comes before the return, so line is complete
// when it is read.
std::string lineOn(const std::string& threadName, LogLevel level, const std::string& message) {
    std::string line;
    std::thread([&] {
        ThreadName::set(threadName);
        line = DefaultLoggerContext::prepareLog(level, message, nullptr, {});
    }).join();
    return line;
}

// Spells the second as the log line does. The month comes from a fixed English table and not from
// the locale, and tm_year counts from 1900, so a tm with mday 5, mon 0 and year 126 starts with
// "05 Jan 2026".
std::string localSecond(time_t t) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%02d %s %04d %02d:%02d:%02d", local.tm_mday, months[local.tm_mon],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

TEST(LogFormatTest, LineHasDateThreadLevelAndMessage) {
    // The same clock as the line's (time() may run behind it by a tick).
    const auto wallSecond = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    // Two readings bracket the call: if the second changes while the line is being made, its date
    // still equals one of them.
    const time_t before = wallSecond();
    const std::string line = lineOn("main", LogLevel::INFO, "Console logging enabled");
    const time_t after = wallSecond();

    // Only the date down to the second is captured, as the milliseconds cannot be predicted.
    // "main" stands behind sixteen spaces to fill twenty columns, and INFO behind one separating
    // space and two of padding. regex_match() takes the whole line, so extra text before or after
    // it fails.
    const std::regex shape(R"(^(\d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d),\d{3} \[                main\]   INFO - Console logging enabled\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    // Local time of the system zone, to the second.
    EXPECT_TRUE(m[1] == localSecond(before) || m[1] == localSecond(after)) << m[1];
}

// Nineteen characters get one space, twenty get none, and twenty-five stay whole and widen the
// column. The last row matters because Linux keeps just fifteen characters of a thread name: the
// full "FileWatchingService" can only appear if ThreadName::set() keeps it apart from the kernel's
// copy.
TEST(LogFormatTest, ThreadNamesArePaddedToTwentyButNeverCut) {
    const struct {
        const char* name;
        const char* thread;
        const char* bracket;
    } cases[] = {
        {"Short", "main", "[                main]"},
        {"Exact", "abcdefghijklmnopqrst", "[abcdefghijklmnopqrst]"},
        {"Long", "a-name-of-25-characters!!", "[a-name-of-25-characters!!]"},
        {"KernelKeepsFifteen", "FileWatchingService", "[ FileWatchingService]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = lineOn(c.thread, LogLevel::INFO, "x");
        // The spaces around the bracket and the brackets themselves fix both ends, so too much
        // padding fails as surely as too little.
        EXPECT_NE(line.find(std::string(" ") + c.bracket + " "), std::string::npos) << line;
    }
}

TEST(LogFormatTest, UnnamedThreadShowsItsKernelName) {
    std::string line;
    std::thread([&] {
        // This goes past ThreadName::set(), so prepareLog() has to fall back on the kernel's name.
        // At eleven characters it fits the kernel's limit of fifteen and is padded with nine
        // spaces.
        pthread_setname_np(pthread_self(), "kernel-only");
        line = DefaultLoggerContext::prepareLog(LogLevel::INFO, "x", nullptr, {});
    }).join();
    EXPECT_NE(line.find("[         kernel-only]"), std::string::npos) << line;
}

// Each text starts at the closing bracket so that the spaces are counted exactly: one separates,
// the rest pad to six, which gives two before ERROR and three before WARN. NONE gets a line too,
// since prepareLog() formats without filtering by level.
TEST(LogFormatTest, LevelNamesAreRightAlignedInSix) {
    const struct {
        LogLevel level;
        const char* text;
    } cases[] = {
        {LogLevel::ERROR, "]  ERROR - "}, {LogLevel::WARN, "]   WARN - "},  {LogLevel::INFO, "]   INFO - "},
        {LogLevel::DEBUG, "]  DEBUG - "}, {LogLevel::TRACE, "]  TRACE - "}, {LogLevel::NONE, "]   NONE - "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string line = DefaultLoggerContext::prepareLog(c.level, "m", nullptr, {});
        EXPECT_NE(line.find(c.text), std::string::npos) << line;
    }
}

// Each {} takes the next argument. With one argument "a {} b {}" becomes "a 1 b {}", and with
// three "x {} y" uses just the first. Only the closed pair counts as a placeholder, so "{ {} }"
// turns into "{ 1 }".
TEST(LogFormatTest, PlaceholdersAreFilledLeftToRight) {
    // The values are named locals declared before the table, so they outlive the arguments built
    // from them.
    const std::string name = "logging.properties";
    const std::string path = "/work/logging.properties";
    const int one = 1, two = 2, three = 3;
    // A null C string must print as "null" and not be read as text.
    const char* missing = nullptr;
    const struct {
        const char* name;
        std::string_view message;
        std::vector<LogArgument> arguments;
        const char* expected;
    } cases[] = {
        {"ClosingBracketKept", "Reloaded logging configuration {} [{}]", {name, path},
         "Reloaded logging configuration logging.properties [/work/logging.properties]"},
        {"SurplusPlaceholderStays", "a {} b {}", {one}, "a 1 b {}"},
        {"SurplusArgumentsIgnored", "x {} y", {one, two, three}, "x 1 y"},
        {"SingleCharacterTail", "{}!", {one}, "1!"},
        {"AdjacentPlaceholders", "{}{}", {one, two}, "12"},
        {"NoPlaceholderNoChange", "plain text", {one}, "plain text"},
        {"NoArgumentsKeepBraces", "keep {} as is", {}, "keep {} as is"},
        {"MissingValueIsNull", "value={}", {missing}, "value=null"},
        {"LoneBraceIsText", "{ {} }", {one}, "{ 1 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments travel as a pointer and a length into the row's own vector, which stays
        // alive for the call.
        const std::string line = DefaultLoggerContext::prepareLog(LogLevel::INFO, c.message, nullptr,
                                                                  {c.arguments.data(), c.arguments.size()});
        EXPECT_EQ(messagePart(line), c.expected);
    }
}

// Has toString() and no stream operator, while Streamed has the operator and no toString(), so
// each type can reach its text in one way only.
struct Named {
    std::string toString() const { return "named-object"; }
};
struct Streamed {};
// Declared in the same namespace as Streamed, so argument-dependent lookup finds it from templates
// that live elsewhere.
std::ostream& operator<<(std::ostream& os, const Streamed&) { return os << "streamed-object"; }

TEST(LogFormatTest, ArgumentsHaveTheirTextForms) {
    const bool yes = true;
    const char letter = 'z';
    const int64_t negative = -42;
    // Too large for int64_t: a detour through the signed type would print -1.
    const uint64_t largest = UINT64_MAX;
    const double half = 1.5;
    const std::string_view view = "view";
    const std::optional<int> empty;
    const std::optional<int> seven = 7;
    // An empty pointer, like the empty optional above, has to give "null" without being
    // dereferenced.
    const std::shared_ptr<std::string> none;
    const auto text = std::make_shared<std::string>("shared");
    const LogLevel level = LogLevel::WARN;
    // The standard stream operator for paths adds quotation marks, so the expected text without
    // them shows that paths are not simply streamed.
    const std::filesystem::path path = "/a b/c.log";
    const Named named;
    const Streamed streamed;
    // A pointer to an object has to print the object's text and not an address.
    const Named* namedPointer = &named;
    const struct {
        const char* name;
        LogArgument argument;
        const char* expected;
    } cases[] = {
        {"Bool", yes, "true"},
        {"Char", letter, "z"},
        {"Negative", negative, "-42"},
        {"Unsigned", largest, "18446744073709551615"},
        {"Double", half, "1.5"},
        {"Literal", "literal", "literal"},
        {"View", view, "view"},
        {"EmptyOptional", empty, "null"},
        {"Optional", seven, "7"},
        {"NullShared", none, "null"},
        {"Shared", text, "shared"},
        {"Level", level, "WARN"},
        {"PathNotQuoted", path, "/a b/c.log"},
        {"ToString", named, "named-object"},
        {"PointerToObject", namedPointer, "named-object"},
        {"Stream", streamed, "streamed-object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // Tested without prepareLog(), so a failure here points at the argument's text and not at
        // the line around it.
        c.argument.appendTo(out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(LogFormatTest, ErrorFollowsTheLineWithItsCauses) {
    using common::ssh::SshException;
    using common::util::IOException;
    // SshException carries its cause as an exception_ptr argument, unlike the nested exception in
    // the next test. Both have to come out as "Caused by:".
    const auto error = std::make_exception_ptr(
        SshException("Socket closed", SshException::CONNECTION_CLOSED, std::make_exception_ptr(IOException("EOF"))));
    const std::string line = DefaultLoggerContext::prepareLog(LogLevel::ERROR, "failed", error, {});
    // Two line breaks end the text: one closes the last cause, as in formatError(), and the other
    // leaves an empty line after the error.
    const std::string tail = "failed\ncommon::ssh::SshException: Socket closed\n"
                             "Caused by: common::util::IOException: EOF\n\n";
    // Must hold before the subtraction below, which would wrap around for a shorter line and make
    // substr() throw.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(LogFormatTest, NestedErrorShowsTheThrownTypeAndItsCause) {
    std::exception_ptr error;
    try {
        try {
            throw common::util::IOException("disk gone");
        } catch (...) {
            // Has to run inside the handler, where the current exception becomes the nested one.
            // What it throws is a library type derived from both the given exception and
            // std::nested_exception, so the expected text asks for IllegalStateException and not
            // for the name of that wrapper.
            std::throw_with_nested(common::util::IllegalStateException("cannot log"));
        }
    } catch (...) {
        // Keeps the exception object alive after the handler ends, so it can be formatted outside.
        error = std::current_exception();
    }
    EXPECT_EQ(DefaultLoggerContext::formatError(error),
              "common::util::IllegalStateException: cannot log\n"
              "Caused by: common::util::IOException: disk gone\n");
}

} // namespace
