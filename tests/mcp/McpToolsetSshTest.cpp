// ssh_connect, ssh_status and ssh_close against private sshd instances on free
// loopback ports, as the test user: what the result holds, what is registered,
// the failure texts, the host-key check, and a server that ends the connection.
#include "mcp/McpToolset.hpp"

#include "McpSshdSupport.hpp"
#include "client/SshClient.hpp"
#include "client/SshClientContext.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Eventually.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mcp {
namespace {

using namespace std::chrono_literals;
using Json = McpToolset::Json;
using Result = McpToolset::CallToolResult;
using mcp_ssh_test::PrivateSshd;
using mcp_ssh_test::USER;
namespace fs = std::filesystem;

// Protects the second key, and is also the string that failure texts are searched for, so it has
// to be one that would not turn up in a message by chance.
constexpr const char* PASSPHRASE = "Key-Pass-42";

std::string text(const Result& result) { return result.content.at(0).at("text"); }

// Counts the matches that do not overlap. The tests take a count of sshd's log before an action
// and compare it afterwards, since the log also holds lines of earlier steps. A dot does not match
// a line break, so a pattern with .* stays within one line.
int countMatches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

std::string readText(const fs::path& file) {
    const auto bytes = testsupport::readFile(file);
    return {bytes.begin(), bytes.end()};
}

// Asks the connection manager, which the tests share, so a connection left by an earlier test
// counts too. It polls for up to 10 s because a connection may go a little after the call that
// ended it; false means that one was still there.
bool noClientConnections() {
    return testsupport::eventually(
        [] { return client::SshClientContext::getConnectionManager().getConnectionCount() == 0; }, 10s);
}

// Fixture with a private sshd per test. A test calls startSshd() before anything else that needs a
// server, since connectArgs() takes the port from sshd, and the key paths are set there as well.
class McpToolsetSshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { McpToolset::setFlags(false, true); }

    void SetUp() override {
        if (!mcp_ssh_test::haveTestUser()) GTEST_SKIP() << "no user " << USER << " (scripts/install-deps)";
    }
    // Closes the clients before any member is destroyed, so that they can end their connections
    // while the server still runs; sshd is declared last and would otherwise be the first to go.
    ~McpToolsetSshTest() override { registry.close(); }

    // sshd knowing the plain and the protected key of this test.
    std::string startSshd(const std::string& extra = "", std::vector<std::string> options = {}) {
        sshd.reset(); // its settings go back before the next one sets its own
        keys = std::make_unique<testsupport::ScratchDirectory>();
        plainKey = user_key_test::makeKey(keys->path(), "id_plain", "ed25519");
        protectedKey = user_key_test::makeKey(keys->path(), "id_protected", "ed25519", 0, PASSPHRASE);
        // The two public keys are joined into one text without a separator, which relies on each
        // .pub file ending in a line break.
        sshd = std::make_unique<PrivateSshd>(readText(plainKey.string() + ".pub") +
                                                 readText(protectedKey.string() + ".pub"),
                                             extra, std::move(options));
        // An empty string means that the server started, so the tests assert on "" and any other
        // text shows in the failure.
        return sshd->start();
    }

    // more is a JSON object as text. Its port and connectTimeoutMs are kept, while host and
    // username are overwritten whatever it says: {"port":70000} keeps 70000 and gets the timeout
    // of 20000 ms.
    Json connectArgs(const std::string& more = "{}") const {
        Json args = Json::parse(more);
        args["host"] = "127.0.0.1";
        if (!args.contains("port")) args["port"] = sshd->port();
        args["username"] = USER;
        if (!args.contains("connectTimeoutMs")) args["connectTimeoutMs"] = 20000;
        return args;
    }
    Result connect(const Json& args) { return McpToolset::sshConnect(args, registry, service); }
    Result status(const std::string& id) {
        return McpToolset::sshStatus(Json{{"sshHandle", id}}, registry);
    }

    HandleRegistry registry;
    // The store's path lies under /nonexistent, so that the results do not depend on files of
    // whoever runs the tests.
    TorvaneService service{TorvaneDeviceStore(std::filesystem::path("/nonexistent/torvane-mcp-test"))};
    std::unique_ptr<testsupport::ScratchDirectory> keys;
    fs::path plainKey, protectedKey;
    std::unique_ptr<PrivateSshd> sshd;
};

TEST_F(McpToolsetSshTest, HostAndUsernameOnlyRegistersAnUnauthenticatedClient) {
    ASSERT_EQ(startSshd(), "");
    for (const bool torvane : {true, false}) {
        SCOPED_TRACE(torvane ? "torvaneEnabled default" : "torvaneEnabled false");
        Json args = connectArgs();
        // The first pass leaves the key out, so torvaneAttempted being true there shows the
        // default.
        if (!torvane) args["torvaneEnabled"] = false;
        const Result result = connect(args);
        ASSERT_FALSE(result.isError) << text(result);
        const Json& out = result.structuredContent;
        std::vector<std::string> keys;
        for (const auto& item : out.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"sshHandle", "host", "port", "authenticated", "remotePublicKeys",
                                                  "torvaneAttempted", "torvaneCertAttempted"}));
        const std::string id = out["sshHandle"];
        EXPECT_EQ(id.rfind("ssh-", 0), 0u);
        EXPECT_EQ(out["host"], "127.0.0.1");
        EXPECT_EQ(out["port"], sshd->port());
        EXPECT_EQ(out["authenticated"], false);
        const auto algorithms = out["remotePublicKeys"].get<std::vector<std::string>>();
        EXPECT_NE(std::find(algorithms.begin(), algorithms.end(), "ssh-ed25519"), algorithms.end());
        EXPECT_EQ(out["torvaneAttempted"], torvane);
        EXPECT_EQ(out["torvaneCertAttempted"], false);

        const Json st = status(id).structuredContent;
        EXPECT_EQ(st["connected"], true);
        EXPECT_EQ(st["authenticated"], false);
        // Index 0 is this pass's client, because each pass closes its own before the next one
        // connects.
        const Json entry = registry.snapshot()["ssh"][0];
        EXPECT_EQ(entry["id"], id);
        EXPECT_EQ(entry["connected"], true);
        EXPECT_EQ(entry["authenticated"], false);
        EXPECT_EQ(entry["host"], "127.0.0.1");
        EXPECT_EQ(entry["port"], sshd->port());

        // ssh_close: DISCONNECT "By Application", the id unknown afterwards.
        EXPECT_TRUE(registry.closeSsh(id));
        EXPECT_EQ(text(status(id)), "Unknown sshHandle: " + id);
        // A second close finds nothing and says so with false, without an error.
        EXPECT_FALSE(registry.closeSsh(id));
    }
    // One disconnect for each of the two passes. The log is polled because sshd writes it in its
    // own time.
    EXPECT_TRUE(testsupport::eventually([&] { return countMatches(sshd->log(), "disconnect.*By Application") == 2; }))
        << sshd->log();
    EXPECT_TRUE(noClientConnections());
}

TEST_F(McpToolsetSshTest, KeyFileLogins) {
    ASSERT_EQ(startSshd(), "");
    // A passphrase given for a key that has none does no harm, while a protected key needs the
    // right one: a wrong one and a missing one both fail the whole call, with no unauthenticated
    // client left as a fallback.
    const struct {
        const char* name;
        bool protectedFile;
        const char* passphrase; // null: none given
        bool signsIn;
    } cases[] = {
        {"plain key", false, nullptr, true},
        {"plain key, a passphrase given all the same", false, "unused", true},
        {"protected key, right passphrase", true, PASSPHRASE, true},
        {"protected key, wrong passphrase", true, "Wrong-Pass-17", false},
        {"protected key, no passphrase", true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier rows may have signed in to the same sshd, so the failing rows compare with this
        // count and not with zero.
        const int acceptedBefore = countMatches(sshd->log(), "Accepted publickey");
        Json args = connectArgs();
        args["privateKeyPath"] = (c.protectedFile ? protectedKey : plainKey).string();
        if (c.passphrase) args["privateKeyPassphrase"] = c.passphrase;
        const Result result = connect(args);
        if (c.signsIn) {
            ASSERT_FALSE(result.isError) << text(result);
            EXPECT_EQ(result.structuredContent["authenticated"], true);
            EXPECT_EQ(status(result.structuredContent["sshHandle"]).structuredContent["authenticated"], true);
            // Ends this row's session. The failing rows wait for a connection count of zero, which
            // an open session would prevent.
            registry.close();
        } else {
            ASSERT_TRUE(result.isError);
            const std::string message = text(result);
            EXPECT_EQ(message.rfind("ssh_connect failed: ", 0), 0u) << message;
            // The failure text may contain neither the key's passphrase nor the wrong one that was
            // offered.
            EXPECT_EQ(message.find(PASSPHRASE), std::string::npos);
            EXPECT_EQ(message.find("Wrong-Pass-17"), std::string::npos);
            EXPECT_TRUE(registry.snapshot()["ssh"].empty());
            // Parsed before the connect, decrypted when its turn comes: no key reached sshd.
            EXPECT_EQ(countMatches(sshd->log(), "Accepted publickey"), acceptedBefore);
            EXPECT_TRUE(noClientConnections());
        }
    }
    EXPECT_TRUE(noClientConnections());
}

TEST_F(McpToolsetSshTest, FailuresAnswerTheirTextAndRegisterNothing) {
    ASSERT_EQ(startSshd(), "");
    const testsupport::ClosedPort closed;
    const uint16_t closedPort = closed.port();
    const std::string missing = (keys->path() / "no-such-key").string();
    // The paths are pasted into JSON text as they are, which works as long as they hold no quote
    // or backslash.
    const struct {
        const char* name;
        std::string args;
        std::string prefix; // of the failure text
        bool reachesSshd;
    } cases[] = {
        {"port beyond 65535", R"({"port":70000})", "ssh_connect failed: Invalid port 70000 for 127.0.0.1", false},
        {"nothing listening", R"({"port":)" + std::to_string(closedPort) + "}",
         "ssh_connect failed: Failed to connect to 127.0.0.1:" + std::to_string(closedPort), false},
        {"missing key file", R"({"privateKeyPath":")" + missing + R"("})", "ssh_connect failed: ", false},
        {"key directory", R"({"privateKeyPath":")" + keys->path().string() + R"("})", "ssh_connect failed: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // sshd logs a line for each connection it takes, so an unchanged count shows that the call
        // failed before reaching it. For the two key file rows this means that the file is read
        // before the connect.
        const int connectionsBefore = countMatches(sshd->log(), "Connection from");
        const Result result = connect(connectArgs(c.args));
        ASSERT_TRUE(result.isError);
        EXPECT_EQ(text(result).rfind(c.prefix, 0), 0u) << text(result);
        // Some reason has to follow the prefix, even where its wording is not fixed by the row.
        EXPECT_GT(text(result).size(), std::string("ssh_connect failed: ").size()) << text(result);
        EXPECT_TRUE(registry.snapshot()["ssh"].empty());
        if (!c.reachesSshd) {
            EXPECT_EQ(countMatches(sshd->log(), "Connection from"), connectionsBefore);
        }
    }
    EXPECT_TRUE(noClientConnections());
}

TEST_F(McpToolsetSshTest, UnknownHostAnswersItsName) {
    // Names under .invalid are reserved and do not resolve. The arguments are written out because
    // connectArgs() needs a running sshd and would overwrite the host.
    const Result result = McpToolset::sshConnect(
        Json{{"host", "no-such-host.invalid"}, {"username", USER}, {"connectTimeoutMs", 5000}}, registry, service);
    ASSERT_TRUE(result.isError);
    EXPECT_EQ(text(result).rfind("ssh_connect failed: ", 0), 0u) << text(result);
    EXPECT_NE(text(result).find("no-such-host.invalid"), std::string::npos) << text(result);
    EXPECT_TRUE(registry.snapshot()["ssh"].empty());
}

TEST_F(McpToolsetSshTest, RefusedKeyIsAuthenticationFailedAndNothingStaysOpen) {
    ASSERT_EQ(startSshd(), "");
    // Made after sshd was given its list of keys, so the server does not know it. The key itself
    // is sound, which makes this the server's refusal and not a failure to load the file.
    const fs::path stranger = user_key_test::makeKey(keys->path(), "id_stranger", "ed25519");
    const Result result = connect(connectArgs(R"({"privateKeyPath":")" + stranger.string() + R"("})"));
    ASSERT_TRUE(result.isError);
    EXPECT_EQ(text(result), "ssh_connect failed: Authentication failed");
    EXPECT_TRUE(registry.snapshot()["ssh"].empty());
    EXPECT_TRUE(noClientConnections());
}

// Password sign-in through sshd with and without PAM and with only
// keyboard-interactive: the injected authenticator answers PAM's one hidden
// prompt, and without PAM sshd fails keyboard-interactive at once and the
// password method follows. No password reaches a result.
TEST_F(McpToolsetSshTest, PasswordLogins) {
    mcp_ssh_test::TestUserPassword password;
    // Each server setup runs all five rows, fifteen sign-ins in total, with sshd started anew for
    // each setup.
    const struct {
        const char* name;
        std::vector<std::string> options;
    } servers[] = {
        {"UsePAM no", {"UsePAM=no", "PasswordAuthentication=yes"}},
        {"UsePAM yes", {"UsePAM=yes", "PasswordAuthentication=yes"}},
        {"PAM, keyboard-interactive only", {"UsePAM=yes", "PasswordAuthentication=no", "KbdInteractiveAuthentication=yes"}},
    };
    const struct {
        const char* name;
        bool right;
        bool keyboardInteractive;
        bool empty;
    } rows[] = {
        {"right password", true, false, false},
        {"right password, keyboardInteractivePassword", true, true, false},
        {"wrong password", false, false, false},
        {"wrong password, keyboardInteractivePassword", false, true, false},
        {"empty password", false, false, true},
    };
    // The wrong password contains the right one, so a single search for password.get() in the
    // results and in the log would find either of them.
    const std::string wrong = "Not-" + password.get();
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        ASSERT_EQ(startSshd("", server.options), "");
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const int disconnectsBefore = countMatches(sshd->log(), "Received disconnect");
            Json args = connectArgs();
            args["password"] = row.empty ? "" : row.right ? password.get() : wrong;
            if (row.keyboardInteractive) args["keyboardInteractivePassword"] = true;
            const Result result = connect(args);
            EXPECT_EQ(text(result).find(password.get()), std::string::npos);
            if (row.right) {
                ASSERT_FALSE(result.isError) << text(result);
                EXPECT_EQ(result.structuredContent["authenticated"], true);
                // Ends the session, so that a failing row after it can wait for zero connections.
                registry.close();
            } else {
                EXPECT_TRUE(result.isError);
                // A wrong password and an empty one get the same text, with or without
                // keyboard-interactive.
                EXPECT_EQ(text(result), "ssh_connect failed: Authentication failed");
                EXPECT_TRUE(registry.snapshot()["ssh"].empty());
                EXPECT_TRUE(noClientConnections());
                // A failed sign-in must also send its disconnect message; a TCP connection that
                // was merely dropped would not raise this count.
                EXPECT_TRUE(testsupport::eventually(
                    [&] { return countMatches(sshd->log(), "Received disconnect") > disconnectsBefore; }))
                    << sshd->log();
            }
        }
        EXPECT_EQ(sshd->log().find(password.get()), std::string::npos);
    }
}

// D1 through the tool: recorded on first use, refused when changed or unknown
// under "strict", hashed names accepted; a refused server sees no request.
TEST_F(McpToolsetSshTest, HostKeysAreCheckedAgainstTheKnownHostsFile) {
    ASSERT_EQ(startSshd(), "");
    const std::string port = std::to_string(sshd->port());
    // known_hosts puts the address in brackets with its port when the port is not 22.
    const std::string name = "[127.0.0.1]:" + port;

    {
        SCOPED_TRACE("accept-new records the host");
        const Result result = connect(connectArgs());
        ASSERT_FALSE(result.isError) << text(result);
        // The entry is expected at the very start of the file, under the name with the port and
        // with the server's ed25519 key.
        EXPECT_EQ(readText(sshd->knownHosts()).rfind(name + " ssh-ed25519 ", 0), 0u) << readText(sshd->knownHosts());
        registry.close();
    }
    // Makes one connect that must be refused. The message has to name the address, the port and
    // the fingerprint of the key that was offered, and the unchanged count of userauth-request
    // lines shows that the client left before it asked to sign in.
    const auto refused = [&](const std::string& why) {
        SCOPED_TRACE(why);
        const int requestsBefore = countMatches(sshd->log(), "userauth-request");
        const Result result = connect(connectArgs());
        ASSERT_TRUE(result.isError);
        const std::string message = text(result);
        EXPECT_EQ(message.rfind("ssh_connect failed: ", 0), 0u) << message;
        EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
        EXPECT_NE(message.find(port), std::string::npos) << message;
        EXPECT_NE(message.find(sshd->fingerprint()), std::string::npos) << message << " / " << sshd->fingerprint();
        EXPECT_TRUE(registry.snapshot()["ssh"].empty());
        EXPECT_TRUE(noClientConnections());
        EXPECT_EQ(countMatches(sshd->log(), "userauth-request"), requestsBefore);
    };
    {
        // A valid key of the same type under the server's own name, so that the entry is wrong in
        // the key alone. Writing the file replaces the entry recorded above.
        const fs::path other = user_key_test::makeKey(keys->path(), "id_other_host", "ed25519");
        testsupport::writeFile(sshd->knownHosts(), name + " " + readText(other.string() + ".pub"));
        refused("a changed key under accept-new");
    }
    // Stays in force for the rest of the test, so the hashed file below is checked under strict
    // too.
    sshd->settings().set(client::KnownHosts::POLICY_SETTING, "strict");
    testsupport::writeFile(sshd->knownHosts(), "");
    refused("an unknown host under strict");
    {
        SCOPED_TRACE("a hashed file under strict");
        // ssh-keyscan fetches the server's real host keys, and ssh-keygen -H then replaces the
        // names in the file with hashes.
        const auto scan = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + port + " 127.0.0.1 2>/dev/null");
        ASSERT_TRUE(scan && !scan->empty());
        testsupport::writeFile(sshd->knownHosts(), *scan);
        ASSERT_TRUE(testsupport::runCommand("/usr/bin/ssh-keygen -q -H -f " + sshd->knownHosts().string() +
                                            " >/dev/null 2>&1"));
        const std::string hashed = readText(sshd->knownHosts());
        // OpenSSH marks a hashed name with "|1|". With the plain address gone from the file, the
        // connect can succeed only by matching the hash.
        EXPECT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
        EXPECT_EQ(hashed.find("127.0.0.1"), std::string::npos);
        const Result result = connect(connectArgs());
        EXPECT_FALSE(result.isError) << text(result);
    }
}

TEST_F(McpToolsetSshTest, ServerEndingTheConnectionLeavesTheIdAnswering) {
    ASSERT_EQ(startSshd(), "");
    const Result result = connect(connectArgs(R"({"privateKeyPath":")" + plainKey.string() + R"("})"));
    ASSERT_FALSE(result.isError) << text(result);
    const std::string id = result.structuredContent["sshHandle"];
    EXPECT_EQ(status(id).structuredContent["connected"], true);
    sshd->stopWithSessions();
    // The client notices the lost connection in its own time, so the status is polled. Each poll
    // also needs the id to go on answering.
    EXPECT_TRUE(testsupport::eventually([&] { return status(id).structuredContent["connected"] == false; }, 15s));
    const Json st = status(id).structuredContent;
    EXPECT_EQ(st["sshHandle"], id);
    EXPECT_EQ(st["authenticated"], false); // the transport has closed
    // The entry outlives its connection and goes only with closeSsh, which still returns true for
    // it.
    EXPECT_EQ(registry.snapshot()["ssh"][0]["connected"], false);
    EXPECT_TRUE(registry.closeSsh(id));
}

// The connection's only policy grants what the tunnel tools need: loopback,
// explicitly named wildcard and Unix-socket binds.
TEST_F(McpToolsetSshTest, ConnectionsCarryTheTunnelPolicy) {
    using common::forwarding::ForwardingPolicy;
    using common::forwarding::ForwardingRequest;
    ASSERT_EQ(startSshd(), "");
    Json args = connectArgs();
    args["privateKeyPath"] = plainKey.string();
    const Result result = connect(args);
    ASSERT_FALSE(result.isError) << text(result);
    const auto client = registry.ssh(result.structuredContent["sshHandle"]);
    ASSERT_NE(client, nullptr);
    const auto policy = client->getContext()->getPolicy<ForwardingPolicy>();
    EXPECT_EQ(policy->getPermissionMask(), 11);
    EXPECT_EQ(policy->getForwardingMaxWindowSize().longValue(), 327680);
    EXPECT_EQ(policy->getForwardingMinWindowSize().longValue(), 32768);
    EXPECT_EQ(policy->getForwardingMaxPacketSize(), 65536);
    using Builder = ForwardingRequest::ForwardingRequestBuilder;
    // Only the policy's verdict is asked for here, on a wildcard address, an empty address and a
    // Unix socket path; none of these three is bound.
    for (const auto& request : {Builder().withBindAddress("0.0.0.0").build(), Builder().withBindAddress("").build(),
                                Builder().withBindPath("/tmp/t.sock").build()})
        EXPECT_TRUE(policy->validate(client->getConnection().get(), ForwardingRequest::ForwardingRole::BIND,
                                     ForwardingRequest::ForwardingType::REMOTE, *request))
            << request->toString();
    // And the server is asked.
    const auto handle = client->bindRemote(Builder().withBindAddress("127.0.0.1").withBindPort(0).build());
    // Port 0 leaves the choice to the server. value_or(0) turns a missing port into a failed check
    // instead of an exception.
    EXPECT_GT(handle->boundPort().value_or(0), 0);
    handle->close(true);
}

// Our sockets to the port that are open, or that the server closed and we
// have not.
long openSocketsTo(int port) {
    // -H drops the header line, so that wc counts sockets only. A socket stays in close-wait when
    // the other side has closed and ours has not, which is how a forgotten descriptor shows.
    const auto out = testsupport::runCommand("ss -Htn state established state close-wait '( dport = :" +
                                             std::to_string(port) + " )' 2>/dev/null | wc -l");
    // -1 and not 0 when the command gives no output, so that a failed count cannot pass for no
    // sockets left.
    return out ? std::stol(*out) : -1;
}

// Cancels spread over ssh_connect with a key (the TCP connect, the
// identification and key exchange, the sign-in): the call either failed with
// nothing registered or answered its handle, closed here. Either way no
// connection and no socket is left, and sshd logged the end of each
// connection the test made.
TEST_F(McpToolsetSshTest, ACancelledConnectLeavesNoConnectionOrSocket) {
    if (!testsupport::haveCommand("ss")) GTEST_SKIP() << "no ss";
    ASSERT_EQ(startSshd(), "");
    const std::size_t logStart = sshd->log().size(); // the start-up probe's lines before it
    // The delays run from a cancel at once to one after 150 ms, in steps of 5 ms between 50 and
    // 80, so that different passes meet the connect at different stages.
    for (const auto after :
         {0ms, 1ms, 2ms, 3ms, 5ms, 20ms, 40ms, 50ms, 55ms, 60ms, 65ms, 70ms, 75ms, 80ms, 90ms, 100ms, 120ms, 150ms}) {
        SCOPED_TRACE(std::to_string(after.count()) + " ms");
        auto cancellation = std::make_shared<common::util::Cancellation>();
        // Uses this pass's variables by reference, so it has to be joined before the pass ends.
        // With a long delay the cancel may come after the connect has answered, which is the case
        // that returns a handle.
        std::thread canceller([&] {
            std::this_thread::sleep_for(after);
            cancellation->cancel();
        });
        Result result;
        {
            // The binding covers the connect alone; the close and the checks below run outside the
            // cancelled scope.
            common::util::Cancellation::Scope bound(cancellation);
            result = connect(connectArgs(R"({"privateKeyPath":")" + plainKey.string() + R"("})"));
        }
        canceller.join();
        if (result.isError) {
            EXPECT_TRUE(registry.snapshot()["ssh"].empty()) << text(result);
        } else {
            EXPECT_TRUE(registry.closeSsh(result.structuredContent["sshHandle"]));
        }
        EXPECT_TRUE(noClientConnections());
        // A second view beside the connection manager's count: a socket the manager no longer
        // knows of would still be listed by the system.
        EXPECT_TRUE(testsupport::eventually([&] { return openSocketsTo(sshd->port()) == 0; }, 5s))
            << openSocketsTo(sshd->port()) << " sockets left open";
    }
    // Returns the client ports that sshd logged as connected but not as ended. The log is read
    // anew on each call, so polling sees lines that came later.
    const auto unended = [&] {
        const std::string log = sshd->log().substr(logStart);
        std::vector<std::string> ports;
        // A named object, like log above, because the iterator keeps pointing to both the text and
        // the expression while the loop runs.
        const std::regex opened("Connection from 127\\.0\\.0\\.1 port ([0-9]+)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), opened); it != std::sregex_iterator(); ++it) {
            // The port goes into the pattern below with a word boundary after it, so that port
            // 4000 is not taken as ended by a line about 40001. Excluding line breaks there keeps
            // the match on one log line.
            const std::string port = (*it)[1];
            // Closed, reset or failed writing to it: a killed connection sends no DISCONNECT.
            const std::regex ended("(closed by|reset by|Disconnected from|ssh_dispatch_run_fatal: Connection from)"
                                   "[^\\n]*127\\.0\\.0\\.1 port " + port + "\\b");
            if (!std::regex_search(log, ended)) ports.push_back(port);
        }
        return ports;
    };
    // Checked once after all passes, with time for sshd to log the last endings.
    EXPECT_TRUE(testsupport::eventually([&] { return unended().empty(); }, 10s))
        << unended().size() << " connections sshd did not see end\n" << sshd->log();
}

} // namespace
} // namespace mcp
