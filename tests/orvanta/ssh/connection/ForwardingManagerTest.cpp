// The forwarding manager's bookkeeping with stub factories and handlers: the
// connection's property entries and listener, the start and stop events, the
// factories newest first past their failures, the conflict scan, the remote
// handlers, a remote forward attached while its acceptance is processed, and
// the sweep when the connection ends.
#include "orvanta/ssh/ForwardingManager.hpp"

#include "client/DefaultRemoteForwardRequestHandler.hpp"
#include "client/UnixDomainSocketRemoteForwardRequestHandler.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/nio/ServerSocketChannel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ForwardingChannelFactory.hpp"
#include "orvanta/ssh/ForwardingFactory.hpp"
#include "orvanta/ssh/RemoteForwardRequestHandler.hpp"
#include "orvanta/ssh/connection/ConnectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace connection_test {
namespace {

using common::events::EventCodes;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::logger::LogLevel;
using common::ssh::SshException;
using Type = ForwardingRequest::ForwardingType;
using Handle = std::shared_ptr<ForwardingHandle>;

std::shared_ptr<const ForwardingRequest> tcpAt(const std::string& address, int32_t port) {
    return ForwardingRequest::ForwardingRequestBuilder().withBindAddress(address).withBindPort(port).withDestination(
        "db", 5432).build();
}

// A listener's handle: the port it got; counts its closes.
class ListenerHandle final : public ForwardingHandle {
public:
    // The request is kept as the same shared pointer that came in, so tests can compare requests
    // by identity and not only by content.
    ListenerHandle(std::shared_ptr<const ForwardingRequest> request, int32_t port)
        : request_(std::move(request)), port_(port) {}
    std::string toString() const override { return "listener"; }
    std::optional<std::string> boundPath() const override { return std::nullopt; }
    std::optional<int32_t> boundPort() const override { return port_; }
    // Counts and does nothing else, so a test can tell one close from none or from two. The
    // counter is atomic, so a close may come from another thread.
    void close(bool) override { closes++; }
    const std::shared_ptr<const ForwardingRequest>& request() const override { return request_; }
    Type type() const override { return Type::LOCAL; }
    std::atomic<int> closes{0};

private:
    std::shared_ptr<const ForwardingRequest> request_;
    int32_t port_;
};

// Binds by handing out ports from 40000 up, or fails as told.
class StubChannelFactory final : public orvanta::ssh::ForwardingChannelFactory {
public:
    // The port counter is taken by reference because it belongs to the StubFactory that makes this
    // object. Channel factories of one StubFactory therefore hand out different ports, 40000 and
    // then 40001, and none of them may bind after that StubFactory is gone.
    explicit StubChannelFactory(std::function<void()> failure, std::atomic<int>& nextPort)
        : failure_(std::move(failure)), nextPort_(nextPort) {}
    std::string getChannelType() const override { return "direct-tcpip"; }
    uint32_t getStartedEventCode() const override { return EventCodes::EVENT_FORWARDING_LOCAL_STARTED; }
    uint32_t getStoppedEventCode() const override { return EventCodes::EVENT_FORWARDING_LOCAL_STOPPED; }
    std::shared_ptr<ForwardingHandle> bindInterface(const std::shared_ptr<const ForwardingRequest>& request,
                                                    const std::shared_ptr<orvanta::ssh::ConnectionProtocol>&,
                                                    const std::string& channelType) override {
        EXPECT_EQ(channelType, "direct-tcpip");
        // The failure is thrown before a handle exists, so a failed try leaves the list of handles
        // empty.
        if (failure_) failure_();
        const int32_t asked = request->bindPort();
        // A fixed port is given back as it was asked for and leaves the counter alone: 8080 stays
        // 8080, while two requests for port 0 get 40000 and 40001.
        auto handle = std::make_shared<ListenerHandle>(request, asked != 0 ? asked : nextPort_++);
        handles.push_back(handle);
        return handle;
    }
    std::vector<std::shared_ptr<ListenerHandle>> handles;

private:
    std::function<void()> failure_;
    std::atomic<int>& nextPort_;
};

// Makes a new channel factory for each call and keeps all of them, so a test can reach the
// listener behind each bind. An empty failure function means that the bind succeeds.
class StubFactory final : public orvanta::ssh::ForwardingFactory {
public:
    explicit StubFactory(std::function<void()> failure = nullptr) : failure_(std::move(failure)) {}
    std::shared_ptr<orvanta::ssh::ForwardingChannelFactory> createChannelFactory(
        const std::shared_ptr<const ForwardingRequest>&) override {
        // Counted before any bind is tried, so the number covers tries whose bind then fails. A
        // number that stays the same proves that the manager never got as far as this factory.
        created++;
        last = std::make_shared<StubChannelFactory>(failure_, nextPort_);
        made.push_back(last);
        return last;
    }
    bool isHandled(const ForwardingRequest& request) const override {
        return request.protocol() == ForwardingRequest::Protocol::TCP;
    }
    std::atomic<int> created{0};
    std::shared_ptr<StubChannelFactory> last;
    std::vector<std::shared_ptr<StubChannelFactory>> made;

private:
    std::function<void()> failure_;
    std::atomic<int> nextPort_{40000};
};

// Keeps the codes of the forwarding events that reach the connection.
class EventRecorder final : public common::events::EventListener {
public:
    // Lets only the two local forwarding codes through, so other events fired at the connection
    // cannot disturb the counts. The lock is needed because events may arrive on a thread other
    // than the one that reads them.
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != EventCodes::EVENT_FORWARDING_LOCAL_STARTED &&
            event.getCode() != EventCodes::EVENT_FORWARDING_LOCAL_STOPPED)
            return;
        std::scoped_lock lock(mutex_);
        // An attribute that is missing or of another type gives a null pointer here. It is
        // recorded as an empty text or a null handle, so the comparison in the test fails instead
        // of the listener crashing.
        const auto* entrance = event.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_FORWARDING_TUNNEL_ENTRANCE);
        const auto* handle = event.getAttributeAs<Handle>(EventCodes::ATTRIBUTE_FORWARDING_TUNNEL_HANDLE);
        const bool hasConnection = event.getAttribute(EventCodes::ATTRIBUTE_CONNECTION) != nullptr;
        seen_.push_back({event.getCode(), entrance ? *entrance : "", handle ? *handle : nullptr, hasConnection});
    }
    struct Seen {
        uint32_t code;
        std::string entrance;
        Handle handle;
        bool connection;
    };
    // Returns a copy made under the lock, so callers can index and loop over it while further
    // events arrive. Each call is a new snapshot.
    std::vector<Seen> seen() const {
        std::scoped_lock lock(mutex_);
        return seen_;
    }
    int count(uint32_t code) const {
        int n = 0;
        // The comparison adds 1 for a match and 0 otherwise. It goes through seen(), which takes
        // the lock, so this method must not hold the lock itself.
        for (const auto& s : seen()) n += s.code == code;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

class ForwardingManagerTest : public ConnectionFixture {
protected:
    // The base set-up comes first, and the recorder is added before a test binds anything, so the
    // very first start event is caught.
    void SetUp() override {
        ConnectionFixture::SetUp();
        connection->addEventListener(events);
    }

    // Turns a call into its error text, with "no failure" standing for a call that returned. Only
    // SshException is caught; another type leaves the helper and fails the test. When nothing is
    // thrown, reason and cause keep their earlier values, which matters where a test uses the same
    // variables for several calls.
    std::string failureOf(const std::function<void()>& call, int32_t* reason = nullptr,
                          std::exception_ptr* cause = nullptr) {
        try {
            call();
        } catch (const SshException& error) {
            if (reason) *reason = error.getReason();
            if (cause) *cause = common::util::causeOf(error);
            return error.what();
        }
        return "no failure";
    }
    // True when either of the two properties of a type is left, the entry itself or its
    // "-listener" companion. A false result therefore proves that both are gone.
    bool hasEntries(Type type) const {
        const std::string key = ForwardingRequest::key(type);
        return connection->getProperty(key).has_value() || connection->getProperty(key + "-listener").has_value();
    }

    std::shared_ptr<orvanta::ssh::ForwardingManager> forwarding = std::make_shared<orvanta::ssh::ForwardingManager>();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
};

TEST_F(ForwardingManagerTest, ALocalForwardIsRecordedUntilItsClose) {
    const auto factory = std::make_shared<StubFactory>();
    forwarding->addForwardingFactory(factory);
    const auto request = tcpAt("127.0.0.1", 0);
    const Handle handle = forwarding->bindLocal(request, connection);
    EXPECT_EQ(handle->boundPort(), 40000);
    // The stub's own text is "listener", so this line shows that the manager returns a handle of
    // its own wrapped around the bound one. The text joins the type, the request as asked for
    // (port 0) and the port really bound.
    EXPECT_EQ(handle->toString(), "{LOCAL} : [TCP] 127.0.0.1:0 -> db:5432 = 40000");
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Listening for new connections on 127.0.0.1:0. Actually bound to 40000"));

    const std::string key = ForwardingRequest::key(Type::LOCAL);
    ASSERT_TRUE(connection->getProperty(key).has_value());
    ASSERT_TRUE(connection->getProperty(key + "-listener").has_value());
    // This copy keeps the listener alive past the clean-up, so that its use count can be read
    // afterwards. A count of 1 then means that this variable is the last owner.
    const auto held =
        std::any_cast<std::shared_ptr<common::events::EventListener>>(connection->getProperty(key + "-listener"));
    EXPECT_FALSE(hasEntries(Type::REMOTE));
    // The bind was made with the connection but is looked up through the protocol. Both lead to
    // the same entries, and the handle found is the very object that bindLocal returned.
    EXPECT_EQ(forwarding->attached(Type::LOCAL, *protocol), std::vector<Handle>{handle});
    EXPECT_TRUE(forwarding->attached(Type::REMOTE, *protocol).empty());

    ASSERT_EQ(events->seen().size(), 1u);
    EXPECT_EQ(events->seen()[0].code, EventCodes::EVENT_FORWARDING_LOCAL_STARTED);
    // The entrance is the address as requested, so it shows port 0 and not 40000. A listener that
    // needs the real port has to ask the handle.
    EXPECT_EQ(events->seen()[0].entrance, "127.0.0.1:0");
    EXPECT_EQ(events->seen()[0].handle, handle);
    EXPECT_TRUE(events->seen()[0].connection);

    handle->close(true);
    // Closing the outer handle must reach the listener exactly once, besides removing the entries.
    EXPECT_EQ(factory->last->handles[0]->closes, 1);
    EXPECT_FALSE(hasEntries(Type::LOCAL));
    EXPECT_TRUE(forwarding->attached(Type::LOCAL, *protocol).empty());
    // Neither the property map nor the connection's listener list holds it.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(events->count(EventCodes::EVENT_FORWARDING_LOCAL_STOPPED), 1);
    EXPECT_EQ(events->seen().back().handle, handle);
    // The close has already detached the handle, so a second detach finds nothing and answers
    // false.
    EXPECT_FALSE(forwarding->detachFromConnection(connection, handle));
}

TEST_F(ForwardingManagerTest, ConflictsAreJudgedBeforeAnyFactory) {
    const auto factory = std::make_shared<StubFactory>();
    forwarding->addForwardingFactory(factory);
    const Handle first = forwarding->bindLocal(tcpAt("127.0.0.1", 0), connection);
    const Handle second = forwarding->bindLocal(tcpAt("127.0.0.1", 0), connection);
    // Two requests for port 0 on one address do not clash, because the scan cannot know their
    // ports beforehand. They end up on 40000 and 40001.
    EXPECT_NE(first->boundPort(), second->boundPort());
    const Handle fixed = forwarding->bindLocal(tcpAt("127.0.0.1", 8080), connection);
    EXPECT_EQ(factory->created, 3);

    const struct {
        const char* name;
        std::shared_ptr<const ForwardingRequest> request;
        const char* message;
    } rows[] = {
        {"AllInterfaces", tcpAt("0.0.0.0", 8080), "0.0.0.0:8080 already in use"},
        {"SameEndpoint", tcpAt("127.0.0.1", 8080), "127.0.0.1:8080 already in use"},
        {"PortGivenToAForwardOfPortZero", tcpAt("127.0.0.1", 40000), "127.0.0.1:40000 already in use"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset for each row, so a reason left by the row before cannot pass the check.
        int32_t reason = 0;
        EXPECT_EQ(failureOf([&] { forwarding->bindLocal(row.request, connection); }, &reason), row.message);
        EXPECT_EQ(reason, SshException::FORWARDING_ERROR);
    }
    // Still the three binds from before the rows: a refused request never made a channel factory.
    EXPECT_EQ(factory->created, 3);
    fixed->close();
    // With the forward on 8080 closed, the address that clashed in the first row can be bound.
    // This shows that a close also frees the endpoint for the scan.
    EXPECT_NO_THROW(forwarding->bindLocal(tcpAt("0.0.0.0", 8080), connection)->close());
    first->close();
    second->close();
    EXPECT_FALSE(hasEntries(Type::LOCAL));
}

TEST_F(ForwardingManagerTest, FactoriesAreTriedNewestFirstPastTheirFailures) {
    const auto working = std::make_shared<StubFactory>();
    // The two failures differ in type on purpose, since the manager logs a different line for an
    // IOException than for another exception. The lines then tell which try was which.
    const auto failingIO = std::make_shared<StubFactory>([] { throw common::util::IOException("Address in use"); });
    const auto failingOther = std::make_shared<StubFactory>([] { throw std::runtime_error("no listener"); });
    forwarding->addForwardingFactory(working);
    forwarding->addForwardingFactory(failingIO);
    forwarding->addForwardingFactory(failingOther);

    const Handle handle = forwarding->bindLocal(tcpAt("127.0.0.1", 0), connection);
    EXPECT_EQ(failingOther->created, 1);
    EXPECT_EQ(failingIO->created, 1);
    // Added first, so reached last. One call to each factory shows that a failure moves on to the
    // next one and that nothing is retried.
    EXPECT_EQ(working->created, 1);
    const auto debug = lines(LogLevel::DEBUG);
    const auto other = std::find(debug.begin(), debug.end(), "Could not instantiate forwarding channel factory");
    const auto io = std::find(debug.begin(), debug.end(), "Exception caught on socket bind");
    EXPECT_NE(other, debug.end());
    EXPECT_NE(io, debug.end());
    // Both iterators point into the same copy of the log, so comparing them compares the order of
    // the lines. The factory added last must have failed first.
    EXPECT_LT(other, io);
    // Nothing of the failed tries is recorded.
    EXPECT_EQ(forwarding->attached(Type::LOCAL, *connection).size(), 1u);
    // The event is fired for the bind that worked, not once for each try.
    EXPECT_EQ(events->count(EventCodes::EVENT_FORWARDING_LOCAL_STARTED), 1);
    handle->close();
}

TEST_F(ForwardingManagerTest, WithoutASuccessfulFactoryTheBindFails) {
    // No factory has been added at this point, so nothing is tried. The bind still fails with the
    // usual text, but there is no exception to hand on and the cause stays null.
    const auto unixRequest = ForwardingRequest::ForwardingRequestBuilder().withBindPath("/tmp/a.sock").build();
    int32_t reason = 0;
    std::exception_ptr cause;
    EXPECT_EQ(failureOf([&] { forwarding->bindLocal(unixRequest, connection); }, &reason, &cause),
              "Failed to start listening socket on /tmp/a.sock");
    EXPECT_EQ(reason, SshException::FORWARDING_ERROR);
    EXPECT_EQ(cause, nullptr);

    // Tried newest first, the IOException comes before this one. The error then carries "first" as
    // its cause, which is the failure of the later try.
    forwarding->addForwardingFactory(std::make_shared<StubFactory>([] { throw std::runtime_error("first"); }));
    forwarding->addForwardingFactory(
        std::make_shared<StubFactory>([] { throw common::util::IOException("Address already in use"); }));
    EXPECT_EQ(failureOf([&] { forwarding->bindLocal(tcpAt("127.0.0.1", 0), connection); }, &reason, &cause),
              "Failed to start listening socket on 127.0.0.1:0");
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(common::util::messageOf(cause), "first");

    // A bind that the system refused says why, after the usual text.
    const auto refusing = std::make_shared<orvanta::ssh::ForwardingManager>();
    refusing->addForwardingFactory(std::make_shared<StubFactory>(
        [] { throw common::nio::BindException("Bind to 127.0.0.1:0 failed: in use", EADDRINUSE); }));
    // Unlike the plain IOException above, whose words stay out of the text, a BindException adds
    // the system's description of its error number after a colon. The text is taken from strerror,
    // so the check holds on systems that word it differently.
    EXPECT_EQ(failureOf([&] { refusing->bindLocal(tcpAt("127.0.0.1", 0), connection); }, &reason, &cause),
              std::string("Failed to start listening socket on 127.0.0.1:0: ") + std::strerror(EADDRINUSE));
    EXPECT_EQ(reason, SshException::FORWARDING_ERROR);
    EXPECT_FALSE(hasEntries(Type::LOCAL));
    // None of the three failed binds may fire a start event, nor a stop event for a forward that
    // never started.
    EXPECT_TRUE(events->seen().empty());
}

// A handler that answers a fixed handle, or fails.
class StubRemoteHandler final : public orvanta::ssh::RemoteForwardRequestHandler {
public:
    explicit StubRemoteHandler(bool fail) : fail_(fail) {}
    bool isHandled(const ForwardingRequest&, const orvanta::ssh::ConnectionProtocol&) const override { return true; }
    // The acceptance callback is ignored here. A forward started through this stub can only be
    // attached from the handle it returns, which is what the test with the working handler shows.
    // The call is counted before the failure, so a failed start counts too.
    std::shared_ptr<ForwardingHandle> startRemoteForward(const std::shared_ptr<const ForwardingRequest>& request,
                                                         const std::shared_ptr<orvanta::ssh::ConnectionProtocol>&,
                                                         const Accepted&) override {
        started++;
        if (fail_) throw SshException("Remote forwarding on interface 127.0.0.1:0 failed", SshException::FORWARDING_ERROR);
        // A minimal handle whose port, 2222, is fixed and differs from the requested 0, so it can
        // be recognised in the text of the manager's handle.
        struct Remote final : ForwardingHandle {
            explicit Remote(std::shared_ptr<const ForwardingRequest> r) : r_(std::move(r)) {}
            std::string toString() const override { return "remote"; }
            std::optional<std::string> boundPath() const override { return std::nullopt; }
            std::optional<int32_t> boundPort() const override { return 2222; }
            void close(bool) override {}
            const std::shared_ptr<const ForwardingRequest>& request() const override { return r_; }
            Type type() const override { return Type::REMOTE; }
            std::shared_ptr<const ForwardingRequest> r_;
        };
        return std::make_shared<Remote>(request);
    }
    std::atomic<int> started{0};

private:
    bool fail_;
};

TEST_F(ForwardingManagerTest, RemoteBindsAskTheHandlersInOrder) {
    int32_t reason = 0;
    EXPECT_EQ(failureOf([&] { forwarding->bindRemote(tcpAt("127.0.0.1", 0), protocol); }, &reason),
              "Nothing handled the remote forwarding request.");
    // Having no handler at all gives INTERNAL_ERROR, whereas a handler that fails passes on its
    // own text and reason.
    EXPECT_EQ(reason, SshException::INTERNAL_ERROR);

    const auto failing = std::make_shared<StubRemoteHandler>(true);
    const auto working = std::make_shared<StubRemoteHandler>(false);
    forwarding->addRemoteForwardRequestHandler(failing);
    forwarding->addRemoteForwardRequestHandler(working);
    EXPECT_EQ(failureOf([&] { forwarding->bindRemote(tcpAt("127.0.0.1", 0), protocol); }, &reason),
              "Remote forwarding on interface 127.0.0.1:0 failed");
    EXPECT_EQ(reason, SshException::FORWARDING_ERROR);
    // Unlike the factories of local forwards, the first handler that takes the request decides.
    // Its failure ends the search, so the working handler, though added to the same manager, is
    // never started.
    EXPECT_EQ(working->started, 0);
    EXPECT_FALSE(hasEntries(Type::REMOTE));

    // A new manager, because the first one would ask its failing handler again before the working
    // one.
    const auto second = std::make_shared<orvanta::ssh::ForwardingManager>();
    second->addRemoteForwardRequestHandler(working);
    const Handle handle = second->bindRemote(tcpAt("127.0.0.1", 0), protocol);
    // As with local forwards, the manager wraps what the handler returned, whose own text is just
    // "remote".
    EXPECT_EQ(handle->toString(), "{REMOTE} : [TCP] 127.0.0.1:0 -> db:5432 = 2222");
    EXPECT_EQ(second->attached(Type::REMOTE, *protocol), std::vector<Handle>{handle});
    EXPECT_TRUE(second->attached(Type::LOCAL, *protocol).empty());
    handle->close();
    EXPECT_FALSE(hasEntries(Type::REMOTE));
    EXPECT_TRUE(events->seen().empty()); // remote forwards fire no events
}

// A thread's log that holds the thread at a line starting with a text until
// released (for 10 s at most), passing every line on to the capture.
class HoldingLog final : public common::logger::LoggerContext {
public:
    // Takes the log that receives the lines and the beginning of the line to stop at. Only a
    // thread that has this object as its context is held.
    HoldingLog(std::shared_ptr<common::logger::LoggerContext> to, std::string at)
        : to_(std::move(to)), at_(std::move(at)) {}
    void close() override {}
    bool isLogging(LogLevel level) noexcept override { return to_->isLogging(level); }
    void log(LogLevel level, std::string_view message, const std::exception_ptr& error,
             common::logger::LogArguments arguments) override {
        // The lock lives in this block only, so it is free again before the line is passed on. The
        // held line therefore reaches the capture after the release, not before.
        if (message.starts_with(at_)) {
            std::unique_lock lock(mutex_);
            held_ = true;
            // The wait checks the flag first, so a release that comes before the thread arrives is
            // not lost and the thread passes without stopping. The limit keeps a failed test from
            // hanging for ever.
            released_.wait_for(lock, std::chrono::seconds(10), [&] { return release_; });
        }
        to_->log(level, message, error, arguments);
    }
    void newline() override { to_->newline(); }
    void raw(LogLevel level, std::string_view text) override { to_->raw(level, text); }
    // The flag is set under the same lock that the waiter uses, or the waiter could miss the
    // wake-up between its check and its sleep. The flag stays set, so later matching lines pass
    // freely.
    void release() {
        {
            std::scoped_lock lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }
    bool held() {
        std::scoped_lock lock(mutex_);
        return held_;
    }

private:
    const std::shared_ptr<common::logger::LoggerContext> to_;
    const std::string at_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool release_ = false;
};

// The peer may open a channel for a remote forward right after accepting it,
// and that open is processed next, on the thread that processed the reply:
// the forward is attached by the time its acceptance has been processed, even
// though the thread that asked for it has not run on since.
TEST_F(ForwardingManagerTest, ARemoteForwardIsAttachedOnceItsAcceptanceIsProcessed) {
    // The real handlers are used here, not the stub, because the point is when they report the
    // acceptance. Each leaves the requests of the other kind alone, so the order of adding them
    // does not matter to the rows.
    forwarding->addRemoteForwardRequestHandler(std::make_shared<client::DefaultRemoteForwardRequestHandler>());
    forwarding->addRemoteForwardRequestHandler(
        std::make_shared<client::UnixDomainSocketRemoteForwardRequestHandler>());
    const auto unixAt = [](const std::string& path) {
        return ForwardingRequest::ForwardingRequestBuilder().withBindPath(path).withDestinationPath("/run/a").build();
    };
    const struct {
        const char* name;
        std::shared_ptr<const ForwardingRequest> request;
        std::vector<uint8_t> reply;
        const char* activeLine; // where the asking thread is held
        std::optional<int32_t> bound;
    } rows[] = {
        {"TcpAnyPort", tcpAt("127.0.0.1", 0), Payload(81).u32(39007), "Remote forwarding is now active", 39007},
        {"TcpFixedPort", tcpAt("127.0.0.1", 2022), {81}, "Remote forwarding is now active", 2022},
        {"UnixSocket", unixAt("/tmp/r.sock"), {81}, "Remote domain socket forwarding is now active", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto hold = std::make_shared<HoldingLog>(capture, row.activeLine);
        // Messages of earlier rows stay in the transport's list, so each row counts from where it
        // starts.
        const std::size_t before = transport->posted().size();
        Handle handle;
        std::thread binder([&] {
            // The log context belongs to the thread that sets it. The asking thread gets the
            // holding log, while the test's thread, which processes the reply, runs on freely.
            common::logger::Log::setupCurrentContext(hold);
            try {
                handle = forwarding->bindRemote(row.request, protocol);
            } catch (...) {
                // An exception that leaves a thread's function ends the whole program, so it is
                // turned into a test failure here.
                ADD_FAILURE() << common::util::messageOf(std::current_exception()).value_or("");
            }
            common::logger::Log::clearCurrentContext();
        });
        // The reply may be processed only once the request is out, or it would find no request
        // waiting for it.
        EXPECT_TRUE(eventually([&] { return transport->posted().size() > before; }));
        EXPECT_TRUE(protocol->processMessage(row.reply));
        // Read before the release, while the asking thread cannot have gone past its log line.
        // Reading it after the release would prove nothing, as the forward could then have been
        // attached late.
        const auto attached = forwarding->attached(Type::REMOTE, *protocol);
        hold->release();
        // The join comes before the ASSERT lines, which return from the test on failure:
        // destroying a thread that is not joined ends the program. It also makes the handle
        // written by that thread readable here.
        binder.join();
        ASSERT_EQ(attached.size(), 1u);
        EXPECT_EQ(attached[0]->request(), row.request);
        EXPECT_EQ(attached[0]->boundPort(), row.bound);
        // The handle attached during the reply and the one returned later are the same object, so
        // the forward was not attached a second time.
        EXPECT_EQ(handle, attached[0]);
        EXPECT_TRUE(hold->held()); // it did stop there, after the reply
        const std::size_t cancel = transport->posted().size();
        // Closing sends a cancel and waits for its answer, so it needs its own thread while this
        // one plays the peer and answers with 81.
        std::thread closer = logging([&] { handle->close(); });
        ASSERT_TRUE(eventually([&] { return transport->posted().size() > cancel; }));
        EXPECT_TRUE(protocol->processMessage({81}));
        closer.join();
        // The entries must be gone before the next row, which expects exactly one attached
        // forward.
        EXPECT_FALSE(hasEntries(Type::REMOTE));
    }
}

// Nothing is attached for a refusal, nor for an acceptance whose port cannot
// be read; the caller gets the handler's error.
TEST_F(ForwardingManagerTest, ARemoteForwardThatFailsLeavesNothingAttached) {
    forwarding->addRemoteForwardRequestHandler(std::make_shared<client::DefaultRemoteForwardRequestHandler>());
    const struct {
        const char* name;
        std::vector<uint8_t> reply;
        const char* text;
        int32_t reason;
    } rows[] = {
        {"Refused", {82}, "Remote forwarding on interface 127.0.0.1:0 failed", SshException::FORWARDING_ERROR},
        {"ShortPort", {81, 0, 1}, nullptr, SshException::INTERNAL_ERROR}, // the reader's own words
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = transport->posted().size();
        std::string text;
        int32_t reason = 0;
        std::thread binder = logging(
            [&] { text = failureOf([&] { forwarding->bindRemote(tcpAt("127.0.0.1", 0), protocol); }, &reason); });
        EXPECT_TRUE(eventually([&] { return transport->posted().size() > before; }));
        EXPECT_TRUE(protocol->processMessage(row.reply));
        // The text and the reason are written by the other thread, so they are read only after the
        // join.
        binder.join();
        if (row.text) {
            EXPECT_EQ(text, row.text);
        } else {
            EXPECT_NE(text, "no failure");
        }
        EXPECT_EQ(reason, row.reason);
        EXPECT_FALSE(hasEntries(Type::REMOTE));
        EXPECT_TRUE(forwarding->attached(Type::REMOTE, *protocol).empty());
    }
}

TEST_F(ForwardingManagerTest, TheEndOfTheConnectionClosesEveryForwardWithoutACancel) {
    const auto factory = std::make_shared<StubFactory>();
    forwarding->addForwardingFactory(factory);
    forwarding->addRemoteForwardRequestHandler(std::make_shared<client::DefaultRemoteForwardRequestHandler>());
    const Handle one = forwarding->bindLocal(tcpAt("127.0.0.1", 0), connection);
    // Two local forwards, so the sweep has to go on past the first one it closes.
    const Handle two = forwarding->bindLocal(tcpAt("127.0.0.1", 0), connection);

    const std::size_t before = transport->posted().size();
    Handle remote;
    std::thread binder = logging([&] { remote = forwarding->bindRemote(tcpAt("127.0.0.1", 0), protocol); });
    ASSERT_TRUE(eventually([&] { return transport->posted().size() > before; }));
    EXPECT_TRUE(protocol->processMessage(Payload(81).u32(39007)));
    binder.join();
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->boundPort(), 39007);

    // The connection ends: the transport stops the service, then reports it.
    protocol->stop();
    // Counted after the stop and before the event, so the later comparison covers just what the
    // sweep itself sends.
    const std::size_t posted = transport->posted().size();
    common::events::Event disconnected(transport.get(), EventCodes::EVENT_DISCONNECTED, true);
    connection->fireEvent(disconnected);

    ASSERT_EQ(factory->made.size(), 2u);
    // Each bind had its own channel factory with one listener. Exactly 1 means that the sweep
    // closed each listener and did not close it twice.
    for (const auto& made : factory->made) EXPECT_EQ(made->handles.at(0)->closes, 1);
    EXPECT_EQ(events->count(EventCodes::EVENT_FORWARDING_LOCAL_STOPPED), 2);
    EXPECT_EQ(transport->posted().size(), posted) << "a cancel went out on the ended connection";
    EXPECT_FALSE(hasEntries(Type::LOCAL));
    EXPECT_FALSE(hasEntries(Type::REMOTE));
    EXPECT_TRUE(forwarding->attached(Type::REMOTE, *protocol).empty());
    // Closed again by its owner: it only detaches, nothing fails.
    EXPECT_NO_THROW(remote->close());
    EXPECT_EQ(transport->posted().size(), posted);
}

} // namespace
} // namespace connection_test
