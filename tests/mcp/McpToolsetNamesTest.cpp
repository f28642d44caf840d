// Names and hosts through the registered tools: a NUL in a name or path, or a
// host that is neither a name nor an address, is refused before the handler
// does anything (against a private sshd, nothing reaches it and the SFTP
// session goes on); payloads keep their NULs; a host takes one form before
// known_hosts sees it.
#include "mcp/McpToolset.hpp"

#include "McpSftpSupport.hpp"
#include "client/KnownHosts.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/Base64.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Eventually.hpp"
#include "mcp/protocol/McpSession.hpp"
#include "peers/LivePeers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mcp {
namespace {

using namespace std::string_literals;
using Json = McpToolset::Json;
using Kind = McpToolset::ArgumentKind;
namespace fs = std::filesystem;

// The pattern is a regular expression, so its metacharacters need escaping. A default-constructed
// sregex_iterator is the end mark, and the distance to it is the number of non-overlapping
// matches, 0 for a text without one.
int countOf(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// The check alone, without a server: what it refuses, and the one form it gives.
TEST(McpToolsetNamesCheckTest, RefusesOrNormalises) {
    // 253 bytes is the longest name that passes. The rows add one byte to each side of that rule:
    // with "c" it makes 254 and is refused, with "." it passes, because the trailing dot is
    // dropped and not counted.
    const std::string longName(253, 'a');
    const std::string tooLong(300, 'b');
    const struct {
        const char* name;
        const char* tool;
        Json args;
        std::string refusal;         // empty: passes
        std::optional<Json> changed; // the arguments the handler gets, when they differ
    } rows[] = {
        {"a NUL inside a host", "ssh_connect", {{"host", "127.0.0.1\0x"s}, {"username", "u"}},
         "ssh_connect failed: host must not hold a NUL character", {}},
        {"a NUL ending a user name", "ssh_connect", {{"host", "h"}, {"username", "u\0"s}},
         "ssh_connect failed: username must not hold a NUL character", {}},
        {"a NUL in a password is a payload", "ssh_connect", {{"host", "h"}, {"username", "u"}, {"password", "p\0w"s}},
         "", {}},
        {"a NUL in written data is a payload", "socket_write", {{"socketHandle", "s"}, {"data", "\0"s}}, "", {}},
        {"a NUL in a handle id is only an unknown id", "sftp_stat", {{"sftpHandle", "x\0"s}, {"path", "p"}}, "", {}},
        {"a space", "ssh_connect", {{"host", "local host"}},
         "ssh_connect failed: host is not a host name or address: local host", {}},
        {"a control character, shown as \\xNN", "socket_open", {{"host", "a\tb\x7f"}},
         "socket_open failed: host is not a host name or address: a\\x09b\\x7f", {}},
        {"a comma", "ssh_connect", {{"host", "127.0.0.1,evil"}},
         "ssh_connect failed: host is not a host name or address: 127.0.0.1,evil", {}},
        {"a name of 254 bytes", "ssh_connect", {{"host", longName + "c"}},
         "ssh_connect failed: host is not a host name or address: " + longName + "c", {}},
        {"a long value is cut at 256 bytes", "ssh_connect", {{"host", tooLong}},
         "ssh_connect failed: host is not a host name or address: " + tooLong.substr(0, 256), {}},
        {"cut before a character's continuation", "ssh_connect", {{"host", std::string(255, 'c') + "\xc3\xa9"}},
         "ssh_connect failed: host is not a host name or address: " + std::string(255, 'c'), {}},
        {"brackets hold addresses only", "ssh_connect", {{"host", "[localhost]"}},
         "ssh_connect failed: host is not a host name or address: [localhost]", {}},
        {"a host and port", "ssh_connect", {{"host", "[::1]:22"}},
         "ssh_connect failed: host is not a host name or address: [::1]:22", {}},
        {"two trailing dots", "ssh_connect", {{"host", "localhost.."}},
         "ssh_connect failed: host is not a host name or address: localhost..", {}},
        {"a dot alone", "ssh_connect", {{"host", "."}}, "ssh_connect failed: host is not a host name or address: .", {}},
        {"an empty zone", "ssh_connect", {{"host", "fe80::1%"}},
         "ssh_connect failed: host is not a host name or address: fe80::1%", {}},
        {"a zone on IPv4", "ssh_connect", {{"host", "127.0.0.1%lo"}},
         "ssh_connect failed: host is not a host name or address: 127.0.0.1%lo", {}},
        {"a tunnel destination", "tunnel_open_local", {{"destinationAddress", "a b"}},
         "tunnel_open_local failed: destinationAddress is not a host name or address: a b", {}},
        {"a remote tunnel's bind address", "tunnel_open_remote", {{"bindAddress", "a/b"}},
         "tunnel_open_remote failed: bindAddress is not a host name or address: a/b", {}},
        {"a socket's bind address may not be *", "socket_listen_open", {{"bindAddress", "*"}},
         "socket_listen_open failed: bindAddress is not a host name or address: *", {}},
        {"a tunnel's bind address may be *", "tunnel_open_local", {{"bindAddress", "*"}}, "", {}},
        {"blank is left to the readers", "ssh_connect", {{"host", "  "}}, "", {}},
        {"Unix-socket tunnels do not read their TCP hosts", "tunnel_open_local",
         {{"protocol", "unix"}, {"bindAddress", "n/a"}, {"destinationAddress", "n/a"}, {"bindPath", "/tmp/s"}}, "", {}},
        {"but refuse a NUL in them", "tunnel_open_remote", {{"protocol", "unix"}, {"destinationAddress", "\0"s}},
         "tunnel_open_remote failed: destinationAddress must not hold a NUL character", {}},
        {"a Unix socket path", "tunnel_open_local", {{"protocol", "unix"}, {"bindPath", "/tmp/a\0b"s}},
         "tunnel_open_local failed: bindPath must not hold a NUL character", {}},
        {"a name of 253 bytes and its dot", "ssh_connect", {{"host", longName + "."}}, "", Json{{"host", longName}}},
        {"a name lower-cased without its dot", "ssh_connect", {{"host", "Example.COM."}, {"username", "U"}}, "",
         Json{{"host", "example.com"}, {"username", "U"}}},
        {"127.1 stays a name of its own", "ssh_connect", {{"host", "127.1"}}, "", {}},
        {"brackets around IPv4 go", "socket_open", {{"host", "[127.0.0.1]"}, {"port", 1}}, "",
         Json{{"host", "127.0.0.1"}, {"port", 1}}},
        {"IPv6 as inet_ntop writes it", "ssh_connect", {{"host", "[0:0:0:0:0:0:0:1]"}}, "", Json{{"host", "::1"}}},
        {"a mapped IPv4 address", "ssh_connect", {{"host", "::FFFF:127.0.0.1"}}, "",
         Json{{"host", "::ffff:127.0.0.1"}}},
        {"a zone is kept", "ssh_connect", {{"host", "[FE80::1%eth0.5_x-y]"}}, "", Json{{"host", "fe80::1%eth0.5_x-y"}}},
        {"tunnel hosts", "tunnel_open_remote", {{"bindAddress", "LOCALHOST"}, {"destinationAddress", "[::1]"}}, "",
         Json{{"bindAddress", "localhost"}, {"destinationAddress", "::1"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The tool name matters as much as the arguments: "*" as bindAddress is refused for
        // socket_listen_open and passes for tunnel_open_local.
        const McpToolset::NameCheck check = McpToolset::checkNames(row.tool, row.args);
        if (row.refusal.empty()) {
            EXPECT_FALSE(check.refusal) << check.refusal->content.dump();
            // Both sides are optional. A row without changed therefore demands that the check
            // hands back no arguments at all, so returning an equal copy would fail; a row with
            // changed demands the whole object, untouched members such as the username "U"
            // included.
            EXPECT_EQ(check.arguments, row.changed);
        } else {
            // Fatal, because the next lines dereference the refusal. It ends the whole test, so
            // the rows after a missing refusal are not run.
            ASSERT_TRUE(check.refusal);
            EXPECT_TRUE(check.refusal->isError);
            EXPECT_EQ(check.refusal->content.at(0).at("text"), row.refusal);
        }
    }
}

// A private sshd (internal-sftp, also on [::1] where there is one) that signs
// the test user in with a key; the tools are driven through a registered server.
class McpToolsetNamesTest : public ::testing::Test {
protected:
    // One sshd and one key pair serve the whole suite. Without the test user this returns early,
    // sshd_ stays null and SetUp skips each test; a failed start is kept in problem_ so that each
    // test can report it.
    static void SetUpTestSuite() {
        McpToolset::setFlags(false, true);
        if (!mcp_ssh_test::haveTestUser()) return;
        keys_ = new testsupport::ScratchDirectory();
        // The key pair has to exist before the daemon is built, since the text of its .pub file is
        // a constructor argument of PrivateSshd.
        key_ = user_key_test::makeKey(keys_->path(), "id_ed25519", "ed25519");
        // Decides two things that must agree: whether sshd gets a ListenAddress line for ::1, and
        // whether the host form test adds its IPv6 rows.
        ipv6_ = testsupport::loopbackIpv6();
        const auto pub = testsupport::readFile(key_.string() + ".pub");
        sshd_ = new mcp_ssh_test::PrivateSshd(std::string(pub.begin(), pub.end()),
                                              "Subsystem sftp internal-sftp\n"s + (ipv6_ ? "ListenAddress ::1\n" : ""));
        problem_ = sshd_->start();
    }
    // Runs after a skipped suite too, where both pointers are null and delete does nothing. The
    // daemon goes before the directory that holds the keys, the reverse of their creation.
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
        delete keys_;
        keys_ = nullptr;
    }

    // Each test gets its own registry, server and session, so handle counts and request ids start
    // afresh, while the sshd with its log and known_hosts file carries over from test to test.
    void SetUp() override {
        if (!sshd_) GTEST_SKIP() << "no user " << mcp_ssh_test::USER << " (scripts/install-deps)";
        ASSERT_TRUE(problem_.empty()) << problem_;
        registry = std::make_shared<HandleRegistry>();
        server = std::make_unique<protocol::McpServer>(protocol::Implementation{"zentrope-mcp", "t"}, "");
        McpToolset::registerTools(*server, registry, DestructivePolicy::PROMPT,
                                  std::make_shared<TorvaneService>(TorvaneDeviceStore(store.path())), false, true);
        // The callback drops whatever the session passes to it; the tests read only what
        // handleMessage returns.
        session = std::make_unique<protocol::McpSession>([](const Json&) {});
        // MCP expects initialize to come first in a session, so it is sent here, before the first
        // tools/call of a test.
        request("initialize", {{"protocolVersion", "2025-06-18"}});
    }
    // GoogleTest calls TearDown even when SetUp skipped or failed, and then the registry may not
    // have been made. The tests close little themselves and leave their connections, shells and
    // sockets to this close.
    void TearDown() override {
        if (registry) registry->close();
    }

    // Wraps the parameters in a JSON-RPC request with the next id, so the first one sent is 1.
    // When the server gives no response the result is a null Json.
    Json request(const std::string& method, Json params) {
        const auto response = server->handleMessage(
            *session, Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", std::move(params)}});
        return response ? *response : Json();
    }
    // The tool's result: isError, the text and the structured content.
    Json call(const std::string& tool, Json args) {
        const Json response = request("tools/call", {{"name", tool}, {"arguments", std::move(args)}});
        // A protocol error has no result member. Reporting it as a failed call with the whole
        // response as text lets expectOk show it, and keeps it from matching a refusal text by
        // chance.
        if (!response.contains("result")) return Json{{"isError", true}, {"text", response.dump()}};
        const Json& result = response["result"];
        // Only structuredContent may be absent, in which case body is null; isError and a first
        // content item with text are taken for granted.
        return Json{{"isError", result["isError"]},
                    {"text", result["content"][0]["text"]},
                    {"body", result.value("structuredContent", Json())}};
    }
    // Uses EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A
    // failure is therefore recorded, and the caller goes on with whatever body there is.
    Json expectOk(const std::string& tool, Json args) {
        const Json result = call(tool, std::move(args));
        EXPECT_FALSE(result["isError"].get<bool>()) << tool << ": " << result["text"];
        return result["body"];
    }

    // A complete, working call to the private sshd. Tests replace or extend one argument of it, so
    // that a refusal can only come from that argument.
    Json connectArgs(const std::string& host) const {
        return {{"host", host},
                {"port", sshd_->port()},
                {"username", mcp_ssh_test::USER},
                {"privateKeyPath", key_.string()},
                {"connectTimeoutMs", 20000}};
    }
    // Requires a finished sign-in, not just an open connection. On failure it records the error
    // and returns an empty handle id when the body has none.
    std::string connect(const std::string& host) {
        const Json body = expectOk("ssh_connect", connectArgs(host));
        EXPECT_EQ(body.value("authenticated", false), true) << body.dump();
        return body.value("sshHandle", "");
    }

    // What sshd saw: connections, channel opens and global requests.
    struct Seen {
        int connections, channels, globalRequests;
        // Lets EXPECT_EQ compare all three counters at once.
        bool operator==(const Seen&) const = default;
    };
    // Reads the log afresh and counts from the start of the daemon, so the numbers include earlier
    // tests. They mean something only as a before and after pair within one test. The words "ctype
    // " and "rtype " come from sshd's debug messages for channel opens and global requests.
    static Seen seen() {
        const std::string log = sshd_->log();
        return {countOf(log, "Connection from"), countOf(log, "ctype "), countOf(log, "rtype ")};
    }
    // One size for each list in the registry's snapshot, in its order. Comparing the vectors shows
    // a handle added to or lost from one kind even if the total stayed the same.
    std::vector<std::size_t> handleCounts() const {
        std::vector<std::size_t> counts;
        for (const Json& list : registry->snapshot()) counts.push_back(list.size());
        return counts;
    }

    // Static, as SetUpTestSuite runs before there is a test object. They are plain pointers so
    // that TearDownTestSuite decides when the daemon ends, not the destruction of globals at exit.
    static testsupport::ScratchDirectory* keys_;
    static fs::path key_;
    static bool ipv6_;
    static mcp_ssh_test::PrivateSshd* sshd_;
    static std::string problem_;
    testsupport::ScratchDirectory store; // the enrolment tools' files, were a call to get that far
    std::shared_ptr<HandleRegistry> registry;
    std::unique_ptr<protocol::McpServer> server;
    std::unique_ptr<protocol::McpSession> session;
    int id = 0;
};

testsupport::ScratchDirectory* McpToolsetNamesTest::keys_ = nullptr;
fs::path McpToolsetNamesTest::key_;
bool McpToolsetNamesTest::ipv6_ = false;
mcp_ssh_test::PrivateSshd* McpToolsetNamesTest::sshd_ = nullptr;
std::string McpToolsetNamesTest::problem_;

// Every name and path argument of every tool, with a NUL inside and at its
// end, on an otherwise good call: the exact text, no connection, channel or
// global request at sshd, no handle, and the SFTP session (over the same SSH
// connection) still answers, which sftp-server or sshd would have ended.
TEST_F(McpToolsetNamesTest, ANulInANameOrPathIsRefusedAndNothingReachesTheServer) {
    const std::string sshId = connect("127.0.0.1");
    const fs::path dir = mcp_sftp_test::SftpSshd::userDirectory(sshd_->dir(), "names");
    // The SFTP rows below name this file as "file", relative to the remotePath the session is
    // opened with.
    testsupport::writeFile(dir / "file", std::string("x"));
    const std::string sftpId = expectOk("sftp_open", {{"sshHandle", sshId}, {"remotePath", dir.string()}})["sftpHandle"];
    const std::string port = std::to_string(sshd_->port());
    // The enrolment URL points at sshd's own port, so a torvane call that went out despite its NUL
    // would show in the log as one more "Connection from".
    const std::string url = "http://127.0.0.1:" + port;
    const Json ssh = {{"sshHandle", sshId}};
    const Json sftp = {{"sftpHandle", sftpId}};
    const Json tcpTunnel = {{"sshHandle", sshId}, {"bindAddress", "127.0.0.1"}, {"bindPort", 0},
                            {"destinationAddress", "127.0.0.1"}, {"destinationPort", sshd_->port()}};
    // Keeps the TCP addresses and adds the two socket paths. The path rows need protocol unix, the
    // address rows use the plain TCP form.
    Json unixTunnel = tcpTunnel;
    unixTunnel["protocol"] = "unix";
    unixTunnel["bindPath"] = (dir / "bound.sock").string();
    unixTunnel["destinationPath"] = (dir / "dest.sock").string();
    // Takes the base by value, so ssh, sftp and the others stay as they are for later rows; a key
    // present in both takes its value from more.
    const auto with = [](Json base, const Json& more) {
        base.update(more);
        return base;
    };
    // One row for each argument under test, so a tool with several names appears several times
    // with the same values. Apart from the NUL added later, the calls are meant to be acceptable.
    const struct {
        const char* tool;
        const char* argument;
        Json args; // good values, the argument's among them
    } rows[] = {
        {"torvane_register", "serverUrl", {{"serverUrl", url}}},
        {"torvane_status", "serverUrl", {{"serverUrl", url}}},
        {"torvane_register_poll", "serverUrl", {{"serverUrl", url}, {"deviceCode", "d"}}},
        {"torvane_revoke_device", "serverUrl", {{"serverUrl", url}, {"deviceId", "d"}}},
        {"torvane_revoke_device", "deviceId", {{"serverUrl", url}, {"deviceId", "d"}}},
        {"ssh_connect", "host", connectArgs("127.0.0.1")},
        {"ssh_connect", "username", connectArgs("127.0.0.1")},
        {"ssh_connect", "privateKeyPath", connectArgs("127.0.0.1")},
        {"ssh_connect", "torvaneServer", with(connectArgs("127.0.0.1"), {{"torvaneServer", url}})},
        {"socket_open", "host", {{"host", "127.0.0.1"}, {"port", sshd_->port()}}},
        {"socket_listen_open", "bindAddress", {{"bindAddress", "127.0.0.1"}, {"bindPort", 0}}},
        {"shell_open", "term", with(ssh, {{"pty", true}, {"term", "xterm"}, {"command", "true"}})},
        {"shell_open", "command", with(ssh, {{"pty", false}, {"command", "true"}})},
        {"sftp_open", "remotePath", with(ssh, {{"remotePath", dir.string()}})},
        {"sftp_cd", "path", with(sftp, {{"path", "."}})},
        {"sftp_ls", "path", with(sftp, {{"path", "."}})},
        {"sftp_ls", "filter", with(sftp, {{"path", "."}, {"filter", "*"}})},
        {"sftp_stat", "path", with(sftp, {{"path", "file"}})},
        {"sftp_mkdir", "path", with(sftp, {{"path", "made"}})},
        {"sftp_rmdir", "path", with(sftp, {{"path", "made"}})},
        {"sftp_rm", "path", with(sftp, {{"path", "file"}})},
        {"sftp_rename", "oldPath", with(sftp, {{"oldPath", "file"}, {"newPath", "moved"}})},
        {"sftp_rename", "newPath", with(sftp, {{"oldPath", "file"}, {"newPath", "moved"}})},
        {"sftp_symlink", "target", with(sftp, {{"target", "file"}, {"linkPath", "link"}})},
        {"sftp_symlink", "linkPath", with(sftp, {{"target", "file"}, {"linkPath", "link"}})},
        {"sftp_chmod", "path", with(sftp, {{"path", "file"}, {"permissions", "rw-r--r--"}})},
        {"sftp_chown", "path", with(sftp, {{"path", "file"}, {"owner", "0"}})},
        {"sftp_chown", "owner", with(sftp, {{"path", "file"}, {"owner", "0"}})},
        {"sftp_chown", "group", with(sftp, {{"path", "file"}, {"owner", "0"}, {"group", "0"}})},
        {"sftp_file_open", "path", with(sftp, {{"path", "file"}})},
        {"tunnel_open_local", "bindAddress", tcpTunnel},
        {"tunnel_open_local", "destinationAddress", tcpTunnel},
        {"tunnel_open_local", "bindPath", unixTunnel},
        {"tunnel_open_local", "destinationPath", unixTunnel},
        {"tunnel_open_remote", "bindAddress", tcpTunnel},
        {"tunnel_open_remote", "destinationAddress", tcpTunnel},
        {"tunnel_open_remote", "bindPath", unixTunnel},
        {"tunnel_open_remote", "destinationPath", unixTunnel},
        {"scp_copy_to", "localPath", with(ssh, {{"localPath", "payload"}, {"remotePath", (dir / "up").string()}})},
        {"scp_copy_to", "remotePath", with(ssh, {{"localPath", "payload"}, {"remotePath", (dir / "up").string()}})},
        {"scp_copy_from", "remotePath", with(ssh, {{"remotePath", (dir / "file").string()}, {"localPath", "down"}})},
        {"scp_copy_from", "localPath", with(ssh, {{"remotePath", (dir / "file").string()}, {"localPath", "down"}})},
        {"sftp_remove_guard", "path", with(sftp, {{"path", "file"}})},
    };

    // The table names every name, path and host argument of the catalogue;
    // the tunnels' protocol, an enum, is answered by the schema check first.
    std::set<std::pair<std::string, std::string>> expected, covered;
    // Works out from the tool schemas what the table has to cover, so the rows cannot fall behind
    // the catalogue unnoticed.
    for (const auto& entry : McpToolset::catalogue()) {
        const Json schema = Json::parse(entry.schema);
        for (const auto& [key, property] : schema.at("properties").items()) {
            if (property.value("type", "") != "string" || key == "protocol") continue;
            const auto kind = McpToolset::argumentKind(entry.name, key);
            // A string argument without a kind stops the test here: whoever adds one to a tool has
            // to classify it first.
            ASSERT_TRUE(kind) << entry.name << " " << key;
            // Handles and payloads are left out because a NUL is no reason to refuse them: a
            // handle holding one is just an unknown id, and a payload may carry any byte.
            if (*kind != Kind::HANDLE && *kind != Kind::PAYLOAD) expected.emplace(entry.name, key);
        }
    }
    for (const auto& row : rows) covered.emplace(row.tool, row.argument);
    // Equal sets work both ways: a new name argument without a row fails, and so does a row for an
    // argument the catalogue no longer has.
    EXPECT_EQ(covered, expected);

    // Taken after the SSH connection and SFTP session are open, so that these belong to the
    // baseline.
    const Seen before = seen();
    const auto handles = handleCounts();
    for (const auto& row : rows) {
        // The first suffix is two characters and puts the NUL inside the value, the second is the
        // NUL alone at the end. The size tells them apart in the trace.
        for (const std::string& nul : {"\0x"s, "\0"s}) {
            SCOPED_TRACE(std::string(row.tool) + " " + row.argument + (nul.size() == 1 ? ", NUL at the end" : ""));
            Json args = row.args;
            // The suffix follows the good value, so "file" becomes "file\0x". Code that reads up
            // to the NUL would see the valid "file" and carry the call out, which is the case that
            // has to be refused.
            args[row.argument] = args[row.argument].get<std::string>() + nul;
            const Json result = call(row.tool, args);
            EXPECT_EQ(result["isError"], true);
            EXPECT_EQ(result["text"],
                      std::string(row.tool) + " failed: " + row.argument + " must not hold a NUL character");
            EXPECT_EQ(handleCounts(), handles);
            // Asked after each refusal, so a session that ended is blamed on the row that ended
            // it. It uses the channel already open and so leaves the counters of seen() alone.
            const Json stat = call("sftp_stat", {{"sftpHandle", sftpId}, {"path", "file"}});
            EXPECT_EQ(stat["isError"], false) << stat["text"];
        }
    }
    EXPECT_EQ(seen(), before) << sshd_->log();
    EXPECT_TRUE(fs::is_empty(store.path())); // no enrolment call made its server's files
    // Each check stands for rows above: the file would be gone after sftp_rm, "made" would exist
    // after sftp_mkdir, and "moved" after sftp_rename.
    EXPECT_TRUE(fs::exists(dir / "file"));
    EXPECT_FALSE(fs::exists(dir / "made"));
    EXPECT_FALSE(fs::exists(dir / "moved"));
    // The same handles still do what the refused calls would have done.
    EXPECT_EQ(expectOk("shell_open", with(ssh, {{"pty", false}, {"command", "true"}}))["mode"], "exec");
    EXPECT_EQ(expectOk("sftp_mkdir", with(sftp, {{"path", "made"}}))["path"], "made");
    EXPECT_TRUE(fs::is_directory(dir / "made"));
}

// Hosts that are neither names nor addresses, in each tool that takes one: refused
// with the value shown, and no connection or forward reaches sshd.
TEST_F(McpToolsetNamesTest, AHostThatIsNeitherANameNorAnAddressIsRefused) {
    const std::string sshId = connect("127.0.0.1");
    const Json tunnel = {{"sshHandle", sshId}, {"bindAddress", "127.0.0.1"}, {"bindPort", 0},
                         {"destinationAddress", "127.0.0.1"}, {"destinationPort", sshd_->port()}};
    // The loop sets the named argument, whether or not it is present, which is why
    // socket_listen_open can do without a bindAddress here. Seven rows with five hosts make 35
    // calls.
    const struct {
        const char* tool;
        const char* argument;
        Json args;
    } tools[] = {
        {"ssh_connect", "host", connectArgs("127.0.0.1")},
        {"socket_open", "host", {{"host", "127.0.0.1"}, {"port", sshd_->port()}}},
        {"socket_listen_open", "bindAddress", {{"bindPort", 0}}},
        {"tunnel_open_local", "bindAddress", tunnel},
        {"tunnel_open_local", "destinationAddress", tunnel},
        {"tunnel_open_remote", "bindAddress", tunnel},
        {"tunnel_open_remote", "destinationAddress", tunnel},
    };
    // shown is the value as the error text prints it. Only the newline differs, written as \x0a,
    // which keeps the message on one line; the trailing space of the first host is neither trimmed
    // nor forgiven.
    const struct {
        std::string value;
        std::string shown;
    } hosts[] = {
        {"127.0.0.1 ", "127.0.0.1 "},
        {"local\nhost", "local\\x0ahost"},
        {"127.0.0.1,localhost", "127.0.0.1,localhost"},
        {std::string(254, 'a'), std::string(254, 'a')},
        {"[127.0.0.1]:22", "[127.0.0.1]:22"},
    };
    const Seen before = seen();
    const auto handles = handleCounts();
    for (const auto& tool : tools) {
        for (const auto& host : hosts) {
            SCOPED_TRACE(std::string(tool.tool) + " " + tool.argument + " " + host.shown);
            Json args = tool.args;
            args[tool.argument] = host.value;
            const Json result = call(tool.tool, args);
            EXPECT_EQ(result["isError"], true);
            EXPECT_EQ(result["text"], std::string(tool.tool) + " failed: " + tool.argument +
                                          " is not a host name or address: " + host.shown);
        }
    }
    // Checked once after all the calls, with the log printed on a mismatch, as the counters alone
    // do not tell which request came in.
    EXPECT_EQ(seen(), before) << sshd_->log();
    EXPECT_EQ(handleCounts(), handles);
}

// The good forms connect and sign in, each answered and recorded under its one
// form: a known_hosts line for "[localhost]:port", not for the spelling given,
// found again under strict whatever the spelling.
TEST_F(McpToolsetNamesTest, AHostIsConnectedLookedUpAndRecordedUnderItsOneForm) {
    std::error_code ec;
    // Earlier tests may have recorded hosts with the shared sshd, and the exact list is compared
    // below. The error code keeps a file that does not exist yet from throwing.
    fs::remove(sshd_->knownHosts(), ec);
    const std::string port = std::to_string(sshd_->port());
    struct Row {
        std::string host;
        std::string form;
    };
    // The first and third spelling share the form localhost, so the third connection must find the
    // first one's line and add none: three connections, two lines.
    std::vector<Row> rows = {{"LocalHost.", "localhost"}, {"[127.0.0.1]", "127.0.0.1"}, {"LOCALHOST", "localhost"}};
    // The zone stays part of the name, so "::1%1" gets a line apart from "::1" although both lead
    // to this machine. With IPv6 that makes five connections and four lines.
    if (ipv6_) rows.insert(rows.end(), {{"[0:0::1]", "::1"}, {"::1%1", "::1%1"}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const Json body = expectOk("ssh_connect", connectArgs(row.host));
        EXPECT_EQ(body.value("host", ""), row.form);
        EXPECT_EQ(body.value("authenticated", false), true);
        // The status is asked as well, because the connection must keep the one form and not only
        // answer with it once.
        const Json status = expectOk("ssh_status", {{"sshHandle", body.value("sshHandle", "")}});
        EXPECT_EQ(status.value("host", ""), row.form);
    }
    const auto bytes = testsupport::readFile(sshd_->knownHosts());
    const std::string lines(bytes.begin(), bytes.end());
    std::vector<std::string> names;
    // Takes the text before the first space of each line, so "[localhost]:2222 ssh-ed25519 ..."
    // gives "[localhost]:2222". A last line without a newline is handled too: find returns npos,
    // substr stops at the end of the text, and the loop ends.
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        names.push_back(line.substr(0, line.find(' ')));
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    // The order counts as well: lines are expected in the order in which the forms were first
    // connected.
    std::vector<std::string> recorded = {"[localhost]:" + port, "[127.0.0.1]:" + port};
    if (ipv6_) recorded.insert(recorded.end(), {"[::1]:" + port, "[::1%1]:" + port});
    EXPECT_EQ(names, recorded) << lines;

    // Under strict an unknown host is refused, not recorded, so a successful connection proves
    // that the lookup used the recorded form.
    sshd_->settings().set(client::KnownHosts::POLICY_SETTING, "strict");
    for (const char* host : {"localhost", "LOCALHOST.", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(expectOk("ssh_connect", connectArgs(host)).value("authenticated", false), true);
    }
    const Json unknown = call("ssh_connect", connectArgs("127.1"));
    EXPECT_EQ(unknown["isError"], true) << "127.1 is another name, unknown to the file";
    // The settings belong to the sshd shared by the suite. Left at strict, they would make later
    // tests fail for hosts not yet in the file.
    sshd_->settings().set(client::KnownHosts::POLICY_SETTING, "accept-new");
    // Byte for byte the same file: the known spellings added no second line, and the refused name
    // left none.
    EXPECT_EQ(testsupport::readFile(sshd_->knownHosts()), bytes);
}

// Payloads keep their NULs: socket and shell writes carry them, byte for byte,
// and an SFTP write stores them.
TEST_F(McpToolsetNamesTest, PayloadsWithANulGoThrough) {
    // Port 0 lets the system choose a free one, and the reply's bindPort tells which, for the
    // connection in the next step.
    const Json listener = expectOk("socket_listen_open", {{"bindAddress", "127.0.0.1"}, {"bindPort", 0}});
    // Connecting before accepting works in one thread, because the system completes the connection
    // and queues it on the listening socket.
    const Json opened = expectOk("socket_open", {{"host", "127.0.0.1"}, {"port", listener["bindPort"]}});
    const Json accepted = expectOk("socket_listen_accept", {{"socketListenerHandle", listener["socketListenerHandle"]}});
    EXPECT_EQ(expectOk("socket_write", {{"socketHandle", opened["socketHandle"]}, {"data", "a\0b"s}})["bytesWritten"], 3);
    // Read as base64 so that the comparison is on bytes: 61 00 62 in hex encodes to "YQBi".
    const Json read =
        expectOk("socket_read", {{"socketHandle", accepted["socketHandle"]}, {"waitMs", 10000}, {"base64", true}});
    EXPECT_EQ(read["data"], "YQBi");

    const std::string sshId = connect("127.0.0.1");
    // cat sends its input back unchanged, and without a pty there is no terminal in between to
    // echo or translate it.
    const std::string shellId =
        expectOk("shell_open", {{"sshHandle", sshId}, {"pty", false}, {"command", "cat"}})["shellHandle"];
    // Four and not three, as shell_write ends the data with a newline here; the echo below has it
    // too.
    EXPECT_EQ(expectOk("shell_write", {{"shellHandle", shellId}, {"data", "a\0b"s}})["bytesWritten"], 4);
    std::string echoed;
    // The output may arrive in pieces, so each poll appends what it read, and the wait ends once
    // all four bytes are there.
    EXPECT_TRUE(testsupport::eventually([&] {
        const Json out = expectOk("shell_read", {{"shellHandle", shellId}, {"base64", true}});
        const auto bytes = common::util::Base64::decodeStrict(out.value("stdout", ""));
        echoed.append(bytes.begin(), bytes.end());
        return echoed.size() >= 4;
    }));
    EXPECT_EQ(echoed, "a\0b\n"s);

    const fs::path dir = mcp_sftp_test::SftpSshd::userDirectory(sshd_->dir(), "payloads");
    const std::string sftpId = expectOk("sftp_open", {{"sshHandle", sshId}, {"remotePath", dir.string()}})["sftpHandle"];
    const std::string fileId = expectOk("sftp_file_open", {{"sftpHandle", sftpId}, {"path", "nul"}, {"write", true},
                                                           {"create", true}})["sftpFileHandle"];
    // base64 is false, so the two NUL characters travel as JSON text and have to come out as two
    // bytes.
    EXPECT_EQ(expectOk("sftp_file_write",
                       {{"sftpFileHandle", fileId}, {"offset", 0}, {"data", "\0\0"s}, {"base64", false}})["bytesWritten"],
              2);
    // Closed before the file is read from disk, so that the comparison does not depend on a handle
    // still open for writing.
    expectOk("sftp_file_close", {{"sftpFileHandle", fileId}});
    EXPECT_EQ(testsupport::readFile(dir / "nul"), (std::vector<uint8_t>{0, 0}));
}

} // namespace
} // namespace mcp
