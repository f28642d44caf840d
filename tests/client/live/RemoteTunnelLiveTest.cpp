// Remote tunnels carrying traffic against private sshd and dropbear instances
// on loopback: the server opens "forwarded-tcpip" (or, with sshd,
// "forwarded-streamlocal@openssh.com") for each connection that reaches its
// listener, and the client connects it to a local target.
#include "client/SshClient.hpp"

#include "TunnelTestSupport.hpp"
#include "client/KnownHosts.hpp"
#include "client/SessionChannelNG.hpp"
#include "client/UserKeySupport.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/SettingsScope.hpp"
#include "common/util/UniqueFd.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using common::events::EventCodes;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingPolicy;
using common::forwarding::ForwardingRequest;
using testsupport::Server;
using namespace tunnel_test;

// The same text goes to either server. The level matters to the disconnect test, which looks for a
// cancel request in the log: its absence says something only while the log is detailed enough to
// show one.
constexpr const char* FORWARDING_CONFIG =
    "LogLevel DEBUG1\nAllowTcpForwarding yes\nAllowStreamLocalForwarding yes\nStreamLocalBindUnlink yes\n";

// Key sign-in to sshd uses the account that runs the tests, taken from the effective user id. An
// id without a passwd entry falls back to "root".
std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// With port 0 the server chooses the port to listen on, and the number is then read from the
// handle's boundPort(). The destination is a loopback port on the client's side.
std::shared_ptr<const ForwardingRequest> remoteTcp(const std::string& bind, uint16_t destination, int32_t port = 0) {
    return ForwardingRequest::ForwardingRequestBuilder()
        .withBindAddress(bind)
        .withBindPort(port)
        .withDestination("127.0.0.1", destination)
        .build();
}

// The result of connect is ignored on purpose: on a non-blocking socket it normally reports "in
// progress", and the caller only wants the attempt to take a place in the listen queue. A blocking
// connect would hang here once that queue is full. The attempt lasts only as long as the returned
// descriptor.
common::util::UniqueFd connectTcpNonBlocking(uint16_t port) {
    common::util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Gives the line ss prints for a listening socket on the port, without a heading, so an empty
// string means no listener. A command that fails also gives an empty string, which is why the
// disconnect test first checks that the same ports are listed.
std::string tcpListener(int32_t port) {
    const auto out = testsupport::runCommand("ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null");
    return out ? *out : "";
}

// Counts the local forwards' stop events of the connection.
class StopCounter final : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() == EventCodes::EVENT_FORWARDING_LOCAL_STOPPED) stopped++;
    }
    // Atomic, because the test polls it from its own thread whatever thread delivers the events.
    std::atomic<int> stopped{0};
};

// One server and a client signed in to it with a policy that allows tunnels.
class RemotePeer {
public:
    // Nothing is thrown for a missing prerequisite: the reason goes into problem and the
    // constructor returns early, so a caller must look at problem before it touches client. The
    // steps depend on each other: the key files come before the server that reads them, the
    // running server before the key scan, and the host-key settings before build(), which
    // connects.
    explicit RemotePeer(Server server) {
        if (server == Server::DROPBEAR) {
            if (!testsupport::haveTestUser()) problem = "no user sshtest (scripts/install-deps test makes it)";
            else if (::geteuid() != 0) problem = "setting the test user's password needs root";
            if (!problem.empty()) return;
        }
        key_ = user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519");
        std::filesystem::copy_file(key_.string() + ".pub", keys_.path() / "authorized_keys");
        server_ = std::make_unique<testsupport::LiveServer>(
            server, "AuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() + "\n" + FORWARDING_CONFIG);
        // The assignment is to the member, not to a new local, so the reason stays readable after
        // the constructor returns.
        if (problem = server_->start(); !problem.empty()) return;
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(server_->port()) +
                                                 " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) {
            problem = "ssh-keyscan found no key";
            return;
        }
        // ssh-keyscan prints lines in the known_hosts format, so its output serves as the file
        // without any change.
        testsupport::writeFile(keys_.path() / "known_hosts", *out);
        settings_.set(client::KnownHosts::FILE_SETTING, (keys_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        using P = ForwardingPolicy::ForwardingPermission;
        // TCP covers the tunnels between ports, UNIX_DOMAIN_SOCKET the one between socket paths.
        std::shared_ptr<common::policy::Policy> policy =
            ForwardingPolicy::ForwardingPolicyBuilder().addPermissions(P::TCP, P::UNIX_DOMAIN_SOCKET).build();
        auto builder = SshClient::SshClientBuilder::create()
                           .withTarget("127.0.0.1", server_->port())
                           .withConnectTimeout(20s)
                           .withPolicies({policy});
        // Dropbear is tested with the password of the dedicated test user, sshd with the key
        // generated above for the current user.
        if (server == Server::DROPBEAR) {
            password_ = std::make_unique<testsupport::TestUserPassword>();
            builder.withUsername(testsupport::TEST_USER).withPassword(password_->get());
        } else {
            builder.withUsername(localUser()).withPrivateKeyFile(key_);
        }
        client = builder.build();
        // build() can return a client that is connected but not signed in. In that case client is
        // set together with problem, and the destructor still closes it.
        if (!client->isAuthenticated()) problem = "not authenticated: " + server_->log();
    }
    // The close is explicit because members are destroyed in reverse order: server_ would go
    // before client, and the client would lose its server instead of ending the connection itself.
    // After an early return there is no client to close.
    ~RemotePeer() {
        if (client) {
            client->getConnection()->setDisconnectWait(10s);
            client->close();
        }
    }
    std::string log() const { return server_ ? server_->log() : ""; }
    // The key directory doubles as the place for a test's sockets and input files.
    const std::filesystem::path& scratch() const { return keys_.path(); }

    // Empty when the peer is ready to use, otherwise the text a test gives as its reason to skip.
    std::string problem;
    std::shared_ptr<SshClient> client;

private:
    // Declared before server_, so the directory with the key files is destroyed after the server
    // that was pointed at it.
    testsupport::ScratchDirectory keys_;
    testsupport::SettingsScope settings_;
    std::filesystem::path key_;
    std::unique_ptr<testsupport::LiveServer> server_;
    std::unique_ptr<testsupport::TestUserPassword> password_;
};

class RemoteTunnelLive : public testing::TestWithParam<Server> {
protected:
    // A skip here keeps the test body from running, but TearDown still runs. It then finds no
    // handles and a peer_ that may have no client.
    void SetUp() override {
        peer_ = std::make_unique<RemotePeer>(GetParam());
        if (!peer_->problem.empty()) GTEST_SKIP() << peer_->problem;
    }
    // The tunnels are closed while the connection is still up, then the peer goes. Catching inside
    // the loop lets the remaining handles have their turn after one throws. Locals of the test
    // body, such as its TargetServer, are already gone by now.
    void TearDown() override {
        for (auto& handle : handles_) {
            try {
                handle->close(true);
            } catch (...) { // dropbear refuses cancels; its listeners go with the connection
            }
        }
        peer_.reset();
    }
    // Opens a tunnel and keeps its handle for TearDown. A handle that knows no bound port gives 0,
    // which no caller could connect to.
    uint16_t bindRemote(const std::string& bind, uint16_t destination, int32_t port = 0) {
        auto handle = peer_->client->bindRemote(remoteTcp(bind, destination, port));
        handles_.push_back(handle);
        return static_cast<uint16_t>(handle->boundPort().value_or(0));
    }
    bool sshd() const { return GetParam() == Server::SSHD; }

    std::unique_ptr<RemotePeer> peer_;
    std::vector<std::shared_ptr<ForwardingHandle>> handles_;
};

// The server names the address as it was requested, so a forward bound to
// "localhost" matches as well as one bound to a number.
TEST_P(RemoteTunnelLive, ParallelStreamsReachTheLocalTargetIntact) {
    TargetServer target(TargetServer::echo);
    // The first tunnel stays open during the second round, since handles are closed only in
    // TearDown.
    for (const char* bind : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(bind);
        const uint16_t port = bindRemote(bind, target.port());
        ASSERT_NE(port, 0) << "port 0 gives the bound port from the reply";
        constexpr int STREAMS = 20;
        constexpr std::size_t SIZE = 2'000'000;
        std::vector<std::future<bool>> results;
        for (int i = 0; i < STREAMS; ++i) {
            // The async policy gives every stream its own thread, so the twenty really overlap.
            // The stream's index seeds its pattern, so bytes delivered to the wrong stream show up
            // as a difference and not only as a wrong length.
            results.push_back(std::async(std::launch::async, [bind, port, i] {
                Fd fd(connectTcp(bind, port));
                if (fd.fd < 0) return false;
                const auto sent = pattern(SIZE, static_cast<uint32_t>(i));
                // Writing needs its own thread because the target echoes while it reads. If one
                // thread sent all 2,000,000 bytes before reading any, the buffers could fill in
                // both directions and neither side would move. The shutdown after the last byte is
                // the end of input that lets the echo finish.
                std::thread writer([&] {
                    writeAll(fd.fd, sent);
                    ::shutdown(fd.fd, SHUT_WR);
                });
                const auto received = readAll(fd.fd);
                // The writer uses fd and sent by reference, so it has to end before they leave
                // scope.
                writer.join();
                return received == sent;
            }));
        }
        for (int i = 0; i < STREAMS; ++i) EXPECT_TRUE(results[i].get()) << "stream " << i << "\n" << peer_->log();
    }
}

TEST_P(RemoteTunnelLive, ClientThatHalfClosesReceivesTheWholeReply) {
    const auto reply = pattern(1'000'000, 7);
    // The target answers only after it has read to the end of its input. The reply therefore
    // starts when the client's direction is already closed, and a tunnel that took the half-close
    // for a full close would cut it off.
    TargetServer target([&](int fd) {
        readAll(fd);
        writeAll(fd, reply);
    });
    const uint16_t port = bindRemote("127.0.0.1", target.port());
    Fd fd(connectTcp(port));
    ASSERT_GE(fd.fd, 0);
    ASSERT_TRUE(writeAll(fd.fd, pattern(1000, 1)));
    ::shutdown(fd.fd, SHUT_WR);
    EXPECT_EQ(readAll(fd.fd), reply);
}

// Every open is refused with reason 2 and gives its id back: after 150 of
// them (more than the 100 ids) a session still opens.
TEST_P(RemoteTunnelLive, DeadDestinationRefusesEachOpenAndLeaksNoId) {
    const testsupport::ClosedPort closed;
    const uint16_t dead = closed.port();
    const uint16_t port = bindRemote("127.0.0.1", dead);
    for (int i = 0; i < 150; ++i) {
        Fd fd(connectTcp(port));
        // This connect succeeds although the destination is dead, because the server's own
        // listener accepts it. The refusal shows only afterwards, as the end of that connection.
        ASSERT_GE(fd.fd, 0) << i;
        ASSERT_TRUE(closedWithin(fd.fd, 10000)) << "open " << i << " was not refused\n" << peer_->log();
    }
    const auto session = peer_->client->openSessionChannel(20000);
    ASSERT_TRUE(session);
    session->close();
    // The text searched for is sshd's wording, so the check is left out for dropbear.
    if (sshd()) {
        EXPECT_NE(peer_->log().find("open failed: connect failed"), std::string::npos) << peer_->log();
    }
}

// A target whose listen queue is full keeps the connect in progress: the
// open is answered once the target accepts.
TEST_P(RemoteTunnelLive, ConnectInProgressIsAnsweredOnceTheTargetAccepts) {
    uint16_t targetPort = 0;
    common::util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
        // On Linux a backlog of 0 still holds one completed connection, so the three fillers below
        // are more than the queue takes. Binding to port 0 let the kernel choose the port, which
        // is read back next.
        ASSERT_EQ(::listen(listener.get(), 0), 0);
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        targetPort = ntohs(a.sin_port);
    }
    std::vector<common::util::UniqueFd> fillers;
    for (int i = 0; i < 3; ++i) fillers.push_back(connectTcpNonBlocking(targetPort));
    // Gives the fillers' handshakes time to occupy the queue before the tunnel makes its own
    // connect.
    std::this_thread::sleep_for(50ms);

    const uint16_t port = bindRemote("127.0.0.1", targetPort);
    Fd fd(connectTcp(port));
    ASSERT_GE(fd.fd, 0);
    // These bytes are sent before the tunnel has reached its target and must come out of it later,
    // unchanged.
    ASSERT_TRUE(writeAll(fd.fd, pattern(10, 3)));
    EXPECT_FALSE(closedWithin(fd.fd, 500)) << "the open failed while the connect was in progress";
    // Make room: the fillers go first (their queued connections read as ended
    // at once), then the tunnel's connection is taken and echoed.
    fillers.clear();
    std::thread acceptor([&] {
        // Fillers may still sit in front of the tunnel's connection. A closed one polls as
        // readable but yields 0 bytes instead of 10, and the loop takes the next. Three fillers
        // and the tunnel make four at most, so eight rounds are enough.
        for (int i = 0; i < 8; ++i) {
            Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted.fd < 0) return;
            std::vector<uint8_t> bytes(10);
            pollfd p{accepted.fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) continue;
            if (::recv(accepted.fd, bytes.data(), bytes.size(), MSG_WAITALL) == 10) {
                writeAll(accepted.fd, bytes);
                return;
            }
        }
    });
    ::shutdown(fd.fd, SHUT_WR);
    // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the process.
    EXPECT_EQ(readAll(fd.fd), pattern(10, 3)) << peer_->log();
    ::shutdown(listener.get(), SHUT_RDWR);
    // The shutdown of the listener makes a pending accept4 fail, so the join returns even if the
    // tunnel's connection never arrived.
    acceptor.join();
}

INSTANTIATE_TEST_SUITE_P(Servers, RemoteTunnelLive, testing::Values(Server::SSHD, Server::DROPBEAR),
                         [](const auto& info) { return info.param == Server::SSHD ? "sshd" : "dropbear"; });

TEST(RemoteTunnelUnixLive, UnixSocketForwardCarriesDataToALocalUnixTarget) {
    RemotePeer peer(Server::SSHD);
    if (!peer.problem.empty()) GTEST_SKIP() << peer.problem;
    const auto targetPath = (peer.scratch() / "target.sock").string();
    TargetServer target(targetPath, TargetServer::echo);
    const auto bindPath = (peer.scratch() / "remote.sock").string();
    const auto handle = peer.client->bindRemote(ForwardingRequest::ForwardingRequestBuilder()
                                                    .withBindPath(bindPath)
                                                    .withDestinationPath(targetPath)
                                                    .build());
    // nc fails if the socket file is not there yet, so the test waits for it.
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(bindPath); }));
    const auto sent = pattern(500'000, 5);
    const auto input = peer.scratch() / "input.bin";
    testsupport::writeFile(input, std::string(sent.begin(), sent.end()));
    // The -N option shuts the sending side down when the input file ends. Without it the echo
    // target would see no end of input and nc would keep waiting.
    const auto out = testsupport::runCommand("nc -U -N " + bindPath + " < " + input.string());
    ASSERT_TRUE(out) << peer.log();
    EXPECT_EQ(*out, std::string(sent.begin(), sent.end())) << peer.log();
    handle->close(true);
}

// The end of the connection closes every forward: the local listeners go,
// each with its stop event, and the remote forward only detaches, sending no
// cancel over the dead connection.
TEST(RemoteTunnelDisconnectLive, DisconnectClosesEveryForwardWithoutCancelling) {
    RemotePeer peer(Server::SSHD);
    if (!peer.problem.empty()) GTEST_SKIP() << peer.problem;
    TargetServer target(TargetServer::echo);
    auto stops = std::make_shared<StopCounter>();
    // Registered before the forwards exist, so no stop event can be missed.
    peer.client->getConnection()->addEventListener(stops);
    const auto local1 = peer.client->bindLocal(ForwardingRequest::ForwardingRequestBuilder()
                                                   .withBindAddress("127.0.0.1").withBindPort(0)
                                                   .withDestination("127.0.0.1", target.port()).build());
    const auto local2 = peer.client->bindLocal(ForwardingRequest::ForwardingRequestBuilder()
                                                   .withBindAddress("127.0.0.1").withBindPort(0)
                                                   .withDestination("127.0.0.1", target.port()).build());
    const auto remote = peer.client->bindRemote(remoteTcp("127.0.0.1", target.port()));
    const std::vector<int32_t> ports{*local1->boundPort(), *local2->boundPort(), *remote->boundPort()};
    // Shows that all three listeners exist, without which their absence after the close would
    // prove nothing.
    for (const auto port : ports) ASSERT_FALSE(tcpListener(port).empty()) << port;

    // The clock covers the close and the waits for listeners and events. Together they must stay
    // under the 10 seconds set as the disconnect wait, so a close that used up that wait would
    // fail the test.
    const auto start = std::chrono::steady_clock::now();
    peer.client->getConnection()->setDisconnectWait(10s);
    peer.client->close();
    for (const auto port : ports)
        EXPECT_TRUE(testsupport::eventually([&] { return tcpListener(port).empty(); })) << tcpListener(port);
    // Exactly two: the counter takes only local stop events, so the remote forward does not add to
    // it.
    EXPECT_TRUE(testsupport::eventually([&] { return stops->stopped.load() == 2; })) << stops->stopped.load();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(peer.log().find("cancel-tcpip-forward"), std::string::npos) << peer.log();
    // The handles' own close after the end is harmless.
    for (const auto& handle : {local1, local2, remote}) EXPECT_NO_THROW(handle->close(true));
}

} // namespace
