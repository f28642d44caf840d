/*
 * Checks name resolution against names and addresses that need no outside network: localhost,
 * loopback literals and a name under the reserved "invalid" domain. Successful lookups go through
 * one shared helper that checks every returned address and its port. Failures are checked by
 * exception type and by message, which must carry the system resolver's own reason. The IPv6 cases
 * first probe the machine and are skipped where it has no IPv6 loopback.
 */
#include "common/net/Resolver.hpp"

#include "common/net/UnknownHostException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/UniqueFd.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::net {
namespace {

using common::util::IllegalArgumentException;
using common::util::IOException;

// Some containers have no ::1.
bool haveIpv6Loopback() {
    common::util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The port is left at zero, so the kernel picks a free one and the bind can't collide with
    // another service. It fails when ::1 is not assigned to this machine.
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Accepts every 127.x.x.x address, since a hosts file may map localhost to something other than
// 127.0.0.1.
bool isLoopback(const SocketAddress& a) {
    const std::string host = a.getHostString();
    return host == "::1" || host.rfind("127.", 0) == 0;
}

// What the resolver says of a name that does not exist, in its own words.
bool isUnknownNameReason(const std::string& reason) {
    // Systems differ in which of these codes they return for a missing name, so a match with the
    // text of one of them is enough.
    for (const int code : {EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY})
        if (reason == ::gai_strerror(code)) return true;
    return false;
}

struct ResolveCase {
    const char* name;
    const char* host;
    const char* onlyAddress; // null: any number of loopback addresses
    int family;
};

void expectLoopbackAddresses(const ResolveCase& c) {
    SCOPED_TRACE(c.name);
    const std::vector<SocketAddress> found = resolve(c.host, 2222);
    // A fatal assertion returns from this helper only, so the calling loop still goes on to its
    // next case.
    ASSERT_FALSE(found.empty());
    for (const auto& a : found) {
        EXPECT_TRUE(isLoopback(a)) << a.toString();
        EXPECT_EQ(a.getPort(), 2222);
    }
    if (c.onlyAddress) {
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].getHostString(), c.onlyAddress);
        EXPECT_EQ(found[0].family(), c.family);
    }
}

TEST(ResolverTest, ResolvesANameAndAnIpv4Literal) {
    const ResolveCase cases[] = {
        {"name", "localhost", nullptr, AF_UNSPEC},
        {"IPv4 literal", "127.0.0.1", "127.0.0.1", AF_INET},
    };
    for (const auto& c : cases) expectLoopbackAddresses(c);
}

// Both spellings must give the host string "::1", so the brackets are not part of the address.
TEST(ResolverTest, ResolvesIpv6LiteralsWithOrWithoutBrackets) {
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    const ResolveCase cases[] = {
        {"bracketed", "[::1]", "::1", AF_INET6},
        {"bare", "::1", "::1", AF_INET6},
    };
    for (const auto& c : cases) expectLoopbackAddresses(c);
}

TEST(ResolverTest, UnknownNamesRaiseUnknownHostWithTheResolversReason) {
    const struct {
        const char* name;
        const char* host;
        int family;
        bool numericOnly;
    } cases[] = {
        {"no such name", "nosuchhost.invalid", AF_UNSPEC, false},
        {"a name where only numbers are taken", "localhost", AF_UNSPEC, true},
        {"no address of the family asked for", "::1", AF_INET, false},
    };
    // Three different causes must end in the same exception type: a missing name, a name given
    // while only numeric hosts are allowed, and an IPv6 literal asked for as IPv4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResolveOptions options;
        options.family = c.family;
        options.numericOnly = c.numericOnly;
        try {
            resolve(c.host, 22, options);
            ADD_FAILURE() << "resolved";
        } catch (const UnknownHostException& e) {
            const std::string message = e.what();
            const std::string prefix = std::string(c.host) + ": ";
            // This check is fatal because the substr below relies on the message being at least as
            // long as the prefix.
            ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
            EXPECT_TRUE(isUnknownNameReason(message.substr(prefix.size()))) << message;
        }
    }
}

TEST(ResolverTest, TheCallerMayWordTheFailureAroundTheReason) {
    ResolveOptions options;
    // The returned text becomes the whole message, so the usual "host: " prefix does not appear in
    // front of it.
    options.failureText = [](const std::string& reason) { return "Cannot reach the target (" + reason + ")"; };
    try {
        resolve("nosuchhost.invalid", 22, options);
        ADD_FAILURE() << "resolved";
    } catch (const UnknownHostException& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Cannot reach the target (", 0), 0u) << message;
        EXPECT_EQ(message.back(), ')');
        EXPECT_GT(message.size(), std::string("Cannot reach the target ()").size()) << "the reason is kept";
    }
}

TEST(ResolverTest, RefusesAPortOutOfRange) {
    // These are the nearest values outside the valid range 0 to 65535; both ends of the range are
    // accepted below.
    for (const int port : {-1, 65536}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(resolve("127.0.0.1", port), IllegalArgumentException);
    }
    EXPECT_EQ(resolve("127.0.0.1", 0).front().getPort(), 0);
    EXPECT_EQ(resolve("127.0.0.1", 65535).front().getPort(), 65535);
}

} // namespace
} // namespace common::net
