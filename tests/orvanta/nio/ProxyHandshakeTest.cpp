/*
 * Drives the client side of SOCKS4, SOCKS5 and HTTP CONNECT handshakes against a scripted proxy on
 * loopback, and checks the request encoders and the HTTP head parser on their own. Three builder
 * functions produce the case table, allCases() joins them, and one parameterized test runs a row:
 * it connects, calls the send method for the row's kind, then compares either the error text or
 * the bytes left on the socket for the tunnel. The bytes the proxy received are compared last,
 * once the client socket's scope has ended. The plain tests at the end need no socket.
 */
#include "orvanta/nio/ProxyHandshake.hpp"

#include "common/util/HexSupport.hpp"
#include "LoopbackSupport.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvanta::nio {
namespace {

using testsupport::bytesOf;
using testsupport::Fd;
using testsupport::ScriptedProxy;
using Step = ScriptedProxy::Step;

enum class Kind { SOCKS4, SOCKS5, HTTP };

// Joins the pieces in order, so an expected message can be written field by field and each length
// byte stands next to the text it counts.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> hex(const char* text) { return testsupport::fromHex(text); }

// One row of the table. Several builders fill it by position, so a field added in the middle would
// shift their values; add new ones at the end, with a default.
struct HandshakeCase {
    std::string name;
    Kind kind;
    std::string host = "127.0.0.1";
    int32_t port = 22;
    std::string username{};
    std::string password{};
    std::vector<Step> script{};
    bool closeAfter = false;
    // A message that must appear in the error ("{proxy}" stands for host:port), or none for success.
    std::optional<std::string> error{};
    // The exact bytes the proxy must have been sent, when given.
    std::optional<std::vector<uint8_t>> sent{};
    // Bytes the proxy sent after its answer: they must be the tunnel's first bytes.
    std::string tunnel{};
    int64_t timeoutMs = 5000;

    friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
};

std::string httpHead(const std::string& host, int32_t port, const std::string& user = "",
                     const std::string& password = "") {
    // The port of 0 does no harm: the Host line of the request carries the proxy's host without
    // its port, so this head equals the one sent to the scripted proxy on its real port.
    return ProxyHandshake::httpConnectRequest(host, port, ProxySettings{"127.0.0.1", 0, user, password});
}

const std::vector<uint8_t> CONNECT_LOCAL_22 = ProxyHandshake::socks5ConnectRequest("127.0.0.1", 22);
const std::vector<uint8_t> SOCKS5_NO_AUTH = hex("0500");

std::vector<HandshakeCase> socks5Cases() {
    std::vector<HandshakeCase> cases;
    // Builds a case that passes method selection without a login and differs in the reply to the
    // connect request. The first expect(4) covers the greeting 05 02 00 02. An empty error text
    // stands for success and becomes nullopt, because the runner tests whether error is set, not
    // whether it is empty.
    auto withReply = [](std::string name, std::vector<uint8_t> reply, std::string error, bool close = false) {
        return HandshakeCase{name, Kind::SOCKS5, "127.0.0.1", 22, "", "",
                             {ScriptedProxy::expect(4), ScriptedProxy::send(SOCKS5_NO_AUTH),
                              ScriptedProxy::expect(CONNECT_LOCAL_22.size()), ScriptedProxy::send(reply)},
                             close, error.empty() ? std::nullopt : std::optional(error)};
    };
    // The proxy answers with method ff, so the client must stop: sent holds the greeting alone,
    // which shows that no connect request followed.
    cases.push_back({"socks5Method255", Kind::SOCKS5, "127.0.0.1", 22, "", "",
                     {ScriptedProxy::expect(4), ScriptedProxy::send(hex("05ff"))}, false,
                     "SOCKS5 server does not support our authentication methods", hex("05020002")});
    cases.push_back({"socks5Version4", Kind::SOCKS5, "127.0.0.1", 22, "", "",
                     {ScriptedProxy::expect(4), ScriptedProxy::send(hex("0400"))}, false,
                     "Invalid response from SOCKS5 server (4) {proxy}"});
    cases.push_back(withReply("socks5ReplyVersion4", hex("04000001"), "Invalid response from SOCKS5 server (4) {proxy}"));
    // Indexed by rep - 1. Reply code 9 has no text of its own, so the message is expected to show
    // the number.
    const char* texts[] = {"General SOCKS server failure", "Connection not allowed by ruleset", "Network unreachable",
                           "Host unreachable", "Connection refused", "TTL expired", "Command not supported",
                           "Address type not supported", "9"};
    // These replies end after four bytes, with no address or port. The error must therefore come
    // from the code in the second byte; a client that first waited for the address would not get
    // this message.
    for (int rep = 1; rep <= 9; ++rep)
        cases.push_back(withReply("socks5Rep" + std::to_string(rep), {5, static_cast<uint8_t>(rep), 0, 1},
                                  std::string("SOCKS5 server unable to connect, reason: ") + texts[rep - 1]));
    {
        // The reply and the first tunnel bytes go out in one send. The client must take exactly 4
        // + 1 + 7 + 2 = 14 bytes (header, name length, abcdefg, port) and leave the rest on the
        // socket.
        auto c = withReply("socks5DomainReplyThenTunnel",
                           concat({hex("0500000307"), bytesOf("abcdefg"), hex("0016"), bytesOf("SSH-2.0-t\r\n")}), "");
        c.tunnel = "SSH-2.0-t\r\n";
        c.sent = concat({hex("05020002"), CONNECT_LOCAL_22});
        cases.push_back(c);
    }
    // Four header bytes with type 4, then a 16-byte address. The client must refuse on the type
    // instead of skipping the address.
    cases.push_back(withReply("socks5AddressType4", hex("0500000400000000000000000000000000000001"),
                              "SOCKS5 gave unsupported address type: 4"));
    // Type 1 needs four address bytes and two port bytes, but the reply holds just one port byte
    // before the proxy closes, so the end falls inside the port.
    cases.push_back(withReply("socks5EndsBeforePort", hex("050000017f00000100"), "SOCKS5 error reading port", true));
    // Two of the four header bytes, then a close. This gives the general message for a short read,
    // not the one about the port.
    cases.push_back(withReply("socks5EndsInReply", hex("0500"), "Socket disconnected whilst expecting data", true));
    {
        // An IPv4 literal still travels as a name (type 3, length 9), so the proxy does the
        // lookup. The request is 4 + 1 + 9 + 2 = 16 bytes, and port 2222 is 08ae.
        HandshakeCase c{"socks5NameTarget", Kind::SOCKS5, "192.0.2.7", 2222};
        c.script = {ScriptedProxy::expect(4), ScriptedProxy::send(SOCKS5_NO_AUTH), ScriptedProxy::expect(16),
                    ScriptedProxy::send(hex("050000017f00000108ae"))};
        c.sent = concat({hex("05020002"), hex("0501000309"), bytesOf("192.0.2.7"), hex("08ae")});
        cases.push_back(c);
    }
    {
        // Method 2 in the answer makes the client log in before it connects. The login message is
        // 1 + 1 + 5 + 1 + 5 = 13 bytes, and the status byte 00 in 0100 lets it go on to the
        // connect request.
        HandshakeCase c{"socks5Authenticated", Kind::SOCKS5, "127.0.0.1", 22, "puser", "ppass"};
        c.script = {ScriptedProxy::expect(4), ScriptedProxy::send(hex("0502")), ScriptedProxy::expect(13),
                    ScriptedProxy::send(hex("0100")), ScriptedProxy::expect(CONNECT_LOCAL_22.size()),
                    ScriptedProxy::send(hex("050000017f0000010016"))};
        c.sent = concat({hex("05020002"), hex("0105"), bytesOf("puser"), hex("05"), bytesOf("ppass"), CONNECT_LOCAL_22});
        cases.push_back(c);
    }
    {
        // The login message is 1 + 1 + 5 + 1 + 12 = 20 bytes here. A status other than 00 ends the
        // handshake, and the runner also checks that the password does not show up in the error.
        HandshakeCase c{"socks5CredentialsRefused", Kind::SOCKS5, "127.0.0.1", 22, "puser", "wrong-secret"};
        c.script = {ScriptedProxy::expect(4), ScriptedProxy::send(hex("0502")), ScriptedProxy::expect(20),
                    ScriptedProxy::send(hex("0101"))};
        c.error = "SOCKS5 proxy {proxy} refused the user name and password";
        cases.push_back(c);
    }
    {
        // The name's length has to fit in one byte. The check comes before the greeting: sent is
        // set but empty, which demands that the proxy received nothing at all, whereas an unset
        // sent would check nothing.
        HandshakeCase c{"socks5HostTooLong", Kind::SOCKS5, std::string(256, 'h')};
        c.error = "longer than the 255 bytes";
        c.sent = std::vector<uint8_t>{};
        cases.push_back(c);
    }
    {
        // Unlike the host, the credentials are checked once the proxy has chosen method 2, so the
        // greeting has already gone out and is the one message expected.
        HandshakeCase c{"socks5UserTooLong", Kind::SOCKS5, "127.0.0.1", 22, std::string(256, 'u'), "p"};
        c.script = {ScriptedProxy::expect(4), ScriptedProxy::send(hex("0502"))};
        c.error = "user name is longer than 255 bytes";
        c.sent = hex("05020002");
        cases.push_back(c);
    }
    {
        HandshakeCase c{"socks5PasswordTooLong", Kind::SOCKS5, "127.0.0.1", 22, "u", std::string(256, 'p')};
        c.script = {ScriptedProxy::expect(4), ScriptedProxy::send(hex("0502"))};
        c.error = "password is longer than 255 bytes";
        c.sent = hex("05020002");
        cases.push_back(c);
    }
    {
        // With no script the proxy never answers. The short limit keeps the test quick and also
        // switches on the runner's check of the elapsed time.
        HandshakeCase c{"socks5Silent", Kind::SOCKS5};
        c.error = "The proxy {proxy} did not answer in time";
        c.timeoutMs = 300;
        cases.push_back(c);
    }
    return cases;
}

std::vector<HandshakeCase> socks4Cases() {
    std::vector<HandshakeCase> cases;
    // Used for its size alone: 8 fixed bytes, the 5 of puser and a closing zero make 14. Cases
    // whose script waits for this size must therefore keep a user name of the same length.
    const auto request = ProxyHandshake::socks4Request(22, {127, 0, 0, 1}, "puser");
    const char* texts[] = {"Request rejected or failed", "SOCKS server cannot connect to identd on the client",
                           "The client program and identd report different user-ids"};
    // Codes 91 to 93 are refusals, and texts[cd - 91] is the matching message. Each reply has the
    // full eight bytes, so the code alone decides the outcome.
    for (int cd = 91; cd <= 93; ++cd) {
        HandshakeCase c{"socks4Cd" + std::to_string(cd), Kind::SOCKS4, "127.0.0.1", 22, "puser"};
        c.script = {ScriptedProxy::expect(request.size()),
                    ScriptedProxy::send({0, static_cast<uint8_t>(cd), 0, 0, 0, 0, 0, 0})};
        c.error = texts[cd - 91];
        cases.push_back(c);
    }
    {
        HandshakeCase c{"socks4GrantedWithUserId", Kind::SOCKS4, "localhost", 22, "puser"};
        c.script = {ScriptedProxy::expect(request.size()), ScriptedProxy::send(hex("005a000000000000")),
                    ScriptedProxy::send("SSH-2.0-four\r\n")};
        c.sent = concat({hex("040100167f000001"), bytesOf("puser"), hex("00")});
        c.tunnel = "SSH-2.0-four\r\n";
        cases.push_back(c);
    }
    {
        // The code says granted, but four of the eight reply bytes are missing. The client must
        // not accept the answer before it has read the whole reply.
        HandshakeCase c{"socks4ShortReply", Kind::SOCKS4, "127.0.0.1", 22, "puser"};
        c.script = {ScriptedProxy::expect(request.size()), ScriptedProxy::send(hex("005a0000"))};
        c.closeAfter = true;
        c.error = "Socket disconnected whilst expecting data";
        cases.push_back(c);
    }
    {
        // The target has no IPv4 form to put into the request, so the client fails before it
        // writes; the empty sent checks this.
        HandshakeCase c{"socks4Ipv6Target", Kind::SOCKS4, "::1", 22};
        c.error = "SOCKS4 proxies reach IPv4 targets only, and ::1 has no IPv4 address";
        c.sent = std::vector<uint8_t>{};
        cases.push_back(c);
    }
    return cases;
}

std::vector<HandshakeCase> httpCases() {
    std::vector<HandshakeCase> cases;
    const std::string head = httpHead("127.0.0.1", 22);
    auto answering = [&](std::string name, std::vector<Step> replies, std::optional<std::string> error,
                         bool close = false) {
        HandshakeCase c{name, Kind::HTTP};
        c.script = {ScriptedProxy::expect(head.size())};
        c.script.insert(c.script.end(), replies.begin(), replies.end());
        c.closeAfter = close;
        c.error = error;
        return c;
    };
    // A status line that stops after the code, without a reason phrase, counts as unreadable even
    // though the code is 200.
    cases.push_back(answering("httpNoReason", {ScriptedProxy::send("HTTP/1.1 200\r\n\r\n")},
                              "Failed to read HTTP repsonse header"));
    // The error has to quote the status line of the refusal, so that a user can see the proxy
    // wants a login.
    cases.push_back(answering("http407",
                              {ScriptedProxy::send("HTTP/1.0 407 Proxy Authentication Required\r\n"
                                                   "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n")},
                              "Invalid HTTP proxy response! HTTP/1.0 407 Proxy Authentication Required"));
    {
        // The cuts fall inside the status code, between CR and LF, and inside the final empty
        // line. The pauses make it likely that the client sees separate reads, so it must keep
        // what it has and go on reading until the head is complete.
        auto c = answering("httpHeadInPieces",
                           {ScriptedProxy::send("HTTP/1.1 20"), ScriptedProxy::pause(50),
                            ScriptedProxy::send("0 Connection established\r"), ScriptedProxy::pause(50),
                            ScriptedProxy::send("\nProxy-agent: t\r\n\r"), ScriptedProxy::pause(50),
                            ScriptedProxy::send("\n"), ScriptedProxy::pause(50), ScriptedProxy::send("SSH-2.0-p\r\n")},
                           std::nullopt);
        c.tunnel = "SSH-2.0-p\r\n";
        c.sent = bytesOf(head);
        cases.push_back(c);
    }
    // The head comes to 17 + 8 + 5000 + 4 = 5029 bytes, past the limit of 4096 named in the
    // message, so a proxy cannot make the client collect header bytes without end.
    cases.push_back(answering("httpHeadTooLong",
                              {ScriptedProxy::send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'x') + "\r\n\r\n")},
                              "longer than 4096 bytes"));
    {
        // Head and tunnel bytes arrive together. A client that read a full buffer and dropped the
        // surplus would lose the start of the SSH banner.
        auto c = answering("httpTunnelBytesInSameWrite",
                           {ScriptedProxy::send("HTTP/1.0 200 Connection established\r\nProxy-agent: t\r\n\r\n"
                                                "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")},
                           std::nullopt);
        c.tunnel = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
        cases.push_back(c);
    }
    {
        // An empty line before the status line is skipped, and a lone LF ends a line just as CR LF
        // does.
        auto c = answering("httpBareLineFeeds", {ScriptedProxy::send("\nHTTP/1.0 200 OK\nA: b\n\nrest")}, std::nullopt);
        c.tunnel = "rest";
        cases.push_back(c);
    }
    // The status line is complete and says 200, but the empty line that ends the head never comes.
    // The next case breaks off inside the status line and expects a different message.
    cases.push_back(answering("httpEndsInHead", {ScriptedProxy::send("HTTP/1.0 200 OK\r\nProxy-agent: t\r\n")},
                              "Unexpected EOF whilst reading HTTP Headers", true));
    cases.push_back(answering("httpEndsInStatusLine", {ScriptedProxy::send("HTTP/1.0 2")},
                              "Unexpected EOF during HTTP header read", true));
    {
        auto c = answering("httpSilent", {}, "The proxy {proxy} did not answer in time");
        c.timeoutMs = 300;
        cases.push_back(c);
    }
    return cases;
}

std::vector<HandshakeCase> allCases() {
    std::vector<HandshakeCase> all;
    for (auto&& part : {socks5Cases(), socks4Cases(), httpCases()}) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The fixture holds no state; each row builds its own proxy, socket and handshake in the test
// body.
class ProxyHandshakeScripted : public testing::TestWithParam<HandshakeCase> {};

TEST_P(ProxyHandshakeScripted, FollowsTheProxysAnswer) {
    const auto& c = GetParam();
    // Must exist before the client connects, because the port is known only from the running
    // proxy. That is also why error texts hold a placeholder.
    ScriptedProxy proxy(c.script, c.closeAfter);
    const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.port());
    {
        Fd fd = testsupport::connectLoopback(proxy.port());
        const ProxySettings settings{"127.0.0.1", proxy.port(), c.username, c.password};
        ProxyHandshake handshake(fd.get(), settings, c.timeoutMs);
        auto run = [&] {
            switch (c.kind) {
            case Kind::SOCKS4: handshake.sendSOCKS4ProxyRequest(c.host, c.port); break;
            case Kind::SOCKS5: handshake.sendSOCKS5ProxyRequest(c.host, c.port); break;
            case Kind::HTTP: handshake.sendHTTPProxyRequest(c.host, c.port); break;
            }
        };
        const auto start = std::chrono::steady_clock::now();
        if (c.error) {
            std::string expected = *c.error;
            // 7 is the length of {proxy}. Only the first occurrence is replaced, so an error text
            // can name the proxy once.
            if (auto at = expected.find("{proxy}"); at != std::string::npos) expected.replace(at, 7, proxyName);
            try {
                run();
                // FAIL() returns from the test body, so the comparison of the sent bytes is
                // skipped when a handshake passes that should not.
                FAIL() << "the handshake passed";
            } catch (const common::util::IOException& e) {
                // Looks for a substring, so a table entry may give just the telling part of a
                // message.
                EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
                // Searching for an empty string succeeds at position 0, so the check would fail
                // without this guard. In socks5UserTooLong the password is the single letter p, so
                // that message may not contain the letter anywhere.
                if (!c.password.empty()) {
                    EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos);
                }
            }
            // Applies to the 300 ms cases. Three seconds leaves room for a slow machine and is
            // still below the default limit of 5000 ms.
            if (c.timeoutMs < 1000) {
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
            }
        } else {
            ASSERT_NO_THROW(run());
            // Reads from the socket itself, not through the handshake, so bytes the handshake took
            // too many of would be missing here. Where no tunnel bytes are due, a short wait is
            // enough.
            EXPECT_EQ(testsupport::readAvailable(fd.get(), c.tunnel.size(), c.tunnel.empty() ? 50 : 2000),
                      c.tunnel);
        }
    }
    // An empty vector still counts as set and demands that nothing was sent; nullopt skips the
    // check.
    if (c.sent) {
        EXPECT_EQ(testsupport::toHex(proxy.receivedAll()), testsupport::toHex(*c.sent));
    }
}

// The case name becomes part of the test name, so names must be unique across the three lists and
// hold just letters, digits and underscores, or gtest rejects them.
INSTANTIATE_TEST_SUITE_P(Replies, ProxyHandshakeScripted, testing::ValuesIn(allCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ProxyHandshakeBytes, RequestsAreEncodedExactly) {
    struct Case {
        const char* name;
        std::vector<uint8_t> actual;
        std::vector<uint8_t> expected;
    };
    // Kept in a variable because the table copies it through begin() and end(), which must belong
    // to the same object.
    const auto auth = ProxyHandshake::socks5Authentication("puser", "ppass");
    // Ports are two bytes with the high one first: 2222 is 8 * 256 + 174, so 08ae. A name follows
    // its length, 0b for the 11 characters of ssh.example, and addresses given to SOCKS5 are sent
    // as names too, even ::1.
    const Case cases[] = {
        {"socks4WithUserId", ProxyHandshake::socks4Request(2222, {192, 0, 2, 7}, "sshtest"),
         concat({hex("040108aec0000207"), bytesOf("sshtest"), hex("00")})},
        {"socks4NoUserId", ProxyHandshake::socks4Request(80, {127, 0, 0, 1}, ""), hex("040100507f00000100")},
        {"socks5Greeting", ProxyHandshake::socks5Greeting(), hex("05020002")},
        {"rfc1929", {auth.begin(), auth.end()}, concat({hex("0105"), bytesOf("puser"), hex("05"), bytesOf("ppass")})},
        {"socks5ConnectName", ProxyHandshake::socks5ConnectRequest("ssh.example", 22),
         concat({hex("050100030b"), bytesOf("ssh.example"), hex("0016")})},
        {"socks5ConnectIpv4AsName", ProxyHandshake::socks5ConnectRequest("192.0.2.7", 65535),
         concat({hex("0501000309"), bytesOf("192.0.2.7"), hex("ffff")})},
        {"socks5ConnectIpv6AsName", ProxyHandshake::socks5ConnectRequest("::1", 22),
         concat({hex("0501000303"), bytesOf("::1"), hex("0016")})},
    };
    for (const auto& c : cases) EXPECT_EQ(testsupport::toHex(c.actual), testsupport::toHex(c.expected)) << c.name;

    // Pins the limits from both sides. With 1015 characters a SOCKS4 request is 8 + 1015 + 1 =
    // 1024 bytes and passes; one more is refused. Port 65536 does not fit into two bytes.
    EXPECT_THROW(ProxyHandshake::socks4Request(22, {127, 0, 0, 1}, std::string(1016, 'u')), common::util::IOException);
    EXPECT_NO_THROW(ProxyHandshake::socks4Request(22, {127, 0, 0, 1}, std::string(1015, 'u')));
    EXPECT_THROW(ProxyHandshake::socks5ConnectRequest("h", 65536), common::util::IOException);
    EXPECT_NO_THROW(ProxyHandshake::socks5ConnectRequest(std::string(255, 'h'), 22));
}

TEST(ProxyHandshakeBytes, HttpConnectHeadCarriesAuthorizationOnlyWithCredentials) {
    // The lines that do not depend on the target or the login. Host names the proxy, not the
    // target, and the closing empty line is left out because the authorization line may come
    // before it.
    const std::string fixed = "User-Agent: ZentropeOrvanta/3.2.0-SNAPSHOT\r\n"
                              "Pragma: No-Cache\r\n"
                              "Host: proxy.example\r\n"
                              "Proxy-Connection: Keep-Alive\r\n";
    struct Case {
        std::string host, user, password, expected;
    };
    // Blank user and password count as absent, but one of them alone is enough for the header: the
    // encoded text is user:password with the colon kept, so puser without a password encodes
    // "puser:". An IPv6 target gets brackets, which keep its colons apart from the port.
    const Case cases[] = {
        {"h", "", "", "CONNECT h:22 HTTP/1.0\r\n" + fixed + "\r\n"},
        {"h", " \t", " ", "CONNECT h:22 HTTP/1.0\r\n" + fixed + "\r\n"},
        {"h", "puser", "ppass",
         "CONNECT h:22 HTTP/1.0\r\n" + fixed + "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n\r\n"},
        {"h", "puser", "", "CONNECT h:22 HTTP/1.0\r\n" + fixed + "Proxy-Authorization: Basic cHVzZXI6\r\n\r\n"},
        {"h", "", "ppass", "CONNECT h:22 HTTP/1.0\r\n" + fixed + "Proxy-Authorization: Basic OnBwYXNz\r\n\r\n"},
        {"::1", "", "", "CONNECT [::1]:22 HTTP/1.0\r\n" + fixed + "\r\n"},
        {"192.0.2.7", "", "", "CONNECT 192.0.2.7:22 HTTP/1.0\r\n" + fixed + "\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProxyHandshake::httpConnectRequest(c.host, 22, ProxySettings{"proxy.example", 3128, c.user, c.password}),
                  c.expected)
            << c.user;
}

TEST(ProxyHandshakeBytes, HeadEndsAtTheFirstEmptyLineAfterTheStatusLine) {
    struct Case {
        std::string bytes;
        std::size_t length;
    };
    // The length includes the final empty line, and 0 means the head is not complete. Empty lines
    // before the status line count towards the length but cannot end the head: 4 + 17 + 6 + 2 = 29
    // in the fourth row.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", 19},
        {"HTTP/1.0 200 OK\r\n\r\nSSH-2.0-x\r\n\r\n", 19},
        {"HTTP/1.0 200 OK\n\nx", 17},
        {"\r\n\r\nHTTP/1.0 200 OK\r\nA: b\r\n\r\n", 29},
        {"HTTP/1.0 200 OK\r\nA: b\r\n", 0},
        {"HTTP/1.0 200 OK\r\n \r\n", 0}, // a space-only line is a continuation, not the end
        {"\r\n\r\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        const auto bytes = bytesOf(c.bytes);
        EXPECT_EQ(ProxyHandshake::httpHeadLength(bytes), c.length) << c.bytes;
        // The copy below does not check the size, so rows must stay within 64 bytes; the longest
        // now has 32.
        common::util::ByteBuffer buffer(64);
        std::copy(bytes.begin(), bytes.end(), buffer.array().begin());
        // The position marks the end of the bytes received, as after a read. The completeness
        // check must look at what lies before it and leave it where it was, so that a further read
        // can append.
        buffer.position(bytes.size());
        EXPECT_EQ(ProxyHandshake::isHTTPResponseComplete(buffer), c.length != 0);
        EXPECT_EQ(buffer.position(), bytes.size());
    }
}

} // namespace
} // namespace orvanta::nio
