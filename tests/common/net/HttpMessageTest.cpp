/*
 * Checks how HTTP status lines and header fields are read from a byte buffer, and how requests are
 * written back as text. The parsing tests load a literal string into a ByteBuffer and run the
 * parser over it. They then compare the parsed values and, in several tests, the bytes left
 * unread, because whatever follows the blank line must stay available to the next reader. Response
 * cases share one parameter table, while the request cases loop over local arrays. Error texts are
 * compared letter for letter, spelling included.
 */
#include "common/net/HttpHeader.hpp"
#include "common/net/HttpRequest.hpp"
#include "common/net/HttpResponse.hpp"

#include "common/util/Base64.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <cstring>
#include <string>

namespace common::net {
namespace {

using common::util::ByteBuffer;

// Copies straight into the backing array instead of going through a put, so no write moves the
// position and a parser starts at the first byte. The empty check keeps memcpy from being handed
// the data pointer of an empty array, which may be null.
ByteBuffer bufferOf(const std::string& text) {
    ByteBuffer buffer(text.size());
    if (!text.empty()) std::memcpy(buffer.array().data(), text.data(), text.size());
    return buffer;
}

// Collects what the parser has not consumed, which tells a parser that stops right after the blank
// line from one that reads ahead.
std::string rest(ByteBuffer& buffer) {
    auto bytes = buffer.remainingBytes();
    return {bytes.begin(), bytes.end()};
}

// A null error selects the success path, and only then are version, code, reason and left
// compared. With an error set, those four are ignored and eof decides which exception type is
// expected.
struct ResponseCase {
    const char* name;
    std::string input;
    const char* error = nullptr; // expected message, or null for success
    bool eof = false;            // the error is an end-of-file error
    std::string version{};
    int32_t code = 0;
    std::string reason{};
    std::string left{};          // bytes that stay in the buffer

    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of a
    // dump of the struct.
    friend void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }
};

class HttpResponseTable : public testing::TestWithParam<ResponseCase> {};

TEST_P(HttpResponseTable, ParsesOrFailsAsExpected) {
    const auto& c = GetParam();
    ByteBuffer buffer = bufferOf(c.input);
    HttpResponse response;
    if (c.error) {
        try {
            response.process(buffer);
            // FAIL records the failure and returns from the test body, so the handler below sees
            // only what process itself throws.
            FAIL() << "no error";
        } catch (const common::util::IOException& e) {
            EXPECT_EQ(e.what(), std::string(c.error));
            // Compared in both directions: a malformed header must not pass for an end of file,
            // nor a truncated one for a malformed header.
            EXPECT_EQ(dynamic_cast<const common::util::EOFException*>(&e) != nullptr, c.eof);
        }
        return;
    }
    response.process(buffer);
    EXPECT_EQ(response.getVersion(), c.version);
    EXPECT_EQ(response.getStatusCode(), c.code);
    EXPECT_EQ(response.getReason(), c.reason);
    EXPECT_EQ(rest(buffer), c.left);
}

// Some rows pin less obvious results. Only the first word of the reason is kept, so "Connection
// established" gives "Connection". Blank or whitespace-only lines before the status line are
// skipped, and runs of spaces or tabs separate its parts. The code 99999999999 does not fit in 32
// bits and fails with the same text as "2xx". A continuation line with no field before it counts
// as corrupt.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpResponseTable,
    testing::Values(
        ResponseCase{"established", "HTTP/1.1 200 Connection established\r\n\r\n", nullptr, false, "HTTP/1.1",
                     200, "Connection", ""},
        ResponseCase{"bareLineFeeds", "HTTP/1.0 407 Proxy Authentication Required\nA: b\n\nSSH-2.0-x\r\n", nullptr,
                     false, "HTTP/1.0", 407, "Proxy", "SSH-2.0-x\r\n"},
        ResponseCase{"blankLinesFirst", "\r\n \t\r\n\nHTTP/1.1   200\tOK\r\n\r\n", nullptr, false, "HTTP/1.1", 200,
                     "OK", ""},
        ResponseCase{"signedCode", "HTTP/1.1 +200 OK\r\n\r\n", nullptr, false, "HTTP/1.1", 200, "OK", ""},
        ResponseCase{"noReason", "HTTP/1.1 200\r\n\r\n", "Failed to read HTTP repsonse header", false},
        ResponseCase{"codeNotNumber", "HTTP/1.1 2xx OK\r\n\r\n", "Failed to read HTTP resposne header", false},
        ResponseCase{"codeTooLarge", "HTTP/1.1 99999999999 OK\r\n\r\n", "Failed to read HTTP resposne header",
                     false},
        ResponseCase{"endsInStatusLine", "HTTP/1.1 200 OK", "Unexpected EOF during HTTP header read", true},
        ResponseCase{"empty", "", "Unexpected EOF during HTTP header read", true},
        ResponseCase{"endsInFields", "HTTP/1.1 200 OK\r\nVia: a\r\n", "Unexpected EOF whilst reading HTTP Headers",
                     true},
        ResponseCase{"corruptField", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n",
                     "HTTP Header encoutered a corrupt field: 'nocolon'", false},
        ResponseCase{"continuationFirst", "HTTP/1.1 200 OK\r\n  stray\r\n\r\n",
                     "HTTP Header encoutered a corrupt field: '  stray'", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpHeaderTest, FieldNamesAreLowerCasedValuesTrimmedAndLookupIgnoresCase) {
    ByteBuffer buffer = bufferOf("Content-Type:  text/plain \r\n"
                                 "X-A : b\r\n"
                                 "Via: a\r\n"
                                 " \t more  \r\n"
                                 "\tand more\r\n"
                                 "Url: http://h:1/x\r\n"
                                 "Dup: first\r\n"
                                 "DUP: second\r\n"
                                 "\r\n"
                                 "tail");
    HttpHeader header;
    // Parsing starts from an empty set of fields, so this one must be gone afterwards.
    header.setHeaderField("Old", "dropped");
    header.processHeaderFields(buffer);

    // Only the case of a name changes: the space before the colon in "X-A : b" remains part of the
    // name, so a lookup of "x-a" misses it. The repeated "DUP" adds no second name.
    EXPECT_EQ(header.getHeaderFieldNames(),
              (std::vector<std::string>{"content-type", "x-a ", "via", "url", "dup"}));
    EXPECT_EQ(header.getHeaderField("CONTENT-type"), "text/plain");
    EXPECT_EQ(header.getHeaderField("x-a "), "b");
    EXPECT_EQ(header.getHeaderField("x-a"), std::nullopt);
    // Continuation lines are trimmed and joined with one space each: "a", then "more", then "and
    // more".
    EXPECT_EQ(header.getHeaderField("via"), "a more and more");
    // Only the first colon splits name from value, so the colons inside the URL survive.
    EXPECT_EQ(header.getHeaderField("url"), "http://h:1/x");
    EXPECT_EQ(header.getHeaderField("dup"), "second");
    EXPECT_EQ(header.getHeaderField("old"), std::nullopt);
    EXPECT_EQ(rest(buffer), "tail");
}

// Byte C4 is a capital letter in Latin-1 and folds to E4, its small form. The value bytes FF and
// E9 are not valid UTF-8 and must still come through unchanged.
TEST(HttpHeaderTest, LatinOneBytesAreCharactersAndNamesFoldAsLatinOne) {
    ByteBuffer buffer = bufferOf("X-\xC4: \xFF\xE9\r\n\r\n");
    HttpHeader header;
    header.processHeaderFields(buffer);
    EXPECT_EQ(header.getHeaderFieldNames(), std::vector<std::string>{"x-\xE4"});
    EXPECT_EQ(header.getHeaderField("X-\xC4"), "\xFF\xE9");
}

TEST(HttpHeaderTest, ReadLineDropsCarriageReturnsAnywhere) {
    ByteBuffer buffer = bufferOf("a\rb\r\r\nnext");
    EXPECT_EQ(HttpHeader::readLine(buffer), "ab");
    // "next" has no line feed, so reaching the end of the buffer is an error and not a last line.
    EXPECT_THROW(HttpHeader::readLine(buffer), common::util::EOFException);
}

TEST(HttpHeaderTest, ToStringWritesStartLineFieldsInOrderAndFinalLineEnd) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "CONNECT h:22 HTTP/1.0\r\n\r\n"},
        {{{"Host", "h"}}, "CONNECT h:22 HTTP/1.0\r\nHost: h\r\n\r\n"},
        {{{"Host", "h"}, {"Pragma", "No-Cache"}, {"Host", "g"}},
         "CONNECT h:22 HTTP/1.0\r\nHost: g\r\nPragma: No-Cache\r\n\r\n"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.setStartLine("CONNECT h:22 HTTP/1.0");
        for (const auto& [name, value] : c.fields) request.setHeaderField(name, value);
        EXPECT_EQ(request.toString(), c.expected);
    }
}

TEST(HttpRequestTest, BasicAuthenticationEncodesUtf8CredentialsAndReplaces) {
    struct Case {
        std::string user, password, expected;
    };
    const Case cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}, // RFC 7617 section 2
        {"puser", "", "Basic cHVzZXI6"},
        {"", "", "Basic Og=="},
        {"t\xC3\xA9st", "p\xE2\x82\xAC", "Basic dMOpc3Q6cOKCrA=="}, // UTF-8 as given
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.setBasicAuthentication("first", "value");
        // The second call must overwrite the first, leaving a single field. Empty credentials
        // still encode the separating colon, which alone gives "Og==".
        request.setBasicAuthentication(c.user, c.password);
        EXPECT_EQ(request.getHeaderFieldNames(), std::vector<std::string>{"Proxy-Authorization"});
        EXPECT_EQ(request.getHeaderField("proxy-authorization"), c.expected) << c.user;
    }
}

} // namespace
} // namespace common::net
