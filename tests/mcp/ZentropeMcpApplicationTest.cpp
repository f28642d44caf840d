/*
 * Feeds argument lists to the MCP server's command-line parser and checks the exit code, the
 * option fields and the text written to the two streams. The parsing tests go through parse(),
 * which uses a new application object and new string streams for each command line, so nothing
 * carries over. The last two tests call static helpers instead, one of which stores into the
 * process-wide ProcessSettings.
 */
#include "mcp/ZentropeMcpApplication.hpp"

#include "common/util/ProcessSettings.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace mcp {
namespace {

using common::util::ProcessSettings;
using Args = std::vector<std::string>;

struct Parsed {
    // Empty when the command line was accepted and the command may go on to run; otherwise the
    // code to end with.
    std::optional<int> exit;
    ZentropeMcpApplication app;
    std::string out, err;
};

Parsed parse(const Args& args) {
    Parsed p;
    std::ostringstream out, err;
    p.exit = p.app.parse(args, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(ZentropeMcpApplicationTest, DefaultsWhenNothingIsGiven) {
    const auto p = parse({});
    EXPECT_FALSE(p.exit);
    EXPECT_EQ(p.app.mode, ZentropeMcpApplication::ModeOption::stdio);
    EXPECT_EQ(p.app.host, "0.0.0.0");
    EXPECT_EQ(p.app.port, 7693);
    EXPECT_EQ(p.app.endpoint, "/mcp");
    EXPECT_EQ(p.app.destructivePolicy, "prompt");
    EXPECT_FALSE(p.app.debugRequests);
}

TEST(ZentropeMcpApplicationTest, OptionsTakeTheirValueAfterBlankOrEquals) {
    // Mixes both spellings. The endpoint lacks a leading slash and must come back just so, since
    // parse() leaves it as typed.
    const auto p = parse({"--mode", "http", "--host=127.0.0.1", "--port", "8080", "--endpoint=api/mcp",
                          "--destructive-policy", "ALLOW", "--debug-requests"});
    ASSERT_FALSE(p.exit) << p.err;
    EXPECT_EQ(p.app.mode, ZentropeMcpApplication::ModeOption::http);
    EXPECT_EQ(p.app.host, "127.0.0.1");
    EXPECT_EQ(p.app.port, 8080);
    EXPECT_EQ(p.app.endpoint, "api/mcp");
    EXPECT_EQ(p.app.destructivePolicy, "ALLOW"); // converted only when the command runs
    EXPECT_TRUE(p.app.debugRequests);
    EXPECT_EQ(parse({"--port=9"}).app.port, 9);
}

TEST(ZentropeMcpApplicationTest, HelpAndVersionEndWithZero) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--port", "1", "-h"}}) {
        const auto p = parse(args);
        EXPECT_EQ(p.exit, 0);
        // Searching backwards from position 0 can match only at the start, so the usage line must
        // come first.
        EXPECT_EQ(p.out.rfind("Usage: zentrope-mcp", 0), 0u) << p.out;
        EXPECT_NE(p.out.find("Zentrope Orvanta MCP server\n"), std::string::npos);
        EXPECT_NE(p.out.find("Transport mode: stdio, http"), std::string::npos);
        EXPECT_NE(p.out.find("--port=<port>"), std::string::npos);
        EXPECT_EQ(p.err, "");
    }
    for (const Args& args : {Args{"--version"}, Args{"-V"}}) {
        const auto p = parse(args);
        EXPECT_EQ(p.exit, 0);
        EXPECT_EQ(p.out, ""); // no version text is declared
        EXPECT_EQ(p.err, "");
    }
}

TEST(ZentropeMcpApplicationTest, InvalidCommandLinesEndWithTwoAndUsageOnStandardError) {
    // Option names and mode values must match in full and in case, and a repeat is refused even
    // for a flag. The -D argument without an equals sign is of the kind that
    // extractProcessSettings leaves in the list, so it has to fail here.
    const struct {
        const char* name;
        Args args;
    } cases[] = {
        {"modeUpperCase", {"--mode", "HTTP"}},
        {"modeUnknown", {"--mode=tcp"}},
        {"portNotNumber", {"--port", "abc"}},
        {"portOutOfRange", {"--port", "99999999999"}},
        {"portMissingValue", {"--port"}},
        {"unknownOption", {"--verbose"}},
        {"abbreviation", {"--mod", "http"}},
        {"caseOfName", {"--Mode", "http"}},
        {"strayArgument", {"extra"}},
        {"givenTwice", {"--host", "a", "--host", "b"}},
        {"flagTwice", {"--debug-requests", "--debug-requests"}},
        {"settingWithoutEquals", {"-Dzentrope.log.console"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = parse(c.args);
        EXPECT_EQ(p.exit, 2);
        EXPECT_NE(p.err.find("Usage: zentrope-mcp"), std::string::npos) << p.err;
        EXPECT_EQ(p.out, "");
    }
}

TEST(ZentropeMcpApplicationTest, ProcessSettingsAreTakenOutWherevertheyStand) {
    // The settings outlive this test, so they are emptied before and after it.
    ProcessSettings::clear();
    // Each setting is split at its first equals sign: -Dzentrope.b=x=y gives zentrope.b the value
    // x=y. That argument stands between --mode and http, which must be neighbours again
    // afterwards.
    const auto rest = ZentropeMcpApplication::extractProcessSettings(
        {"-Dzentrope.a=1", "--mode", "-Dzentrope.b=x=y", "http", "-Dzentrope.a=2", "-Dzentrope.empty=",
         "-Dnoequals", "--port=1"});
    EXPECT_EQ(rest, (Args{"--mode", "http", "-Dnoequals", "--port=1"}));
    EXPECT_EQ(ProcessSettings::get("zentrope.a"), "2"); // the later one wins
    EXPECT_EQ(ProcessSettings::get("zentrope.b"), "x=y");
    EXPECT_EQ(ProcessSettings::get("zentrope.empty"), "");
    EXPECT_FALSE(ProcessSettings::get("noequals"));
    ProcessSettings::clear();
}

TEST(ZentropeMcpApplicationTest, IsTrueTrimsAndIgnoresCase) {
    // Blanks are dropped at the ends only, and the whole remaining text has to match: " Yes " is
    // true, "yes please" is not.
    const struct {
        std::optional<std::string> value;
        bool expected;
    } cases[] = {
        {"1", true},     {"true", true}, {" Yes ", true}, {"ON", true},  {"\tTrue\n", true},
        {"2", false},    {"y", false},   {"", false},     {"off", false}, {"yes please", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(ZentropeMcpApplication::isTrue(c.value), c.expected);
    }
}

} // namespace
} // namespace mcp
