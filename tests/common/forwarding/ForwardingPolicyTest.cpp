// The forwarding policy: the permission bits and what each grants for binds
// on loopback, wildcard, IPv6 and unresolvable addresses and on Unix sockets,
// the allow list of connects, and the sizes.
#include "common/forwarding/ForwardingPolicy.hpp"

#include "common/forwarding/ForwardingRequest.hpp"
#include "common/ssh/components/LogCapture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using common::forwarding::ForwardingPolicy;
using common::forwarding::ForwardingRequest;
using common::logger::LogLevel;
using Permission = ForwardingPolicy::ForwardingPermission;
using Role = ForwardingRequest::ForwardingRole;
using Type = ForwardingRequest::ForwardingType;

// The pointers are borrowed: callers pass the addresses of the permission constants, and null is
// not allowed for.
std::shared_ptr<ForwardingPolicy> policyWith(std::vector<const Permission*> permissions) {
    ForwardingPolicy::ForwardingPolicyBuilder builder;
    for (const auto* permission : permissions) builder.addPermissions({permission});
    return builder.build();
}

// The destination is the same for all binds made here, so differing results can come only from the
// address.
std::shared_ptr<const ForwardingRequest> tcpBind(const std::string& address) {
    return ForwardingRequest::ForwardingRequestBuilder().withBindAddress(address).withDestination("db", 5432).build();
}

std::shared_ptr<const ForwardingRequest> unixBind() {
    return ForwardingRequest::ForwardingRequestBuilder().withBindPath("/tmp/fwd.sock").withDestinationPath("/run/a").build();
}

class ForwardingPolicyTest : public testing::Test {
protected:
    // The context has to be set before a policy is asked and cleared afterwards, or later tests
    // would go on logging into this capture.
    void SetUp() override { common::logger::Log::setupCurrentContext(capture_); }
    void TearDown() override { common::logger::Log::clearCurrentContext(); }
    std::vector<std::string> errors() const { return capture_->lines(LogLevel::ERROR); }

    std::shared_ptr<testsupport::CapturingContext> capture_ = std::make_shared<testsupport::CapturingContext>();
};

// GATEWAY and UNIX_DOMAIN_SOCKET both include the TCP bit: 3 is 2 + 1 and 9 is 8 + 1. Combining
// all three ORs the bits, so 1, 3 and 9 give 11 and not 13.
TEST_F(ForwardingPolicyTest, MasksOfTheBuilders) {
    EXPECT_EQ(ForwardingPolicy().getPermissionMask(), 0);
    EXPECT_EQ(policyWith({&Permission::TCP})->getPermissionMask(), 1);
    EXPECT_EQ(policyWith({&Permission::GATEWAY})->getPermissionMask(), 3);
    EXPECT_EQ(policyWith({&Permission::UNIX_DOMAIN_SOCKET})->getPermissionMask(), 9);
    EXPECT_EQ(policyWith({&Permission::TCP, &Permission::GATEWAY, &Permission::UNIX_DOMAIN_SOCKET})->getPermissionMask(),
              11);
    ForwardingPolicy::ForwardingPolicyBuilder builder;
    // Naming the same permission twice in one call is refused, not ignored.
    EXPECT_THROW(builder.addPermissions(Permission::TCP, Permission::TCP), std::invalid_argument);
}

// TCP allows loopback binds only, and GATEWAY opens the other addresses. UNIX_DOMAIN_SOCKET
// carries the TCP bit, so it allows loopback as well as the socket path, while GATEWAY lacks bit 8
// and refuses the path. A host that cannot be resolved is refused in every column.
TEST_F(ForwardingPolicyTest, BindsByPermissionAndAddress) {
    const auto none = std::make_shared<ForwardingPolicy>();
    const auto tcp = policyWith({&Permission::TCP});
    const auto gateway = policyWith({&Permission::GATEWAY});
    const auto unix = policyWith({&Permission::UNIX_DOMAIN_SOCKET});
    // The top-level name "invalid" is reserved and is never meant to resolve.
    const std::string unresolvable = "no-such-host.invalid";
    // Columns: default, TCP only, GATEWAY only, UNIX_DOMAIN_SOCKET only.
    const struct {
        std::string address; // empty name: the Unix-socket bind
        // This flag decides which bind is built. The row with the empty address has it false and
        // goes through tcpBind, where it counts as a wildcard. In the socket row the address
        // serves only as a label, as unixBind has its own path.
        bool unixSocket;
        bool expected[4];
    } rows[] = {
        {"127.0.0.1", false, {false, true, true, true}},
        {"localhost", false, {false, true, true, true}},
        {"::1", false, {false, true, true, true}},
        {"0.0.0.0", false, {false, false, true, false}},
        {"::", false, {false, false, true, false}},
        {"", false, {false, false, true, false}},
        {"*", false, {false, false, true, false}},
        {"0:0:0:0:0:0:0:0", false, {false, false, true, false}},
        {"192.0.2.1", false, {false, false, true, false}},
        {unresolvable, false, {false, false, false, false}},
        {"/tmp/fwd.sock", true, {false, false, false, true}},
    };
    const std::shared_ptr<ForwardingPolicy> policies[] = {none, tcp, gateway, unix};
    const char* names[] = {"default", "TCP", "GATEWAY", "UNIX_DOMAIN_SOCKET"};
    for (const auto& row : rows) {
        for (int column = 0; column < 4; ++column) {
            SCOPED_TRACE(row.address + " with " + names[column]);
            const auto request = row.unixSocket ? unixBind() : tcpBind(row.address);
            // The direction must make no difference to a bind, so both types are held against the
            // same expected value.
            for (const Type type : {Type::LOCAL, Type::REMOTE})
                EXPECT_EQ(policies[column]->validate(nullptr, Role::BIND, type, *request), row.expected[column]);
        }
    }
}

TEST_F(ForwardingPolicyTest, AnUnknownHostIsLoggedAndRefused) {
    // TCP without GATEWAY has to find out whether the address is loopback, and that is where the
    // failed lookup gets logged.
    const auto tcp = policyWith({&Permission::TCP});
    EXPECT_FALSE(tcp->validate(nullptr, Role::BIND, Type::LOCAL, *tcpBind("no-such-host.invalid")));
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Failed to determine local forwarding originators interface no-such-host.invalid"});
    // The wildcards need no lookup, so no line.
    capture_->clear();
    // Refused like the unknown host above, but as a known wildcard that TCP alone does not cover.
    EXPECT_FALSE(tcp->validate(nullptr, Role::BIND, Type::REMOTE, *tcpBind("*")));
    EXPECT_TRUE(errors().empty());
}

TEST_F(ForwardingPolicyTest, ConnectsFollowTheAllowList) {
    const auto destination = [](const std::string& host, int32_t port) {
        return ForwardingRequest::ForwardingRequestBuilder().withDestination(host, port).build();
    };
    const auto socket = ForwardingRequest::ofDomainSocketDestination("/run/app.sock");
    // Without any permission the connect is refused, even though no allow list narrows the
    // destinations.
    EXPECT_FALSE(ForwardingPolicy().validate(nullptr, Role::CONNECT, Type::REMOTE, *destination("db", 5432)));

    // This permission includes TCP, so one policy can be asked about both host and socket
    // destinations.
    const auto policy = policyWith({&Permission::UNIX_DOMAIN_SOCKET});
    // Empty: every destination.
    EXPECT_TRUE(policy->validate(nullptr, Role::CONNECT, Type::REMOTE, *destination("anything", 1)));
    EXPECT_TRUE(policy->validate(nullptr, Role::CONNECT, Type::REMOTE, *socket));

    // The first grant changes the meaning of the list: while empty it lets everything through,
    // from now on only what it names.
    policy->grantForwarding("db:5432");
    // The star stands for any port of this host, so cache on 6379 passes.
    policy->grantForwarding("cache:*");
    policy->grantForwarding("/run/app.sock");
    const struct {
        const char* name;
        std::shared_ptr<const ForwardingRequest> request;
        bool allowed;
    } rows[] = {
        {"HostAndPort", destination("db", 5432), true},
        {"OtherPort", destination("db", 5433), false},
        {"AnyPort", destination("cache", 6379), true},
        {"CaseMatters", destination("DB", 5432), false},
        {"Path", socket, true},
        {"OtherPath", ForwardingRequest::ofDomainSocketDestination("/run/b.sock"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(policy->validate(nullptr, Role::CONNECT, Type::REMOTE, *row.request), row.allowed);
    }
    // Binds do not consult the list.
    EXPECT_TRUE(policy->validate(nullptr, Role::BIND, Type::LOCAL, *unixBind()));
    // Two other grants remain, so the list is not empty and db:5432 is now refused. An empty list,
    // as seen above, would let it through.
    policy->revokeForwarding("db:5432");
    EXPECT_FALSE(policy->validate(nullptr, Role::CONNECT, Type::REMOTE, *destination("db", 5432)));
}

TEST_F(ForwardingPolicyTest, SizesAndAValidatorOfItsOwn) {
    // Refuses whatever it is asked, so a request that still passes cannot have been decided by it.
    struct Refusing final : ForwardingPolicy::ForwardingValidator {
        bool validate(Type, const ForwardingRequest&, Role) override { return false; }
    };
    // The sizes do not depend on the permissions: the maximum window is ten times the minimum, 10
    // * 32768 = 327680.
    for (const auto& policy : {std::make_shared<ForwardingPolicy>(), policyWith({&Permission::TCP})}) {
        EXPECT_EQ(policy->getForwardingMaxWindowSize().longValue(), 327680);
        EXPECT_EQ(policy->getForwardingMinWindowSize().longValue(), 32768);
        EXPECT_EQ(policy->getForwardingMaxPacketSize(), 65536);
    }
    const auto own = ForwardingPolicy::ForwardingPolicyBuilder()
                         .addPermissions(Permission::UNIX_DOMAIN_SOCKET)
                         .withValidator(std::make_shared<Refusing>())
                         .build();
    // With bit 8 set, the standard validator allows this same bind, so the refusal comes from the
    // replacement.
    EXPECT_FALSE(own->validate(nullptr, Role::BIND, Type::LOCAL, *unixBind()));
    // The TCP bind is still allowed, which shows that the replacement is not asked about it.
    EXPECT_TRUE(own->validate(nullptr, Role::BIND, Type::LOCAL, *tcpBind("127.0.0.1")));
    // Grants cannot be added once the validator has been replaced; the call throws instead of
    // dropping the entry silently.
    EXPECT_THROW(own->grantForwarding("db:5432"), std::runtime_error);
}

} // namespace
