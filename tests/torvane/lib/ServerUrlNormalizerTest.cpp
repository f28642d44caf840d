/*
 * Checks ServerUrlNormalizer::normalize against a table of URLs, each with either its normalised
 * form or the exact message of its refusal. One loop runs the table, and a second test looks at
 * the parser's error that travels as the cause of an "Invalid server URL" exception. Several
 * refused inputs break more than one rule, so the table also fixes the order in which the rules
 * apply.
 */
#include "torvane/lib/ServerUrlNormalizer.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using common::util::IllegalArgumentException;
using torvane::lib::ServerUrlNormalizer;

// The expected texts are spelt out here and not taken from the normaliser, so a changed wording
// shows up as a failure.
constexpr const char* BLANK = "Server URL cannot be blank";
constexpr const char* SCHEME = "Server URL scheme must be http or https";
constexpr const char* HOST = "Server URL must include a host";
constexpr const char* PATH = "Server URL must not include a path";
constexpr const char* EXTRA = "Server URL must not include user-info, query, or fragment";

const struct {
    const char* name;
    std::optional<std::string> url;
    const char* result; // null when refused
    std::string message;
} CASES[] = {
    {"NoSchemeWithPort", "host:8443", "https://host:8443", ""},
    {"UpperCaseSchemeAndSlash", "HTTPS://Host/", "https://Host", ""},
    {"DefaultPortKept", "http://host:80", "http://host:80", ""},
    {"BareHost", "certs.example.com", "https://certs.example.com", ""},
    {"Ipv4", "http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
    {"Ipv6WithPort", "https://[::1]:8443", "https://[::1]:8443", ""},
    {"Ipv6WithoutScheme", "[2001:db8::a:1]", "https://[2001:db8::a:1]", ""},
    {"Ipv6CaseKept", "https://[FE80::AB]", "https://[FE80::AB]", ""},
    {"EmptyPortIsNoPort", "https://host:", "https://host", ""},
    {"LeadingZerosInPort", "https://host:0443", "https://host:443", ""},
    {"SpacesAroundDropped", "  https://host  ", "https://host", ""},
    {"ControlCharactersAroundDropped", "\t\x01https://host\r\n", "https://host", ""},
    {"MixedCaseScheme", "HtTp://h", "http://h", ""},

    {"Absent", std::nullopt, nullptr, BLANK},
    {"Empty", "", nullptr, BLANK},
    {"OnlySpaces", "   ", nullptr, BLANK},
    {"OnlyWhiteSpace", " \t\n ", nullptr, BLANK},

    {"SpaceInsideHost", " https://ho st ", nullptr, "Invalid server URL:  https://ho st "},
    {"SpaceWithoutScheme", "my host", nullptr, "Invalid server URL: my host"},
    {"BadEscape", "https://host/%zz", nullptr, "Invalid server URL: https://host/%zz"},
    {"UnclosedIpv6", "https://[::1", nullptr, "Invalid server URL: https://[::1"},
    {"MalformedIpv6", "https://[1:2:3]", nullptr, "Invalid server URL: https://[1:2:3]"},
    {"LetterInIpv6Port", "https://[::1]:8a", nullptr, "Invalid server URL: https://[::1]:8a"},
    {"HashInFragment", "https://host#a#b", nullptr, "Invalid server URL: https://host#a#b"},
    {"NewlineInside", "https://host\nx", nullptr, "Invalid server URL: https://host\nx"},

    {"Ftp", "ftp://host", nullptr, SCHEME},
    {"OtherScheme", "ssh+git://host", nullptr, SCHEME},

    {"UnderscoreInHost", "https://ho_st", nullptr, HOST},
    {"NoHost", "https://", nullptr, HOST},
    {"OnlyPath", "https:///path", nullptr, HOST},
    {"PortWithLetters", "https://host:abc", nullptr, HOST},
    {"PortTooLarge", "https://host:65536", nullptr, HOST},
    {"EscapedHost", "https://ho%41st", nullptr, HOST},
    {"EmptyHostWithPort", "https://:8443", nullptr, HOST},
    {"FutureIpLiteral", "https://[v1.fe]", nullptr, HOST},

    {"Path", "https://host/api", nullptr, PATH},
    {"TwoSlashes", "https://host//", nullptr, PATH},
    {"PathBeforeQuery", "https://host/api?x=1", nullptr, PATH},

    {"QueryAfterSlash", "https://host/?x=1", nullptr, EXTRA},
    {"Fragment", "https://host#top", nullptr, EXTRA},
    {"EmptyQuery", "https://host?", nullptr, EXTRA},
    {"EmptyFragment", "https://host#", nullptr, EXTRA},
    {"UserInfo", "https://user:pw@host", nullptr, EXTRA},
    {"EmptyUserInfo", "https://@host", nullptr, EXTRA},
};

TEST(ServerUrlNormalizerTest, NormalisesOrRefusesWithTheFirstFailingRule) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The pointer picks the branch, so a refused entry needs nullptr here and not an empty
        // string.
        if (c.result) {
            EXPECT_EQ(ServerUrlNormalizer::normalize(c.url), c.result);
            continue;
        }
        try {
            const std::string out = ServerUrlNormalizer::normalize(c.url);
            // The failure does not end the loop, so the remaining entries are still checked, and
            // the text shows what came out.
            ADD_FAILURE() << "accepted as " << out;
        } catch (const IllegalArgumentException& e) {
            // The message is a std::string, so this compares characters and not pointers. For
            // unparsable input it repeats the URL as given, with the outer spaces that were
            // dropped before parsing.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(ServerUrlNormalizerTest, AnUnparsableUrlCarriesTheParsersError) {
    try {
        ServerUrlNormalizer::normalize(" https://ho st ");
        FAIL() << "accepted";
    } catch (const IllegalArgumentException& e) {
        const auto cause = common::util::causeOf(e);
        ASSERT_NE(cause, nullptr);
        const auto text = common::util::messageOf(cause);
        // Ends the test here if there is no text, since the next line dereferences it.
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("index 10"), std::string::npos) << *text;
    }
}

} // namespace
