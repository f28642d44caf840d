// Local tunnels against private sshd and dropbear instances on loopback:
// parallel echo streams, half-closes passed on in both directions, a client
// that stops reading, slow readers at both ends, refused opens, a bind that is
// in use, and the Unix-socket forms (direct-streamlocal, temporary sockets,
// named sockets removed with their tunnel and only when still the tunnel's own).
#include "client/SshClient.hpp"

#include "TunnelTestSupport.hpp"
#include "client/KnownHosts.hpp"
#include "client/SessionChannelNG.hpp"
#include "client/UserKeySupport.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingPolicy;
using common::forwarding::ForwardingRequest;
using testsupport::Server;
using namespace tunnel_test;

// Each option ends with a newline because TunnelPeer appends this text as it stands after its own
// AuthorizedKeysFile line. The tunnels bound here depend on the first two, for TCP and for
// direct-streamlocal opens; StreamLocalBindUnlink concerns sockets that the server itself binds.
constexpr const char* FORWARDING_CONFIG =
    "AllowTcpForwarding yes\nAllowStreamLocalForwarding yes\nStreamLocalBindUnlink yes\n";

// Looks up the effective user, not a login name from the environment, since that is the account
// whose key is offered to sshd. Returning a std::string copies the name out of getpwuid's static
// storage before another call can overwrite it. An id without a passwd entry falls back to root.
std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// The client side permits both kinds of forwarding for every TunnelPeer, so a test about a refused
// open has to get its refusal from the server's configuration.
std::shared_ptr<ForwardingPolicy> forwardingPolicy() {
    ForwardingPolicy::ForwardingPolicyBuilder builder;
    builder.addPermissions(ForwardingPolicy::ForwardingPermission::TCP,
                           ForwardingPolicy::ForwardingPermission::UNIX_DOMAIN_SOCKET);
    return builder.build();
}

// A bindPort of 0 leaves the port out of the request, and the caller then reads the port it got
// from the handle's boundPort(). Pass a number only to aim at a particular port, as the tests of
// binds in use do.
std::shared_ptr<const ForwardingRequest> tcpRequest(uint16_t destinationPort, int32_t bindPort = 0) {
    ForwardingRequest::ForwardingRequestBuilder builder;
    builder.withProtocol(ForwardingRequest::Protocol::TCP).withBindAddress("127.0.0.1").withDestination("127.0.0.1", destinationPort);
    if (bindPort != 0) builder.withBindPort(bindPort);
    return builder.build();
}

// Without a bindPath the listener gets a temporary socket of its own, whose path the handle's
// boundPath() tells. The destination is a path that the server opens, and only once a client
// connects, so a bind can name one that does not exist.
std::shared_ptr<const ForwardingRequest> unixRequest(std::optional<std::string> bindPath, const std::string& destination) {
    ForwardingRequest::ForwardingRequestBuilder builder;
    builder.withProtocol(ForwardingRequest::Protocol::DOMAIN_SOCKETS).withDestinationPath(destination);
    if (bindPath) builder.withBindPath(*bindPath);
    return builder.build();
}

// Adds user and system time over all threads of this process, so a spinning thread shows up
// whichever one it is. The server is a separate process and is not counted. For example, 1 s + 2 s
// and 300000 + 400000 microseconds give 3.7.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One live server and a client authenticated on it, with forwarding allowed.
class TunnelPeer {
public:
    // The steps build on each other: the key pair, a server that accepts it, a scan of the running
    // server's host key, the settings that point to that scan, then the client. A step that cannot
    // be met leaves its reason in problem and returns early with client still null, so callers
    // must look at problem before using client.
    TunnelPeer(Server server, const std::string& extraConfig) {
        if (server == Server::DROPBEAR) {
            if (!testsupport::haveTestUser()) problem = "no user sshtest (scripts/install-deps test makes it)";
            else if (::geteuid() != 0) problem = "setting the test user's password needs root";
            if (!problem.empty()) return;
        }
        key_ = user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519");
        // The public key becomes the only entry of a scratch authorized_keys file, which the
        // server's configuration names below, so the account's own key files play no part in the
        // login.
        std::filesystem::copy_file(key_.string() + ".pub", keys_.path() / "authorized_keys");
        server_ = std::make_unique<testsupport::LiveServer>(
            server, "AuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() + "\n" + extraConfig);
        // The port is read from the server only after a successful start, and ssh-keyscan below
        // needs it listening already.
        if (problem = server_->start(); !problem.empty()) return;
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(server_->port()) +
                                                 " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) {
            problem = "ssh-keyscan found no key";
            return;
        }
        testsupport::writeFile(keys_.path() / "known_hosts", *out);
        // Both settings go in before the client is built, so that its host key check reads the
        // file just scanned. With the strict policy, a host key missing from that file would fail
        // the connect instead of being added to it.
        settings_.set(client::KnownHosts::FILE_SETTING, (keys_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        auto builder = SshClient::SshClientBuilder::create()
                           .withTarget("127.0.0.1", server_->port())
                           .withConnectTimeout(20s)
                           .withPolicies({forwardingPolicy()});
        if (server == Server::DROPBEAR) {
            password_ = std::make_unique<testsupport::TestUserPassword>();
            builder.withUsername(testsupport::TEST_USER).withPassword(password_->get());
        } else {
            builder.withUsername(localUser()).withPrivateKeyFile(key_);
        }
        client = builder.build();
        if (!client->isAuthenticated()) problem = "not authenticated: " + server_->log();
    }
    // This body runs before any member is destroyed, so the client says goodbye while the server
    // still runs and its files still exist. After an early return of the constructor there is no
    // client to close.
    ~TunnelPeer() {
        if (client) {
            client->getConnection()->setDisconnectWait(10s);
            client->close();
        }
    }
    std::string log() const { return server_ ? server_->log() : ""; }
    const std::filesystem::path& scratch() const { return keys_.path(); }

    // Empty when the peer is ready for use; otherwise the reason, which the tests show when they
    // skip.
    std::string problem;
    std::shared_ptr<SshClient> client;

private:
    // Members are destroyed in reverse order, so server_ goes before settings_ and keys_: the
    // directory with authorized_keys and known_hosts has to outlast the server. Keep it first
    // among these.
    testsupport::ScratchDirectory keys_;
    testsupport::SettingsScope settings_;
    std::filesystem::path key_;
    std::unique_ptr<testsupport::LiveServer> server_;
    std::unique_ptr<testsupport::TestUserPassword> password_;
};

struct Row {
    // Also becomes the last part of the test's name through the lambda at the instantiation, so it
    // may hold only letters, digits and underscores.
    const char* name;
    Server server;
};

class LocalTunnelLive : public testing::TestWithParam<Row> {
protected:
    // Every test gets a server and a client of its own. A skip here leaves out the test body, but
    // TearDown still runs, with handles_ empty.
    void SetUp() override {
        peer_ = std::make_unique<TunnelPeer>(GetParam().server, FORWARDING_CONFIG);
        if (!peer_->problem.empty()) GTEST_SKIP() << peer_->problem;
    }
    // Handles are closed while the client is still there to serve them, and the peer goes last.
    // Exceptions are swallowed so that one failing close keeps neither the remaining handles nor
    // the peer from being released.
    void TearDown() override {
        for (auto& handle : handles_) {
            try {
                handle->close(true);
            } catch (...) {
            }
        }
        peer_.reset();
    }
    // Opens a tunnel on a free port and keeps its handle for TearDown, so the tunnel outlasts the
    // test body and the TargetServer objects local to it. Returns 0 when the handle has no bound
    // port, which callers can check for.
    uint16_t bind(uint16_t destinationPort) {
        auto handle = peer_->client->bindLocal(tcpRequest(destinationPort));
        handles_.push_back(handle);
        return static_cast<uint16_t>(handle->boundPort().value_or(0));
    }

    std::unique_ptr<TunnelPeer> peer_;
    std::vector<std::shared_ptr<ForwardingHandle>> handles_;
};

TEST_P(LocalTunnelLive, ParallelStreamsAreEchoedIntact) {
    TargetServer target(TargetServer::echo);
    const uint16_t port = bind(target.port());
    ASSERT_NE(port, 0);
    constexpr int STREAMS = 20;
    constexpr std::size_t SIZE = 2'000'000;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < STREAMS; ++i) {
        // The port and the index are captured by value, as the task runs on after this iteration
        // has ended.
        results.push_back(std::async(std::launch::async, [port, i] {
            Fd fd(connectTcp(port));
            if (fd.fd < 0) return false;
            // The index seeds the pattern, so bytes that strayed from one stream into another
            // would not compare equal.
            const auto sent = pattern(SIZE, static_cast<uint32_t>(i));
            // Writing needs its own thread: the target echoes while we still send, and if nobody
            // read the echo, the buffers both ways would fill and 2 MB would never get through.
            // The half-close after it lets the echo end, and with it the readAll below.
            std::thread writer([&] {
                writeAll(fd.fd, sent);
                ::shutdown(fd.fd, SHUT_WR);
            });
            const auto received = readAll(fd.fd);
            writer.join();
            return received == sent;
        }));
    }
    for (int i = 0; i < STREAMS; ++i) EXPECT_TRUE(results[i].get()) << "stream " << i << "\n" << peer_->log();
}

// Sixteen tunnels, each carrying its own bytes both ways at once: the queue
// our sends fill may stop our reading for a while, never for good.
TEST_P(LocalTunnelLive, SixteenTunnelsCarryDataBothWaysAtOnce) {
    constexpr int TUNNELS = 16;
    // 3 MiB each way per tunnel, 96 MiB in all over the one connection. Uploads use seeds 0 to 15
    // and downloads 100 to 115, so data from another tunnel or from the wrong direction fails the
    // comparison.
    constexpr std::size_t SIZE = 3 << 20;
    std::vector<std::unique_ptr<TargetServer>> targets;
    std::vector<std::promise<bool>> uploads(TUNNELS);
    std::vector<uint16_t> ports;
    for (int i = 0; i < TUNNELS; ++i) {
        targets.push_back(std::make_unique<TargetServer>([&uploads, i](int fd) {
            std::thread writer([fd, i] {
                writeAll(fd, pattern(SIZE, 100 + i));
                ::shutdown(fd, SHUT_WR);
            });
            const bool intact = readAll(fd) == pattern(SIZE, static_cast<uint32_t>(i));
            writer.join();
            // A promise can be set only once, so this handler works for a single connection per
            // target, which is all the test makes.
            uploads[i].set_value(intact);
        }));
        ports.push_back(bind(targets.back()->port()));
        ASSERT_NE(ports.back(), 0);
    }
    std::vector<std::future<bool>> downloads;
    for (int i = 0; i < TUNNELS; ++i) {
        downloads.push_back(std::async(std::launch::async, [port = ports[i], i] {
            Fd fd(connectTcp(port));
            if (fd.fd < 0) return false;
            std::thread writer([&] {
                writeAll(fd.fd, pattern(SIZE, static_cast<uint32_t>(i)));
                ::shutdown(fd.fd, SHUT_WR);
            });
            const bool intact = readAll(fd.fd) == pattern(SIZE, 100 + i);
            writer.join();
            return intact;
        }));
    }
    for (int i = 0; i < TUNNELS; ++i) {
        EXPECT_TRUE(downloads[i].get()) << "tunnel " << i << " towards the client\n" << peer_->log();
        auto upload = uploads[i].get_future();
        // The client's end can finish before the target has compared its upload. The wait is
        // bounded because a connection that never reached the target would leave the promise unset
        // for good.
        ASSERT_EQ(upload.wait_for(60s), std::future_status::ready) << "tunnel " << i;
        EXPECT_TRUE(upload.get()) << "tunnel " << i << " towards the target";
    }
}

TEST_P(LocalTunnelLive, HalfClosesPassThroughInBothDirections) {
    {
        SCOPED_TRACE("the client half-closes after its request and still gets the whole reply");
        const auto reply = pattern(1'000'000, 7);
        TargetServer target([&](int fd) {
            // Returns only at the end of the stream, so the reply starts after the half-close has
            // crossed the tunnel. A tunnel that turned the half-close into a full close would cut
            // the reply short.
            readAll(fd); // the request, up to its end
            writeAll(fd, reply);
        });
        const uint16_t port = bind(target.port());
        Fd fd(connectTcp(port));
        ASSERT_GE(fd.fd, 0);
        ASSERT_TRUE(writeAll(fd.fd, pattern(1000, 1)));
        ::shutdown(fd.fd, SHUT_WR);
        EXPECT_EQ(readAll(fd.fd), reply);
    }
    {
        SCOPED_TRACE("the target replies and half-closes while the client still uploads");
        const auto upload = pattern(2'000'000, 9);
        std::promise<std::vector<uint8_t>> received;
        TargetServer target([&](int fd) {
            writeAll(fd, pattern(100, 3));
            ::shutdown(fd, SHUT_WR);
            received.set_value(readAll(fd));
        });
        const uint16_t port = bind(target.port());
        Fd fd(connectTcp(port));
        ASSERT_GE(fd.fd, 0);
        // Returns only because the target's half-close comes through while our sending side is
        // still open. The upload starts after that, so it shows that the other direction survived
        // the first one's end.
        EXPECT_EQ(readAll(fd.fd), pattern(100, 3)); // the target's end arrives first
        ASSERT_TRUE(writeAll(fd.fd, upload));
        ::shutdown(fd.fd, SHUT_WR);
        auto future = received.get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(future.get(), upload);
    }
}

// A side that stops reading stalls the tunnel without keeping a thread busy: the
// other side's bytes wait in the buffers and the windows on the way, and the
// transfer ends intact once it reads again.
TEST_P(LocalTunnelLive, SideThatStopsReadingStallsTheTunnelWithoutSpinning) {
    // Has to stay well above what the socket buffers and channel windows on the way can hold
    // together; with less, the sender would finish and nothing would stall.
    constexpr std::size_t SIZE = 16'000'000;
    const auto data = pattern(SIZE, 11);
    const struct {
        const char* name;
        bool clientReads; // else the client uploads to a target that pauses
    } rows[] = {{"client stops reading", false}, {"target stops reading", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before target, and so destroyed after it, because the target's handler refers
        // to both the promise and the flag.
        std::promise<std::vector<uint8_t>> uploaded;
        std::atomic<bool> resume{false};
        TargetServer target([&](int fd) {
            // With clientReads false the target sends everything, and the client pauses after its
            // first 100'000 bytes. With true the client uploads, and the target pauses after
            // 100'000 bytes until resume is set.
            if (!row.clientReads) {
                writeAll(fd, data);
                return;
            }
            // The first part shows that data flows before the pause. The rest is appended to it
            // after the pause, so the comparison covers the whole transfer, the stalled stretch
            // included.
            auto received = readAll(fd, 100'000);
            while (!resume) std::this_thread::sleep_for(10ms);
            const auto rest = readAll(fd);
            received.insert(received.end(), rest.begin(), rest.end());
            uploaded.set_value(std::move(received));
        });
        const uint16_t port = bind(target.port());
        Fd fd(connectTcp(port));
        ASSERT_GE(fd.fd, 0);
        std::vector<uint8_t> received;
        std::thread uploader;
        if (row.clientReads) {
            // The upload blocks as soon as the buffers are full, so it runs beside the test
            // thread, which has to measure the stall and then end it.
            uploader = std::thread([&] {
                writeAll(fd.fd, data);
                ::shutdown(fd.fd, SHUT_WR);
            });
        } else {
            received = readAll(fd.fd, 100'000);
        }
        std::this_thread::sleep_for(1s); // every buffer on the way fills
        // The baseline is taken after the buffers have filled, so copying the first data does not
        // count. One thread spinning through the next 5 s would add about 5 CPU seconds; the limit
        // of 1.5 allows 0.3 of a core.
        const double before = cpuSeconds();
        std::this_thread::sleep_for(5s);
        const double used = cpuSeconds() - before;
        // Spinning costs about one CPU second per second; the margin is for a loaded machine.
        EXPECT_LT(used, 1.5) << "CPU seconds while stalled";
        if (row.clientReads) {
            resume = true;
            auto future = uploaded.get_future();
            ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
            uploader.join();
            EXPECT_TRUE(future.get() == data);
        } else {
            const auto rest = readAll(fd.fd);
            received.insert(received.end(), rest.begin(), rest.end());
            EXPECT_EQ(received.size(), SIZE);
            EXPECT_TRUE(received == data);
        }
    }
}

// Readers that take 4 KiB at a time out of a 16 KiB receive buffer, at both
// ends at once: the caches on the way run nearly full, many of their socket
// reads find nothing, and still every byte arrives in order, both ways.
TEST_P(LocalTunnelLive, SlowReadersAtBothEndsGetEveryByteBothWays) {
    constexpr std::size_t SIZE = 64u << 20;
    const auto up = pattern(SIZE, 21);
    const auto down = pattern(SIZE, 22);
    // Returns an empty string on success and otherwise what went wrong, so a failed expectation
    // prints the reason. An end of stream and a receive error both leave the loop, and the byte
    // count then decides.
    const auto slowRead = [](int fd, const std::vector<uint8_t>& expected) {
        std::size_t got = 0;
        uint8_t buffer[4096];
        while (true) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // The length test comes first, as it keeps memcmp inside expected. With 10 bytes
            // expected, 8 already taken and 4 more arriving, 12 > 10 gives "wrong bytes at 8". The
            // offset is the start of the chunk, not the first differing byte.
            if (got + static_cast<std::size_t>(n) > expected.size() ||
                std::memcmp(buffer, expected.data() + got, static_cast<std::size_t>(n)) != 0)
                return "wrong bytes at " + std::to_string(got);
            got += static_cast<std::size_t>(n);
        }
        return got == expected.size() ? std::string() : "ended after " + std::to_string(got) + " bytes";
    };
    // Set before the handshake, as a buffer shrunk later leaves loopback TCP
    // waiting on its window probes rather than on our tunnel.
    const auto smallReceiveBuffer = [](int fd) {
        // Setting SO_RCVBUF explicitly also keeps Linux from growing the buffer by itself during
        // the transfer, which would undo the slow reader.
        const int small = 16384;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    };
    // The port stays 0, so the system picks one, and getsockname writes it back here. The same
    // structure later serves for the client's connect, with only the port replaced by the
    // tunnel's.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.fd, 0);
    smallReceiveBuffer(listener.fd); // the accepted socket takes it on
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Stays -1 until the target has accepted, which tells the time-out path below whether there is
    // a socket to shut down.
    std::atomic<int> targetFd{-1};
    auto uploaded = std::async(std::launch::async, [&] {
        Fd target(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (target.fd < 0) return std::string("no connection reached the target");
        targetFd = target.fd;
        std::thread writer([&] {
            writeAll(target.fd, down);
            ::shutdown(target.fd, SHUT_WR);
        });
        auto result = slowRead(target.fd, up);
        writer.join();
        return result;
    });
    const uint16_t port = bind(ntohs(address.sin_port));
    ASSERT_NE(port, 0);
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.fd, 0);
    smallReceiveBuffer(client.fd);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::thread writer([&] {
        writeAll(client.fd, up);
        ::shutdown(client.fd, SHUT_WR);
    });
    auto downloaded = std::async(std::launch::async, [&] { return slowRead(client.fd, down); });
    // Generous for a loaded machine: a wedged tunnel never ends at all.
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    const bool ended = downloaded.wait_until(deadline) == std::future_status::ready &&
                       uploaded.wait_until(deadline) == std::future_status::ready;
    if (!ended) {
        // Frees every thread of the test, whichever way the tunnel stalled.
        ::shutdown(client.fd, SHUT_RDWR);
        ::shutdown(listener.fd, SHUT_RDWR);
        if (const int fd = targetFd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined after the shutdowns, since on a stalled tunnel the write would otherwise block for
    // good, and before the assertion, since returning with a joinable thread would end the whole
    // process.
    writer.join();
    ASSERT_TRUE(ended) << "the tunnel stalled\n" << peer_->log();
    EXPECT_EQ(downloaded.get(), "") << "towards the client";
    EXPECT_EQ(uploaded.get(), "") << "towards the target";
}

TEST_P(LocalTunnelLive, SecondTunnelOnTheSameBindFails) {
    TargetServer target(TargetServer::echo);
    const uint16_t port = bind(target.port());
    try {
        // This port belongs to a tunnel of the same client, which gives the short message below. A
        // port that a foreign listener holds gives a "Failed to start listening socket" message
        // with the system's reason instead.
        peer_->client->bindLocal(tcpRequest(target.port(), port));
        FAIL() << "a second bind succeeded";
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(std::string(e.what()), "127.0.0.1:" + std::to_string(port) + " already in use");
    }
}

TEST_P(LocalTunnelLive, ClosingTheHandleStopsTheListenerAndItsTunnels) {
    TargetServer target(TargetServer::echo);
    // Bound directly instead of through bind(), because the test itself has to close the handle.
    auto handle = peer_->client->bindLocal(tcpRequest(target.port()));
    const auto port = static_cast<uint16_t>(*handle->boundPort());
    std::vector<std::unique_ptr<Fd>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<Fd>(connectTcp(port)));
        ASSERT_TRUE(writeAll(open.back()->fd, pattern(10, i)));
        // A connect alone succeeds as soon as the local listener takes it. Only the echo shows
        // that the channel reached the target, so the close below meets three live tunnels.
        EXPECT_EQ(readAll(open.back()->fd, 10), pattern(10, i)); // the tunnel is up
    }
    // Accepted sockets keep their connection alive, as the context says.
    const auto shown = testsupport::runCommand("ss -tnoH state established '( sport = :" + std::to_string(port) + " )'");
    // The filter matches on the local port, so it picks the accepted ends and not the test's own
    // sockets, which have that port as their remote one. The -o option makes ss print each
    // socket's timer, where keepalive appears.
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find("keepalive"), std::string::npos) << *shown;
    handle->close(true);
    for (const auto& fd : open) EXPECT_TRUE(closedWithin(fd->fd, 10000));
    EXPECT_LT(connectTcp(port), 0);
}

TEST_P(LocalTunnelLive, UnixSocketTunnelFollowsTheServer) {
    const auto dir = peer_->scratch();
    const std::string targetPath = (dir / "echo.sock").string();
    TargetServer target(targetPath, TargetServer::echo);
    std::shared_ptr<ForwardingHandle> handle;
    const std::string bindPath = (dir / "local.sock").string();
    // The bind succeeds with both servers, since it only makes the local listener. What the server
    // supports shows once a client connects.
    handle = peer_->client->bindLocal(unixRequest(bindPath, targetPath));
    handles_.push_back(handle);
    EXPECT_EQ(handle->boundPath(), bindPath);
    Fd fd(connectUnix(bindPath));
    ASSERT_GE(fd.fd, 0);
    const auto sent = pattern(300'000, 5);
    if (GetParam().server == Server::DROPBEAR) {
        // dropbear refuses direct-streamlocal: the accepted socket is closed, TCP still works.
        EXPECT_TRUE(closedWithin(fd.fd, 10000));
        TargetServer tcp(TargetServer::echo);
        Fd t(connectTcp(bind(tcp.port())));
        ASSERT_TRUE(writeAll(t.fd, sent));
        ::shutdown(t.fd, SHUT_WR);
        EXPECT_EQ(readAll(t.fd), sent);
        return;
    }
    std::thread writer([&] {
        writeAll(fd.fd, sent);
        ::shutdown(fd.fd, SHUT_WR);
    });
    EXPECT_EQ(readAll(fd.fd), sent) << peer_->log();
    writer.join();
}

// Every TEST_P above runs once per row, for example as
// Peers/LocalTunnelLive.ParallelStreamsAreEchoedIntact/dropbear.
INSTANTIATE_TEST_SUITE_P(Peers, LocalTunnelLive,
                         testing::Values(Row{"sshd", Server::SSHD}, Row{"dropbear", Server::DROPBEAR}),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// Unix-socket listeners on this side; the server is only asked once a client connects.
class UnixListenerLive : public testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<TunnelPeer>(Server::SSHD, FORWARDING_CONFIG);
        if (!peer_->problem.empty()) GTEST_SKIP() << peer_->problem;
    }
    // Destroyed with the fixture, after the handles and targets local to the test body.
    std::unique_ptr<TunnelPeer> peer_;
};

TEST_F(UnixListenerLive, TemporarySocketLivesInAPrivateDirectoryUntilTheClose) {
    const std::string targetPath = (peer_->scratch() / "echo.sock").string();
    TargetServer target(targetPath, TargetServer::echo);
    auto handle = peer_->client->bindLocal(unixRequest(std::nullopt, targetPath));
    ASSERT_TRUE(handle->boundPath());
    // Copied out of the handle now, as the path is looked up again after the close.
    const std::filesystem::path socket(*handle->boundPath());
    EXPECT_EQ(socket.filename(), "vrex-forward.sock");
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the directory's name open.
    EXPECT_EQ(socket.parent_path().filename().string().rfind("vrex-forward-", 0), 0u) << socket;
    struct stat st{};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits. Mode 0700 on the directory and 0600 on the socket leave
    // both to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        Fd fd(connectUnix(socket.string()));
        ASSERT_TRUE(writeAll(fd.fd, pattern(1000, 2)));
        ::shutdown(fd.fd, SHUT_WR);
        EXPECT_EQ(readAll(fd.fd), pattern(1000, 2));
    }
    handle->close(true);
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

// A path's file identity (device, inode) and whether it is a socket; nothing when absent.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool socket;
    bool operator==(const FileIdentity&) const = default;
};

// Uses lstat so that a symbolic link at the path is described itself instead of what it points to.
// Any failure counts as absent, and two absent results compare equal.
std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, S_ISSOCK(st.st_mode)};
}

// Returns "bound" when nothing was thrown, so an unexpected success shows up as a plain text
// mismatch. Exceptions of other types pass through and fail the test.
std::string bindFailure(const std::function<void()>& bind) {
    try {
        bind();
    } catch (const common::ssh::SshException& e) {
        return e.what();
    }
    return "bound";
}

TEST_F(UnixListenerLive, NamedSocketGoesOnCloseAndThePathBindsAgain) {
    const std::string targetPath = (peer_->scratch() / "echo.sock").string();
    TargetServer target(targetPath, TargetServer::echo);
    const std::string path = (peer_->scratch() / "named.sock").string();
    // The second round binds the same path again, which works only if the first close really
    // removed the socket.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto handle = peer_->client->bindLocal(unixRequest(path, targetPath));
        const auto bound = identityOf(path);
        ASSERT_TRUE(bound && bound->socket);
        {
            Fd fd(connectUnix(path));
            ASSERT_TRUE(writeAll(fd.fd, pattern(1000, round)));
            ::shutdown(fd.fd, SHUT_WR);
            EXPECT_EQ(readAll(fd.fd), pattern(1000, round)) << peer_->log();
        }
        handle->close(true);
        EXPECT_FALSE(identityOf(path)) << "left behind after the close";
        handle->close(true); // a second close finds nothing to remove
    }
}

// Whatever was at the path before the bind is not the tunnel's: the bind fails
// with the system's reason and the file stays as it was. A port that another
// listener holds fails the same way.
TEST_F(UnixListenerLive, BindOverSomethingElsesFailsWithTheReasonAndLeavesIt) {
    const std::string path = (peer_->scratch() / "taken.sock").string();
    // Binding a Unix socket fails with EADDRINUSE for any existing file, not just for a socket, so
    // the regular file, the foreign socket and the busy port share this ending. Taking the text
    // from strerror keeps the expectation in the system's own wording.
    const std::string inUse = std::string(": ") + std::strerror(EADDRINUSE);
    {
        SCOPED_TRACE("RegularFile");
        testsupport::writeFile(path, "not a socket");
        const auto before = identityOf(path);
        EXPECT_EQ(bindFailure([&] { peer_->client->bindLocal(unixRequest(path, "/nonexistent.sock")); }),
                  "Failed to start listening socket on " + path + inUse);
        EXPECT_EQ(identityOf(path), before);
        // Frees the path, as the next block has its own listener bind there.
        std::filesystem::remove(path);
    }
    {
        SCOPED_TRACE("OtherListenersSocket");
        TargetServer other(path, TargetServer::echo);
        const auto before = identityOf(path);
        ASSERT_TRUE(before && before->socket);
        EXPECT_EQ(bindFailure([&] { peer_->client->bindLocal(unixRequest(path, "/nonexistent.sock")); }),
                  "Failed to start listening socket on " + path + inUse);
        EXPECT_EQ(identityOf(path), before);
        Fd fd(connectUnix(path)); // still the other listener's
        ASSERT_TRUE(writeAll(fd.fd, pattern(10, 7)));
        EXPECT_EQ(readAll(fd.fd, 10), pattern(10, 7));
    }
    {
        SCOPED_TRACE("TcpPortInUse");
        TargetServer other(TargetServer::echo);
        EXPECT_EQ(bindFailure([&] { peer_->client->bindLocal(tcpRequest(other.port(), other.port())); }),
                  "Failed to start listening socket on 127.0.0.1:" + std::to_string(other.port()) + inUse);
    }
}

TEST_F(UnixListenerLive, AFileThatReplacedTheSocketStaysAtTheClose) {
    const std::string path = (peer_->scratch() / "replaced.sock").string();
    const struct {
        const char* name;
        bool socket;
    } rows[] = {{"BySocket", true}, {"ByRegularFile", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto handle = peer_->client->bindLocal(unixRequest(path, "/nonexistent.sock"));
        ASSERT_TRUE(identityOf(path));
        // The listener stays open and still holds the unlinked socket's inode, so the replacement
        // made below cannot be given the same number and its identity differs from the tunnel's.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        std::unique_ptr<TargetServer> other;
        if (row.socket) other = std::make_unique<TargetServer>(path, TargetServer::echo);
        else testsupport::writeFile(path, "someone else's");
        const auto replacement = identityOf(path);
        ASSERT_TRUE(replacement);
        handle->close(true);
        EXPECT_EQ(identityOf(path), replacement);
        // The other listener goes first, then whatever is left at the path, so that the next row
        // can bind there again.
        other.reset();
        std::filesystem::remove(path);
    }
}

// The end of the connection closes the tunnel and removes its socket, whether
// this side closes the connection or the server's side goes away.
TEST(UnixListenerConnectionEndLive, TheSocketGoesWithTheConnection) {
    const struct {
        const char* name;
        bool serverGoes;
    } rows[] = {{"ClientCloses", false}, {"ServerGoes", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row ends its connection, so each needs a server and a client of its own.
        TunnelPeer peer(Server::SSHD, FORWARDING_CONFIG);
        if (!peer.problem.empty()) GTEST_SKIP() << peer.problem;
        const std::string path = (peer.scratch() / "ends.sock").string();
        auto handle = peer.client->bindLocal(unixRequest(path, "/nonexistent.sock"));
        ASSERT_TRUE(identityOf(path));
        if (row.serverGoes) {
            // The per-connection sshd process is the command's parent.
            const auto channel = peer.client->openSessionChannel(20000);
            // SIGKILL cannot be caught, so that process sends no DISCONNECT, and the client has to
            // notice the loss from the connection itself.
            channel->executeCommand("kill -9 $PPID");
        } else {
            peer.client->getConnection()->setDisconnectWait(10s);
            peer.client->close();
        }
        // Nothing here closes the handle; the socket has to go as a result of the connection's
        // end. In the row where the server goes, that happens in the background, hence the
        // polling.
        EXPECT_TRUE(testsupport::eventually([&] { return !identityOf(path); }, 20s)) << peer.log();
        EXPECT_TRUE(testsupport::eventually([&] { return !peer.client->isConnectionOpen(); }, 20s));
    }
}

// Servers that refuse the opens: each accepted socket is closed, and the listener goes on.
TEST(LocalTunnelRefusedLive, RefusedOpenClosesTheSocketAndTheListenerGoesOn) {
    const struct {
        const char* name;
        // The second row allows forwarding in general but only to port 1, so the open towards the
        // target's port is refused for its destination.
        const char* config;
    } rows[] = {{"AllowTcpForwardingNo", "AllowTcpForwarding no\n"}, {"PermitOpenElsewhere", "PermitOpen 127.0.0.1:1\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TunnelPeer peer(Server::SSHD, row.config);
        if (!peer.problem.empty()) GTEST_SKIP() << peer.problem;
        TargetServer target(TargetServer::echo);
        auto handle = peer.client->bindLocal(tcpRequest(target.port()));
        const auto port = static_cast<uint16_t>(*handle->boundPort());
        // The connect succeeds even though the server refuses, because the local listener accepts
        // before the open is answered. The second attempt shows that the first refusal did not
        // stop the listener.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Fd fd(connectTcp(port));
            ASSERT_GE(fd.fd, 0);
            EXPECT_TRUE(closedWithin(fd.fd, 10000)) << "attempt " << attempt;
        }
        // The server refused before connecting anywhere, so the target never saw a connection.
        EXPECT_EQ(target.accepted(), 0);
        handle->close(true);
    }
}

} // namespace
