// Forwarding requests from their builder: the protocol derived in its order,
// defaults and dropped values, the accessor texts, bindAll, bindName and the
// text form; handles' conflicts by the bound port, and the wrapping handle.
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using Builder = ForwardingRequest::ForwardingRequestBuilder;
using Protocol = ForwardingRequest::Protocol;
using Type = ForwardingRequest::ForwardingType;
using common::util::IllegalStateException;

// Turns a throwing accessor into a text a table row can compare. A call that returns normally
// gives "no failure", which matches none of the expected messages, and an exception of another
// type passes through and fails the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const IllegalStateException& error) {
        return error.what();
    }
    return "no failure";
}

// A listener handle as the listening factories give: a request and the port
// or path it got.
class StubHandle final : public ForwardingHandle {
public:
    StubHandle(std::shared_ptr<const ForwardingRequest> request, std::optional<int32_t> port,
               std::optional<std::string> path = std::nullopt, Type type = Type::LOCAL)
        : request_(std::move(request)), port_(port), path_(std::move(path)), type_(type) {}
    std::string toString() const override { return "stub"; }
    std::optional<std::string> boundPath() const override { return path_; }
    std::optional<int32_t> boundPort() const override { return port_; }
    // Counts before it throws, so a failed close is counted too; the wrapper test needs this to
    // read "action after 2 close".
    void close(bool) override {
        closes++;
        if (failClose) throw common::util::IOException("listener would not close");
    }
    // Hands out a reference to the member, valid only as long as the handle lives.
    const std::shared_ptr<const ForwardingRequest>& request() const override { return request_; }
    Type type() const override { return type_; }

    int closes = 0;
    bool failClose = false;

private:
    std::shared_ptr<const ForwardingRequest> request_;
    std::optional<int32_t> port_;
    std::optional<std::string> path_;
    Type type_;
};

// Each row is built once and checked through four views of the same request. An expected text
// reads as protocol, bind side, arrow, destination side, so a value the protocol has no use for
// shows up as missing there.
TEST(ForwardingRequestTest, BuildDerivesTheProtocolAndFillsItsValues) {
    const struct {
        const char* name;
        // Kept by value, since the rows are filled from temporary chains. The rows are const, so
        // build() must be callable on a const builder.
        Builder builder;
        Protocol protocol;
        // A missing path shows as "*". In the row with a bind path and the address "db", the path
        // decides for DOMAIN_SOCKETS and the address is dropped, hence "[UDS] /tmp/a.sock -> *".
        std::string text;
        // Differs from the text form when a socket request has no bind path: the text shows "*",
        // the name is "?".
        std::string bindName;
        bool bindAll;
    } rows[] = {
        {"DestinationPortOnly", Builder().withDestinationPort(5432), Protocol::TCP,
         "[TCP] 127.0.0.1:0 -> 127.0.0.1:5432", "127.0.0.1:0", false},
        {"BindPathWinsOverAddresses", Builder().withBindPath("/tmp/a.sock").withDestinationAddress("db"),
         Protocol::DOMAIN_SOCKETS, "[UDS] /tmp/a.sock -> *", "/tmp/a.sock", true},
        {"DestinationPathAlone", Builder().withDestinationPath("/run/app.sock").withBindPort(80),
         Protocol::DOMAIN_SOCKETS, "[UDS] * -> /run/app.sock", "?", true},
        {"TcpSetDropsThePath", Builder().withProtocol(Protocol::TCP).withBindPath("/tmp/a.sock"), Protocol::TCP,
         "[TCP] 127.0.0.1:0 -> 127.0.0.1:0", "127.0.0.1:0", false},
        {"AllIPv4", Builder().withBindAddress("0.0.0.0").withBindPort(8080).withDestination("db", 5432),
         Protocol::TCP, "[TCP] 0.0.0.0:8080 -> db:5432", "0.0.0.0:8080", true},
        {"AllIPv6", Builder().withBindAddress("::").withDestination("db", 1), Protocol::TCP, "[TCP] :::0 -> db:1",
         ":::0", true},
        {"LongZeroFormIsNotAll", Builder().withBindAddress("0:0:0:0:0:0:0:0"), Protocol::TCP,
         "[TCP] 0:0:0:0:0:0:0:0:0 -> 127.0.0.1:0", "0:0:0:0:0:0:0:0:0", false},
        {"UnixSetKeepsBothPaths",
         Builder().withProtocol(Protocol::DOMAIN_SOCKETS).withBindPath("/a").withDestinationPath("/b"),
         Protocol::DOMAIN_SOCKETS, "[UDS] /a -> /b", "/a", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto request = row.builder.build();
        EXPECT_EQ(request->protocol(), row.protocol);
        EXPECT_EQ(request->toString(), row.text);
        EXPECT_EQ(request->bindName(), row.bindName);
        EXPECT_EQ(request->bindAll(), row.bindAll);
    }
}

TEST(ForwardingRequestTest, AbsentValuesFailWithTheirTexts) {
    // With neither a protocol nor any value to derive one from, build() throws and does not fall
    // back to TCP.
    EXPECT_EQ(failure([] { Builder().build(); }), "No protocol set or derived.");
    // The bind path makes this a domain socket request, so "db" is discarded although it was set;
    // destinationAddress() must therefore fail below.
    const auto unix = Builder().withBindPath("/tmp/a.sock").withDestinationAddress("db").build();
    // The mirror case: an explicit TCP wins over the path, which is dropped, while address and
    // port are filled with defaults.
    const auto tcp = Builder().withProtocol(Protocol::TCP).withBindPath("/tmp/a.sock").build();
    const struct {
        const char* name;
        // The lambdas hold references to the two requests above, so those have to be declared
        // first and outlive the table.
        std::function<void()> call;
        const char* message;
    } rows[] = {
        {"BindAddress", [&] { unix->bindAddress(); }, "This forward has no address to bind."},
        {"BindPort", [&] { unix->bindPort(); }, "This forward has no port to bind."},
        {"BindPath", [&] { tcp->bindPath(); }, "This forward has no local path."},
        {"DestinationAddress", [&] { unix->destinationAddress(); }, "This forward has no local address."},
        {"DestinationPort", [&] { unix->destinationPort(); }, "This forward has no destination port."},
        {"DestinationPath", [&] { unix->destinationPath(); }, "This forward has no remote path."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failure(row.call), row.message);
    }
    // Filled defaults count as present values: the accessors return them and do not throw, and
    // port 0 is a value like another.
    EXPECT_EQ(tcp->bindAddress(), "127.0.0.1");
    EXPECT_EQ(tcp->bindPort(), 0);
    EXPECT_EQ(unix->bindPath(), "/tmp/a.sock");
}

TEST(ForwardingRequestTest, ShortcutsAndKeys) {
    const auto tcp = ForwardingRequest::ofTcpDestination("db", 5432);
    EXPECT_EQ(tcp->toString(), "[TCP] 127.0.0.1:0 -> db:5432");
    EXPECT_EQ(tcp->bindName(), "127.0.0.1:0");
    const auto unix = ForwardingRequest::ofDomainSocketDestination("/run/app.sock");
    EXPECT_EQ(unix->toString(), "[UDS] * -> /run/app.sock");
    EXPECT_EQ(unix->bindName(), "?");
    EXPECT_TRUE(unix->bindAll());
    // The getter reports a missing path as an empty result, where bindPath() would throw for the
    // same request.
    EXPECT_FALSE(unix->getBindPath());
    // Distinct per type, and no text another subsystem keys its properties with.
    EXPECT_NE(ForwardingRequest::key(Type::LOCAL), ForwardingRequest::key(Type::REMOTE));
    EXPECT_TRUE(ForwardingRequest::key(Type::REMOTE).ends_with(".REMOTE"));
    EXPECT_NE(ForwardingRequest::key(Type::LOCAL).find("ForwardingType"), std::string::npos);
}

// Handles differ from their requests in two cases, a port asked for as 0 and a socket path left
// open, and the table checks that the endpoint really bound decides there.
TEST(ForwardingHandleTest, ConflictsJudgedByTheBoundEndpoint) {
    const auto requestFor = [](const std::string& address, int32_t port) {
        return Builder().withBindAddress(address).withBindPort(port).withDestination("db", 1).build();
    };
    // Without a path the request leaves its bind side open, which stands for a temporary socket in
    // the rows below.
    const auto unixAt = [](std::optional<std::string> path) {
        Builder builder;
        // The result of the chain is ignored, so the with-methods have to change this builder
        // itself; the path can then be added conditionally before build().
        builder.withProtocol(Protocol::DOMAIN_SOCKETS).withDestinationPath("/run/app.sock");
        if (path) builder.withBindPath(*path);
        return builder.build();
    };
    // Asked for 0, given 8080.
    const StubHandle anyPort(requestFor("127.0.0.1", 0), 8080);
    // The wildcard is on the active side here, so the pair with the loopback address is tested in
    // both directions.
    const StubHandle allInterfaces(requestFor("0.0.0.0", 9090), 9090);
    const StubHandle socket(unixAt("/tmp/fwd.sock"), std::nullopt, "/tmp/fwd.sock");
    // The request names no path but the handle reports one, the socket counterpart of a port that
    // was asked for as 0.
    const StubHandle temporary(unixAt(std::nullopt), std::nullopt, "/tmp/private/vrex-forward1.sock");
    const struct {
        const char* name;
        // A reference, so the handles above must outlive the table.
        const StubHandle& active;
        std::shared_ptr<const ForwardingRequest> request;
        bool conflicts;
    } rows[] = {
        {"PortZeroNeverConflicts", anyPort, requestFor("127.0.0.1", 0), false},
        {"TheBoundPortConflicts", anyPort, requestFor("127.0.0.1", 8080), true},
        {"AllInterfacesAgainstLoopback", anyPort, requestFor("0.0.0.0", 8080), true},
        {"OtherAddressSamePort", anyPort, requestFor("192.0.2.1", 8080), false},
        {"LoopbackAgainstAllInterfaces", allInterfaces, requestFor("127.0.0.1", 9090), true},
        {"OtherPort", allInterfaces, requestFor("0.0.0.0", 9091), false},
        {"TcpAgainstUnix", socket, requestFor("127.0.0.1", 0), false},
        {"SamePath", socket, unixAt("/tmp/fwd.sock"), true},
        {"OtherPath", socket, unixAt("/tmp/other.sock"), false},
        {"NewTemporarySocket", socket, unixAt(std::nullopt), false},
        {"ActiveTemporarySocket", temporary, unixAt("/tmp/fwd.sock"), false},
        {"TwoTemporarySockets", temporary, unixAt(std::nullopt), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.active.conflicts(*row.request), row.conflicts);
    }
}

TEST(ForwardingHandleTest, WrapperDelegatesAndRunsItsActionAfterAFailedClose) {
    // A real delegate is closed twice through the wrapper, first normally and then with an
    // exception, and the recorded texts show the order of close and action.
    const auto delegate = std::make_shared<StubHandle>(ForwardingRequest::ofTcpDestination("db", 5432), 41234);
    std::vector<std::string> order;
    std::shared_ptr<ForwardingHandle> seen;
    // The action captures these locals by reference, so they have to stay alive for as long as the
    // wrapper may be closed.
    const auto wrapper = ForwardingHandle::wrap(delegate, [&](const std::shared_ptr<ForwardingHandle>& handle) {
        // Reading the delegate's counter inside the action proves the order: had the action run
        // first, the text would say 0.
        order.push_back("action after " + std::to_string(delegate->closes) + " close");
        seen = handle;
    });
    // The request part keeps the port asked for, 0, and the number after the equals sign is the
    // one bound, 41234.
    EXPECT_EQ(wrapper->toString(), "{LOCAL} : [TCP] 127.0.0.1:0 -> db:5432 = 41234");
    EXPECT_EQ(wrapper->boundPort(), 41234);
    EXPECT_EQ(wrapper->boundPath(), std::nullopt);
    // Compares the pointers, so the wrapper must pass on the delegate's own request and not an
    // equal copy.
    EXPECT_EQ(wrapper->request(), delegate->request());
    EXPECT_EQ(wrapper->type(), Type::LOCAL);

    wrapper->close();
    EXPECT_EQ(order, std::vector<std::string>{"action after 1 close"});
    // The action receives the wrapper, the object its caller holds, and not the delegate inside
    // it.
    EXPECT_EQ(seen, wrapper);

    delegate->failClose = true;
    // The exception still reaches the caller, yet the action has run by then, as the second entry
    // in the list shows.
    EXPECT_THROW(wrapper->close(true), common::util::IOException);
    EXPECT_EQ(order.size(), 2u);
    EXPECT_EQ(order.back(), "action after 2 close");

    // A null action is accepted when wrapping. This handle is not closed here.
    const auto unbound = ForwardingHandle::wrap(
        std::make_shared<StubHandle>(ForwardingRequest::ofDomainSocketDestination("/run/app.sock"), std::nullopt,
                                     "/tmp/a.sock", Type::REMOTE),
        nullptr);
    // With no bound port the text ends in 0; the bound path does not appear in it and has to be
    // read from boundPath().
    EXPECT_EQ(unbound->toString(), "{REMOTE} : [UDS] * -> /run/app.sock = 0");
    EXPECT_EQ(unbound->boundPath(), "/tmp/a.sock");
}

} // namespace
