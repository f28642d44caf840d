// A connect whose call is cancelled: a server that accepts and never sends
// its identification holds the connect until the cancel, which ends it at once
// and leaves no connection behind.
#include "client/SshClient.hpp"

#include "common/util/CancelledWaitSupport.hpp"
#include "common/util/UniqueFd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using common::util::UniqueFd;

TEST(SshClientCancelTest, ACancelledConnectEndsAtOnceAndClosesItsSocket) {
    test_support::SilentListener server;
    EXPECT_TRUE(test_support::endsOnCancel([&] {
        client::SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", server.port)
            .withUsername("alice")
            .withConnectTimeout(20s)
            .withPassword("secret")
            .build();
    }));
    // The client's end is closed: the server side reads the end of the
    // stream (after the client's identification) soon after.
    UniqueFd accepted(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd entry{accepted.get(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        uint8_t buffer[512];
        const ssize_t n = ::recv(accepted.get(), buffer, sizeof buffer, 0);
        ended = n <= 0;
    }
    EXPECT_TRUE(ended) << "the connection stayed open after the cancel";
}

} // namespace
