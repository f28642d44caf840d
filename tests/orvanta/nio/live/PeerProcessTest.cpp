// The peer scripts' readiness probe: a connect that the kernel turned back on
// itself must not count as a listener, or a case starts before its peer. And
// the refused port of the failure cases: nobody else may listen on it.
#include "peers/PeerSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

using testsupport::PeerProcess;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

TEST(PeerProcessTest, AConnectionToItselfIsNoListenerAndOneToAListenerIs) {
    // Bound to a port and connected to that same address: TCP's simultaneous
    // open joins the socket to itself, as an unlucky probe would be.
    common::util::UniqueFd self(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = loopback(0);
    ASSERT_EQ(::bind(self.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a = loopback(portOf(self.get()));
    ASSERT_EQ(::connect(self.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(PeerProcess::connectedToItself(self.get()));

    common::util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto l = loopback(0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    common::util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    l = loopback(portOf(listener.get()));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
    EXPECT_FALSE(PeerProcess::connectedToItself(client.get()));
}

TEST(PeerProcessTest, AClosedPortRefusesAndNoOtherSocketCanListenOnItWhileItLives) {
    const testsupport::ClosedPort closed;
    common::util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = loopback(closed.port());
    ASSERT_NE(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);

    // As a peer would bind it, with SO_REUSEADDR.
    common::util::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ASSERT_EQ(::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    EXPECT_NE(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EADDRINUSE);
}

} // namespace
