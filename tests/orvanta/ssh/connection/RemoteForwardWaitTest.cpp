// Waits for the server's answer to a remote forward: one unanswered request
// holds none of the connection's other binds and closes, and a cancelled call
// stops waiting at once and leaves nothing attached, even when the answer
// comes later, and nothing bound on the server.
#include "orvanta/ssh/ForwardingManager.hpp"

#include "client/DefaultRemoteForwardRequestHandler.hpp"
#include "client/UnixDomainSocketRemoteForwardRequestHandler.hpp"
#include "common/util/CancelledWaitSupport.hpp"
#include "orvanta/ssh/RemoteForwardRequestHandler.hpp"
#include "orvanta/ssh/connection/ConnectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace connection_test {
namespace {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using Type = ForwardingRequest::ForwardingType;
using Handle = std::shared_ptr<ForwardingHandle>;
using namespace std::chrono_literals;

// The bind port picks the behaviour in the tests with GatedRemoteHandler: port 1 is the request
// that stays unanswered, other ports are accepted at once.
std::shared_ptr<const ForwardingRequest> tcpAt(const std::string& address, int32_t port) {
    return ForwardingRequest::ForwardingRequestBuilder().withBindAddress(address).withBindPort(port).withDestination(
        "db", 5432).build();
}

// The least a handle can be. Its bound port is the requested one, so a test can tell the binds
// apart by port, and its close does nothing, so entries that disappear after a close were removed
// by the manager.
class RemoteHandle final : public ForwardingHandle {
public:
    explicit RemoteHandle(std::shared_ptr<const ForwardingRequest> request) : request_(std::move(request)) {}
    std::string toString() const override { return "remote"; }
    std::optional<std::string> boundPath() const override { return std::nullopt; }
    std::optional<int32_t> boundPort() const override { return request_->bindPort(); }
    void close(bool) override {}
    const std::shared_ptr<const ForwardingRequest>& request() const override { return request_; }
    Type type() const override { return Type::REMOTE; }

private:
    std::shared_ptr<const ForwardingRequest> request_;
};

// Accepts every request at once, except those for port 1, whose answer it
// awaits until released (10 s at most), as a silent server keeps it waiting.
class GatedRemoteHandler final : public orvanta::ssh::RemoteForwardRequestHandler {
public:
    // Takes every request, so the manager has no reason to look for another handler.
    bool isHandled(const ForwardingRequest&, const orvanta::ssh::ConnectionProtocol&) const override { return true; }
    Handle startRemoteForward(const std::shared_ptr<const ForwardingRequest>& request,
                              const std::shared_ptr<orvanta::ssh::ConnectionProtocol>&,
                              const Accepted& accepted) override {
        if (request->bindPort() == 1) {
            // The wait gives the mutex up while it sleeps, so awaitWaiting() and release() can
            // take it in the meantime.
            std::unique_lock lock(mutex_);
            waiting_ = true;
            changed_.notify_all();
            // The predicate makes an early release() count too: when released_ is already true the
            // wait returns at once. After 10 s the bind goes on as if accepted, so a failed test
            // ends instead of hanging.
            changed_.wait_for(lock, 10s, [&] { return released_; });
        }
        auto handle = std::make_shared<RemoteHandle>(request);
        // The callback may be empty. When there is one it gets the handle before the caller does.
        if (accepted) accepted(handle);
        return handle;
    }
    // True once a bind for port 1 is inside the handler, false after 5 s without one. The flag is
    // not reset, so asking late still gives true.
    bool awaitWaiting() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_; });
    }
    void release() {
        {
            // The flag changes under the mutex, so a waiter cannot check it, miss the change and
            // then sleep through the notification.
            std::scoped_lock lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    // Serves both directions, the test waiting for the bind and the bind waiting for the release,
    // which is why each side wakes everyone and checks its own flag.
    std::condition_variable changed_;
    bool waiting_ = false;
    bool released_ = false;
};

class RemoteForwardWaitTest : public ConnectionFixture {
protected:
    // A type can leave two properties on the connection, one under its key and one under the key
    // with "-listener" added. Either of them counts as something left behind.
    bool hasEntries(Type type) const {
        const std::string key = ForwardingRequest::key(type);
        return connection->getProperty(key).has_value() || connection->getProperty(key + "-listener").has_value();
    }

    std::shared_ptr<orvanta::ssh::ForwardingManager> forwarding = std::make_shared<orvanta::ssh::ForwardingManager>();
};

TEST_F(RemoteForwardWaitTest, AnUnansweredBindHoldsNoOtherBindOrCloseOfTheConnection) {
    const auto handler = std::make_shared<GatedRemoteHandler>();
    forwarding->addRemoteForwardRequestHandler(handler);
    // Attached before the silent bind starts, so that there is a forward to close while that bind
    // is waiting.
    const Handle existing = forwarding->bindRemote(tcpAt("127.0.0.1", 2), protocol);

    auto silent = std::async(std::launch::async, [&] { return forwarding->bindRemote(tcpAt("127.0.0.1", 1), protocol); });
    // Without this wait the calls below could run before the silent bind has reached the handler,
    // and would pass without showing anything.
    ASSERT_TRUE(handler->awaitWaiting());

    const struct {
        const char* name;
        std::function<void()> call;
    } rows[] = {
        {"AnotherBind",
         [&] {
             const Handle other = forwarding->bindRemote(tcpAt("127.0.0.1", 3), protocol);
             EXPECT_EQ(other->boundPort(), 3);
             other->close();
         }},
        {"ACloseOfAnAttachedForward", [&] { existing->close(); }},
    };
    // The futures outlive the loop on purpose. One from std::async waits in its destructor for its
    // call, so dropping a blocked one inside the loop would stop the test before release().
    std::vector<std::future<void>> calls;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        calls.push_back(std::async(std::launch::async, row.call));
        // The 2 s are well below the handler's own 10 s, so a call held by the silent bind is seen
        // as held and not as finished late.
        EXPECT_EQ(calls.back().wait_for(2s), std::future_status::ready) << "held by the unanswered bind";
    }
    handler->release(); // whatever happened, nothing stays blocked
    // get() rethrows what a call raised, so an exception in either row fails the test too.
    for (auto& call : calls) call.get();
    const Handle late = silent.get();
    // Only the bind that was released last is left: existing and the one on port 3 were closed
    // while it waited.
    EXPECT_EQ(forwarding->attached(Type::REMOTE, *protocol), std::vector<Handle>{late});
    late->close();
    EXPECT_FALSE(hasEntries(Type::REMOTE));
}

// The server's answer that comes after the cancel finds the request decided:
// the caller was told it failed, so no forward may appear for it, and the
// client asks the server to drop what it bound (the port it allocated for
// port 0), wanting no reply. The connection takes the next bind as usual.
TEST_F(RemoteForwardWaitTest, ACancelledBindEndsAtOnceAndALateAcceptanceIsCancelled) {
    forwarding->addRemoteForwardRequestHandler(std::make_shared<client::DefaultRemoteForwardRequestHandler>());
    forwarding->addRemoteForwardRequestHandler(
        std::make_shared<client::UnixDomainSocketRemoteForwardRequestHandler>());
    const auto unixAt = [](const std::string& path) {
        return ForwardingRequest::ForwardingRequestBuilder()
            .withProtocol(ForwardingRequest::Protocol::DOMAIN_SOCKETS)
            .withBindPath(path)
            .withDestinationPath("/run/db.sock")
            .build();
    };
    // The expected cancel has a want-reply byte of 0. Its port follows the reply when that has
    // one, so 0 asked and 39007 replied cancels 39007. A bare 81 leaves the asked port, so 2022
    // cancels 2022. The unix row names only the path.
    const struct {
        const char* name;
        std::shared_ptr<const ForwardingRequest> request;
        std::vector<uint8_t> lateReply;
        std::vector<uint8_t> cancel;
    } rows[] = {
        {"PortZeroCancelsTheAllocatedPort", tcpAt("127.0.0.1", 0), Payload(81).u32(39007),
         Payload(80).str("cancel-tcpip-forward").byte(0).str("127.0.0.1").u32(39007)},
        {"FixedPortCancelsThatPort", tcpAt("127.0.0.1", 2022), {81},
         Payload(80).str("cancel-tcpip-forward").byte(0).str("127.0.0.1").u32(2022)},
        {"UnixSocketCancelsThePath", unixAt("/tmp/late.sock"), {81},
         Payload(80).str("cancel-streamlocal-forward@openssh.com").byte(0).str("/tmp/late.sock")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = transport->posted().size();
        // The bind has to be over before the reply goes in below, which is what makes that reply a
        // late one.
        EXPECT_TRUE(test_support::endsOnCancel([&] { forwarding->bindRemote(row.request, protocol); }));
        EXPECT_EQ(transport->posted().size(), before + 1) << "the request was sent";
        EXPECT_FALSE(hasEntries(Type::REMOTE));

        EXPECT_TRUE(protocol->processMessage(row.lateReply));
        EXPECT_FALSE(hasEntries(Type::REMOTE)) << "the late answer attached a forward";
        // Checked without waiting: the cancel must have been posted by the time processMessage
        // returns. The count is one for the bind and one for the cancel, and the next line reads
        // the message at before + 1.
        ASSERT_EQ(transport->posted().size(), before + 2) << "no cancel for the late acceptance";
        EXPECT_EQ(transport->writeMessage(before + 1), row.cancel);
        // Its reply was not asked for: a success now has no request to answer.
        EXPECT_TRUE(protocol->processMessage({81}));
        // The surplus success is taken without an error and sets off no further message.
        EXPECT_EQ(transport->posted().size(), before + 2);
    }

    // Replies to global requests carry no id and are matched by order. A cancelled request or an
    // unanswered cancel still in the queue would take the reply meant for this bind, and 39008
    // would not reach it.
    const std::size_t before = transport->posted().size();
    Handle next;
    std::thread binder = logging([&] {
        // Caught here because an exception leaving the thread would end the whole test program.
        try {
            next = forwarding->bindRemote(tcpAt("127.0.0.1", 0), protocol);
        } catch (...) {
            ADD_FAILURE() << common::util::messageOf(std::current_exception()).value_or("");
        }
    });
    EXPECT_TRUE(eventually([&] { return transport->posted().size() > before; }));
    EXPECT_TRUE(protocol->processMessage(Payload(81).u32(39008)));
    binder.join();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->boundPort(), 39008);
    EXPECT_EQ(forwarding->attached(Type::REMOTE, *protocol), std::vector<Handle>{next});
    const std::size_t cancel = transport->posted().size();
    // An ordinary close waits for the server's answer, so it needs a thread while the test sends
    // the reply.
    std::thread closer = logging([&] { next->close(); });
    ASSERT_TRUE(eventually([&] { return transport->posted().size() > cancel; }));
    // The want-reply byte is 1 here, unlike the 0 in the cancels of late acceptances: this time a
    // caller is waiting to hear the result.
    EXPECT_EQ(transport->writeMessage(cancel),
              std::vector<uint8_t>(Payload(80).str("cancel-tcpip-forward").byte(1).str("127.0.0.1").u32(39008)));
    EXPECT_TRUE(protocol->processMessage({81}));
    closer.join();
    EXPECT_FALSE(hasEntries(Type::REMOTE));
}

// A refusal that comes after the cancel undoes nothing: nothing was bound.
TEST_F(RemoteForwardWaitTest, ALateRefusalOfACancelledBindSendsNothing) {
    forwarding->addRemoteForwardRequestHandler(std::make_shared<client::DefaultRemoteForwardRequestHandler>());
    EXPECT_TRUE(test_support::endsOnCancel([&] { forwarding->bindRemote(tcpAt("127.0.0.1", 0), protocol); }));
    // The fixture is new for each test, so the one message posted is the bind's own request.
    ASSERT_EQ(transport->posted().size(), 1u);
    EXPECT_TRUE(protocol->processMessage({82}));
    // Still one, so no cancel followed the refusal.
    EXPECT_EQ(transport->posted().size(), 1u);
    EXPECT_FALSE(hasEntries(Type::REMOTE));
}

} // namespace
} // namespace connection_test
