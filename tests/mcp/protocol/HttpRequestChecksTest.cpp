/*
 * Table-driven checks of the rules that decide, from header text alone, whether an HTTP request
 * may be served and in what form. Each test walks rows of input and expected result, so a new rule
 * is usually one more row. The authority, Origin and Host tables repeat the same userinfo tricks,
 * because each of those entry points has to refuse them. The Accept and Content-Type tables build
 * a request through one helper and check the media types read from it. No server or socket is
 * involved, and the tests share no state.
 */
#include "mcp/protocol/HttpRequestChecks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/protocol/HttpMessage.hpp"

namespace mcp::protocol {
namespace {

// Only the method and headers are filled in; the remaining fields keep their defaults, so a check
// run on this request can draw on nothing else.
HttpRequest withHeaders(HttpHeaders headers) {
    HttpRequest request;
    request.method = "POST";
    request.headers = std::move(headers);
    return request;
}

TEST(HttpRequestChecksTest, AuthorityHostRefusesUserinfoAndBadPorts) {
    const struct {
        const char* authority;
        const char* host; // "": refused
    } cases[] = {
        {"localhost", "localhost"},
        {"localhost:8080", "localhost"},
        {"127.0.0.1:1", "127.0.0.1"},
        {"[::1]", "[::1]"},
        {"[::1]:99", "[::1]"},
        {"localhost:80@evil.example", ""},
        {"user@localhost", ""},
        {"localhost@", ""},
        {"[::1]@evil.example", ""},
        {"localhost:", ""},
        {"localhost:80x", ""},
        {"localhost:123456", ""},
        {"[::1", ""},
        {"[::1]x", ""},
        {"", ""},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the trace tells which row failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authority);
        EXPECT_EQ(HttpRequestChecks::authorityHost(c.authority), c.host);
    }
}

TEST(HttpRequestChecksTest, OriginsPassWhenLoopbackOrListed) {
    const std::vector<std::string> listed = {"https://app.example.com", " http://tool.example.org:8080/ "};
    const struct {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://localhost:3000", true},
        {"https://127.0.0.1", true},
        {"http://[::1]:8080", true},
        {"HTTP://LOCALHOST", true},
        {"https://app.example.com", true},
        {"https://app.example.com/", true},
        {"http://TOOL.example.org:8080", true},
        {"https://app.example.com:444", false},
        {"http://evil.example.com", false},
        {"http://localhost.evil.example.com", false},
        {"http://localhost:80@evil.example", false},
        {"http://localhost@evil.example", false},
        {"https://app.example.com@evil.example", false},
        {"http://[::1]@evil.example", false},
        {"null", false},
        {"file://localhost", false},
        {"localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(HttpRequestChecks::originAllowed(c.origin, listed), c.allowed);
    }
}

// Blanks around the value are tolerated, but the host must be loopback as a whole, not merely
// begin like it.
TEST(HttpRequestChecksTest, HostHeaderMustNameLoopback) {
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost:1234", true}, {" 127.0.0.1 ", true}, {"[::1]:99", true}, {"[::1]", true},
        {"evil.example.com", false}, {"evil.example.com:80", false}, {"localhost:80@evil.example", false},
        {"localhost@evil.example", false}, {"::1", false}, // an IPv6 literal goes in brackets
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(HttpRequestChecks::isLoopbackHostHeader(c.host), c.loopback);
    }
}

TEST(HttpRequestChecksTest, AcceptHeadersNameWhatMayBeAnswered) {
    const struct {
        const char* name;
        std::vector<const char*> accept; // empty: no header
        bool json;
        bool eventStream;
    } cases[] = {
        {"None", {}, true, true},
        {"Both", {"application/json, text/event-stream"}, true, true},
        {"JsonOnly", {"application/json"}, true, false},
        {"StreamOnly", {"text/event-stream"}, false, true},
        {"Wildcard", {"*/*"}, true, true},
        {"TypeWildcards", {"application/*", "text/*"}, true, true},
        {"ZeroQuality", {"application/json;q=0, text/html"}, false, false},
        {"ZeroQualitySpelledOut", {"text/event-stream; q=0.000"}, false, false},
        {"SomeQuality", {"application/json;q=0.5"}, true, false},
        {"CaseAndBlanks", {"  Application/JSON  "}, true, false},
        {"Other", {"text/html"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeaders headers;
        // Each value becomes a header line of its own, so the TypeWildcards row passes only if
        // repeated Accept lines are combined.
        for (const char* value : c.accept) headers.emplace_back("accept", value);
        const auto accepted = HttpRequestChecks::accepted(withHeaders(headers));
        EXPECT_EQ(accepted.json, c.json);
        EXPECT_EQ(accepted.eventStream, c.eventStream);
    }
}

// The type is compared whole up to the semicolon: a prefix match would let "application/json-seq"
// through.
TEST(HttpRequestChecksTest, JsonContentTypeAllowsParameters) {
    const struct {
        const char* contentType; // null: none
        bool json;
    } cases[] = {{"application/json", true}, {"Application/JSON; charset=utf-8", true},
                 {" application/json ;x=y", true}, {"text/plain", false},
                 {"application/json-seq", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType ? c.contentType : "absent");
        HttpHeaders headers;
        // A null row adds no header at all, which is a different case from a header with an empty
        // value.
        if (c.contentType) headers.emplace_back("Content-Type", c.contentType);
        EXPECT_EQ(HttpRequestChecks::isJsonContentType(withHeaders(headers)), c.json);
    }
}

} // namespace
} // namespace mcp::protocol
