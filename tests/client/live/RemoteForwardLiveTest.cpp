// Remote forwards against private sshd and dropbear instances on loopback:
// "tcpip-forward" on port 0 and on a fixed port, held by the server until the
// cancel; "streamlocal-forward@openssh.com" to a socket path; the servers'
// refusals with their exact texts; and the client's own refusals, which send
// nothing.
#include "client/SshClient.hpp"

#include "client/KnownHosts.hpp"
#include "client/UserKeySupport.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/permissions/UnauthorizedException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/SettingsScope.hpp"
#include "common/util/UniqueFd.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingPolicy;
using common::forwarding::ForwardingRequest;
using common::ssh::SshException;
using testsupport::Server;

// The account that sshd clients sign in as. It is looked up by the effective uid, the one this
// process acts with, and "root" stands in when the uid has no passwd entry.
std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// The destination port 9 only has to be named in the request: the tests look at the listening side
// and send no traffic through a TCP forward. A bind port of 0 leaves the choice of port to the
// server.
std::shared_ptr<const ForwardingRequest> tcpAt(int32_t port) {
    return ForwardingRequest::ForwardingRequestBuilder()
        .withBindAddress("127.0.0.1")
        .withBindPort(port)
        .withDestination("127.0.0.1", 9)
        .build();
}

// The bind path is where the server is asked to create its socket. The tests need nothing to
// listen at the destination path.
std::shared_ptr<const ForwardingRequest> unixAt(const std::filesystem::path& path) {
    return ForwardingRequest::ForwardingRequestBuilder()
        .withBindPath(path.string())
        .withDestinationPath("/run/nothing.sock")
        .build();
}

// ss's line for a TCP listener on the loopback port, with its process; empty when none.
std::string listener(int32_t port) {
    // -H drops the header line, so a port without a listener gives no output at all and callers
    // can test with empty(). -p adds the process, which callers search for the server's name. A
    // command without a result also comes back as the empty string.
    const auto out = testsupport::runCommand("ss -Hltnp 'sport = :" + std::to_string(port) + "' 2>/dev/null");
    return out ? *out : "";
}

// True when a listener takes the connection. A socket file left behind by a closed listener still
// exists but makes connect fail, so this tells a live forward from a stale file where stat could
// not.
bool unixSocketAccepts(const std::filesystem::path& path) {
    common::util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and the zeroed address supplies the final NUL. A
    // path must therefore fit in sun_path less one byte to be reached under its own name.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// What the server refused: the message and the reason of the SshException.
std::pair<std::string, int32_t> refusal(const std::function<void()>& call) {
    // Only SshException is turned into a pair. Another exception type passes through and fails the
    // test, and a call that succeeds gives "no failure" with 0, which matches none of the expected
    // texts.
    try {
        call();
    } catch (const SshException& error) {
        return {error.what(), error.getReason()};
    }
    return {"no failure", 0};
}

// TUNNELS gives the client an explicit forwarding policy, while NONE sets none and so leaves the
// client with its default, which the tests expect to forbid forwards.
enum class Policy { TUNNELS, NONE };

// One server for one test, and the client signed in to it: sshd with a key as
// the local user, dropbear with the test user's password.
class Peer {
public:
    // Failed prerequisites are kept in skip_ instead of thrown, because a constructor cannot skip
    // a test. A caller must look at skip() before connect(), which dereferences server_; that
    // pointer is still null after the first early return.
    Peer(Server server, const std::string& sshdConfig = "", std::vector<std::string> dropbearArguments = {}) {
        if (server == Server::DROPBEAR) {
            if (!testsupport::haveTestUser()) skip_ = "no user sshtest (scripts/install-deps test makes it)";
            else if (::geteuid() != 0) skip_ = "setting the test user's password needs root";
            if (!skip_.empty()) return;
        }
        key_ = user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519");
        std::filesystem::copy_file(key_.string() + ".pub", keys_.path() / "authorized_keys");
        // LogLevel DEBUG1 is needed by the test that searches the log for the forward request. A
        // test's own lines come last, each ending in a newline, such as "AllowTcpForwarding no\n".
        server_ = std::make_unique<testsupport::LiveServer>(
            server, "LogLevel DEBUG1\nAuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() + "\n" +
                        sshdConfig);
        // The arguments have to be in place before start(), since a daemon takes its command line
        // at launch. start() then returns an empty string on success or the reason to skip.
        server_->dropbear.setArguments(std::move(dropbearArguments));
        skip_ = server_->start();
        if (!skip_.empty()) return;
        // The scan needs the running server and its actual port. Its output is already in
        // known_hosts format, so it can be written to the file unchanged and gives the strict
        // policy below an entry for this server.
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(server_->port()) +
                                                 " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) {
            skip_ = "ssh-keyscan found no host key";
            return;
        }
        testsupport::writeFile(keys_.path() / "known_hosts", *out);
        settings_.set(client::KnownHosts::FILE_SETTING, (keys_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        server_type_ = server;
    }
    // The body runs before the members are destroyed, so the clients are closed while the server
    // is still up. A test may have closed its client already, so close() has to bear a second
    // call.
    ~Peer() {
        for (const auto& client : clients_) {
            client->getConnection()->setDisconnectWait(10s);
            client->close();
        }
    }

    const std::string& skip() const { return skip_; }
    std::string log() const { return server_ ? server_->log() : ""; }

    // With authenticate false the builder gets a user name but no credential, and the client that
    // comes back is expected to be unauthenticated. Call this only on a Peer whose skip() is
    // empty.
    std::shared_ptr<SshClient> connect(Policy policy = Policy::TUNNELS, bool authenticate = true) {
        auto builder =
            SshClient::SshClientBuilder::create().withTarget("127.0.0.1", server_->port()).withConnectTimeout(20s);
        if (policy == Policy::TUNNELS) {
            using P = ForwardingPolicy::ForwardingPermission;
            std::shared_ptr<common::policy::Policy> tunnels = ForwardingPolicy::ForwardingPolicyBuilder()
                                                                  .addPermissions(P::TCP, P::GATEWAY, P::UNIX_DOMAIN_SOCKET)
                                                                  .build();
            builder.withPolicies({tunnels});
        }
        if (server_type_ == Server::DROPBEAR) {
            // Made on the first dropbear connect and kept for the life of the Peer, so a second
            // client signs in with the same password.
            if (!password_) password_ = std::make_unique<testsupport::TestUserPassword>();
            builder.withUsername(testsupport::TEST_USER);
            if (authenticate) builder.withPassword(password_->get());
        } else {
            builder.withUsername(localUser());
            if (authenticate) builder.withPrivateKeyFile(key_);
        }
        auto client = builder.build();
        // Keeping a reference lets the destructor close the client even when a failed ASSERT
        // leaves the test early or the caller drops the returned pointer at once.
        clients_.push_back(client);
        return client;
    }

    // A directory for socket files that the signed-in user owns.
    const std::filesystem::path& socketDir() const { return keys_.path(); }

private:
    // Members are destroyed in reverse order, so this directory goes last, after the clients, the
    // server that reads authorized_keys from it and the setting that points to its known_hosts.
    // Keep it first.
    testsupport::ScratchDirectory keys_;
    testsupport::SettingsScope settings_;
    std::filesystem::path key_;
    std::unique_ptr<testsupport::LiveServer> server_;
    std::unique_ptr<testsupport::TestUserPassword> password_;
    Server server_type_ = Server::SSHD;
    std::vector<std::shared_ptr<SshClient>> clients_;
    std::string skip_;
};

// GTEST_SKIP returns from the enclosing function, so the macro belongs directly in a test body. It
// declares the Peer in the current scope, where it lives until that scope ends.
#define START_PEER(peer, ...)                               \
    Peer peer(__VA_ARGS__);                                 \
    if (!peer.skip().empty()) GTEST_SKIP() << peer.skip()

class RemoteForwardLive : public testing::TestWithParam<Server> {};

// dropbear refuses every "cancel-tcpip-forward" (its listeners go with the
// connection), so there the close fails with the server's refusal as cause.
TEST_P(RemoteForwardLive, TcpForwardIsHeldByTheServerUntilItsCancel) {
    START_PEER(peer, GetParam());
    const auto client = peer.connect();
    ASSERT_TRUE(client->isAuthenticated()) << peer.log();
    const bool sshd = GetParam() == Server::SSHD;
    const struct {
        const char* name;
        int32_t asked;
    } rows[] = {
        {"AnyPort", 0},
        {"FixedPort", testsupport::freePort()},
    };
    // Ports whose cancel was refused and which should stay open until the connection ends. With
    // sshd it stays empty, so the last loop has nothing to check.
    std::vector<int32_t> kept;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto handle = client->bindRemote(tcpAt(row.asked));
        ASSERT_TRUE(handle->boundPort());
        const int32_t port = *handle->boundPort();
        if (row.asked != 0) {
            EXPECT_EQ(port, row.asked);
        }
        EXPECT_GT(port, 0);
        EXPECT_EQ(handle->type(), ForwardingRequest::ForwardingType::REMOTE);
        EXPECT_EQ(handle->toString(), "{REMOTE} : [TCP] 127.0.0.1:" + std::to_string(row.asked) +
                                          " -> 127.0.0.1:9 = " + std::to_string(port));
        EXPECT_NE(listener(port).find(sshd ? "sshd" : "dropbear"), std::string::npos) << listener(port);
        if (sshd) {
            handle->close(true);
            // Polled, because the server may drop its listener slightly after the close returns.
            EXPECT_TRUE(testsupport::eventually([&] { return listener(port).empty(); })) << listener(port);
            continue;
        }
        try {
            handle->close(true);
            ADD_FAILURE() << "dropbear accepted a cancel";
        } catch (const common::util::IOException& error) {
            EXPECT_STREQ(error.what(), "Failed to close remote forward.");
            // The cause names the bound port, not the one asked for, so for the row with port 0
            // the text carries the port the server chose.
            EXPECT_EQ(common::util::messageOf(common::util::causeOf(error)),
                      "Cancel remote forwarding on interface 127.0.0.1:" + std::to_string(port) + " failed");
        }
        kept.push_back(port);
    }
    // A refused cancel must not cost the connection; the close that follows is what takes the
    // dropbear listeners away.
    EXPECT_TRUE(client->isAuthenticated());
    client->close();
    for (const int32_t port : kept)
        EXPECT_TRUE(testsupport::eventually([&] { return listener(port).empty(); })) << listener(port);
}

TEST_P(RemoteForwardLive, TheClientRefusesWithoutSendingAnything) {
    START_PEER(peer, GetParam());
    const auto unauthenticated = peer.connect(Policy::TUNNELS, false);
    ASSERT_FALSE(unauthenticated->isAuthenticated());
    for (const auto& request : {tcpAt(0), unixAt("/tmp/x.sock")}) {
        EXPECT_EQ(refusal([&] { unauthenticated->bindRemote(request); }).first, "Not connected.");
        EXPECT_EQ(refusal([&] { unauthenticated->bindLocal(request); }).first, "Not connected.");
    }

    const auto withoutPolicy = peer.connect(Policy::NONE);
    ASSERT_TRUE(withoutPolicy->isAuthenticated()) << peer.log();
    try {
        withoutPolicy->bindRemote(tcpAt(0));
        ADD_FAILURE() << "the default policy let a remote forward through";
    } catch (const common::permissions::UnauthorizedException& error) {
        EXPECT_STREQ(error.what(), "User not permitted to forward on [TCP] 127.0.0.1:0 -> 127.0.0.1:9");
    }
    EXPECT_THROW(withoutPolicy->bindLocal(tcpAt(0)), common::permissions::UnauthorizedException);
    // The searched text is from sshd's debug log, so dropbear is left out. Finding nothing proves
    // little alone, hence the permitted request afterwards, which shows that the log would have
    // held the line.
    if (GetParam() == Server::SSHD) {
        EXPECT_EQ(peer.log().find("rtype tcpip-forward"), std::string::npos) << peer.log();
        // The same request with the policy does reach it, which the log shows.
        peer.connect()->bindRemote(tcpAt(0))->close();
        EXPECT_NE(peer.log().find("rtype tcpip-forward"), std::string::npos) << peer.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RemoteForwardLive, testing::Values(Server::SSHD, Server::DROPBEAR),
                         [](const auto& info) { return info.param == Server::SSHD ? "Sshd" : "Dropbear"; });

TEST(RemoteForwardSshdLive, StreamLocalForwardCreatesTheSocketUntilItsCancel) {
    START_PEER(peer, Server::SSHD);
    const auto client = peer.connect();
    ASSERT_TRUE(client->isAuthenticated()) << peer.log();
    const auto path = peer.socketDir() / "rfwd.sock";
    const auto handle = client->bindRemote(unixAt(path));
    EXPECT_EQ(handle->boundPath(), path.string());
    // A socket forward reports its path and no port, the reverse of a TCP forward.
    EXPECT_EQ(handle->boundPort(), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << peer.log();
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(unixSocketAccepts(path));
    handle->close(true);
    // sshd leaves the file behind; nothing listens on it any more.
    EXPECT_TRUE(testsupport::eventually([&] { return !unixSocketAccepts(path); }));
    EXPECT_TRUE(client->isAuthenticated());
}

TEST(RemoteForwardSshdLive, RefusalsOfTheServerGiveTheirTexts) {
    const int32_t permitted = testsupport::freePort();
    // Two calls may return the same port, so the second is drawn again until it differs. With
    // 40001 permitted and 40002 asked for, PermitListen has something to refuse.
    int32_t other = testsupport::freePort();
    while (other == permitted) other = testsupport::freePort();
    const struct {
        const char* name;
        std::string config;
        bool unixSocket;
        int32_t port;
    } rows[] = {
        {"AllowTcpForwardingNo", "AllowTcpForwarding no\n", false, 0},
        {"AllowStreamLocalForwardingNo", "AllowStreamLocalForwarding no\n", true, 0},
        {"PermitListen", "PermitListen 127.0.0.1:" + std::to_string(permitted) + "\n", false, other},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own server because the configuration is passed in when the server is
        // made. A skip here ends the whole test, not just the row.
        Peer peer(Server::SSHD, row.config);
        if (!peer.skip().empty()) GTEST_SKIP() << peer.skip();
        const auto client = peer.connect();
        ASSERT_TRUE(client->isAuthenticated()) << peer.log();
        const auto path = peer.socketDir() / "refused.sock";
        const auto [message, reason] =
            refusal([&] { client->bindRemote(row.unixSocket ? unixAt(path) : tcpAt(row.port)); });
        EXPECT_EQ(message, row.unixSocket
                               ? "Remote domain socket forwarding on interface " + path.string() + " failed"
                               : "Remote forwarding on interface 127.0.0.1:" + std::to_string(row.port) + " failed");
        EXPECT_EQ(reason, SshException::FORWARDING_ERROR);
        // The refusal concerns one request only, so the session must still be signed in
        // afterwards.
        EXPECT_TRUE(client->isAuthenticated());
    }
}

TEST(RemoteForwardDropbearLive, StreamLocalAndDisabledForwardingAreRefused) {
    {
        // The inner block ends this Peer, with its client, server and password, before the second
        // one is set up, and frees the name for reuse.
        START_PEER(peer, Server::DROPBEAR);
        const auto client = peer.connect();
        ASSERT_TRUE(client->isAuthenticated()) << peer.log();
        const auto path = peer.socketDir() / "rfwd.sock";
        EXPECT_EQ(refusal([&] { client->bindRemote(unixAt(path)); }),
                  std::make_pair("Remote domain socket forwarding on interface " + path.string() + " failed",
                                 SshException::FORWARDING_ERROR));
    }
    // dropbear's -k turns remote port forwarding off, so even the plain TCP request that succeeds
    // elsewhere is refused. The empty string fills the sshd configuration parameter, which comes
    // before the arguments.
    START_PEER(peer, Server::DROPBEAR, "", {"-k"});
    const auto client = peer.connect();
    ASSERT_TRUE(client->isAuthenticated()) << peer.log();
    EXPECT_EQ(refusal([&] { client->bindRemote(tcpAt(0)); }),
              std::make_pair(std::string("Remote forwarding on interface 127.0.0.1:0 failed"),
                             SshException::FORWARDING_ERROR));
}

} // namespace
