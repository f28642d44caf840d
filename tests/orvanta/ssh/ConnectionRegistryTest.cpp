// The registry of live connections: registration and its log lines, the
// attachment of the connection protocol, removal, disconnecting, event
// delivery, the authentication watcher and connection-bound tasks.
#include "orvanta/ssh/Connection.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/logger/LogTestSupport.hpp"
#include "common/ssh/ExecutorService.hpp"
#include "common/ssh/TaskTestSupport.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;
using common::logger::LogLevel;
using orvanta::ssh::Connection;
using orvanta::ssh::ConnectionManager;
using transport_test::TestConnectionProtocol;
using transport_test::TestSshContext;
using transport_test::TestTransport;

// Records what the test thread logs for one test.
class ThreadLog {
public:
    // Recording starts at construction, so a test creates this object just after the steps whose
    // lines it does not want in its expected list.
    ThreadLog() : log_(std::make_shared<log_test::RecordingContext>(LogLevel::DEBUG)) { Log::setupCurrentContext(log_); }
    // Clears the context instead of putting back an earlier one, so two of these must not overlap
    // on a thread: the end of one would leave the other without its recording.
    ~ThreadLog() { Log::clearCurrentContext(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : log_->entries()) out.push_back(e.message);
        return out;
    }
    std::vector<log_test::RecordingContext::Entry> entries() const { return log_->entries(); }

private:
    std::shared_ptr<log_test::RecordingContext> log_;
};

// Notes the code of an event before it runs the optional action. An action that throws has
// therefore still left its code behind, which is how a test can tell that a failing listener was
// reached.
class RecordingListener final : public common::events::EventListener {
public:
    // A null action gives an empty std::function, which processEvent tests for before calling;
    // calling an empty one would throw std::bad_function_call.
    explicit RecordingListener(std::function<void(const Event&)> action = nullptr) : action_(std::move(action)) {}
    void processEvent(const Event& event) override {
        codes.push_back(event.getCode());
        if (action_) action_(event);
    }
    // Has no lock, so events must be fired on the thread that later reads the codes, as these
    // tests do.
    std::vector<uint32_t> codes;

private:
    std::function<void(const Event&)> action_;
};

class ConnectionRegistryTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a listener that one test sets on the
    // context does not reach the next.
    std::shared_ptr<TestSshContext> context_ = std::make_shared<TestSshContext>();
};

// Keeps the lines that begin with "There ", in their order, so that other lines logged during
// registration do not disturb the comparison.
std::vector<std::string> countLines(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.starts_with("There ")) out.push_back(m);
    return out;
}

// The verb follows the count while the rest of the line stays the same: 1 gives "There is now 1
// active connections", 2 gives "There are now 2 active connections".
TEST_F(ConnectionRegistryTest, RegistrationLogsTheCountWithIsOrAre) {
    ConnectionManager manager("count-test", LogLevel::NONE);
    auto first = std::make_shared<TestTransport>();
    auto second = std::make_shared<TestTransport>();
    ThreadLog log;
    auto connection = manager.registerTransport(first, context_);
    manager.registerTransport(second, context_);
    // Both removals come before the lines are compared, so the list of two also shows that
    // unregistering writes no count line.
    manager.unregisterTransport(*first);
    manager.unregisterTransport(*second);
    EXPECT_EQ(countLines(log.messages()),
              (std::vector<std::string>{"There is now 1 active connections on count-test connection manager",
                                        "There are now 2 active connections on count-test connection manager"}));

    // What the connection took from its transport at registration.
    EXPECT_EQ(connection->getUUID(), first->getUUID());
    EXPECT_EQ(connection->getSessionId(), first->getUUID());
    EXPECT_EQ(connection->getRemotePort(), 22);
    EXPECT_EQ(connection->getRemoteIPAddress(), "127.0.0.1");
    EXPECT_EQ(connection->getLocalPort(), 40000);
    EXPECT_EQ(connection->getContext(), context_);
    // Shared pointers compare by address: connection and transport must hand out the very same
    // future, so that completing it on one side is seen on the other.
    EXPECT_EQ(connection->getAuthenticatedFuture(), first->getAuthenticatedFuture());
    EXPECT_EQ(connection->getDisconnectFuture(), first->getDisconnectFuture());
    EXPECT_EQ(&connection->getConnectionManager(), &manager);
}

// Follows a connection through its two stages. registerTransport creates it without a protocol, so
// a channel cannot be opened and the future is pending; registerConnection then attaches the
// protocol and completes the future with success.
TEST_F(ConnectionRegistryTest, RegisterConnectionAttachesTheProtocolAndCompletesTheAuthenticatedFuture) {
    ConnectionManager manager("attach-test", LogLevel::NONE);
    auto transport = std::make_shared<TestTransport>();
    auto connection = manager.registerTransport(transport, context_);
    // Caught by hand because the message is checked as well as the type. ADD_FAILURE records a
    // failure without throwing, so the test goes on if nothing is thrown.
    try {
        connection->openChannel(nullptr);
        ADD_FAILURE() << "opened before authentication";
    } catch (const common::util::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Not connected.");
    }
    EXPECT_FALSE(transport->getAuthenticatedFuture()->isDone());

    auto protocol = std::make_shared<TestConnectionProtocol>(transport);
    // Created after registerTransport, because the comparison below is with the complete list of
    // lines and the count line would be one too many.
    ThreadLog log;
    // The manager finds the connection by the transport that the protocol carries, and returns the
    // object made at registration, not a new one.
    EXPECT_EQ(manager.registerConnection(protocol), connection);
    EXPECT_TRUE(transport->getAuthenticatedFuture()->isDone());
    EXPECT_TRUE(transport->getAuthenticatedFuture()->isSuccess());
    // The order matters here: the line that announces the notification stands between the other
    // two, and a changed or additional line fails the test.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Connection " + transport->getUUID() + " is now authenticated",
                                                        "Notifying future that authentication is complete",
                                                        "Authenticated connection " + transport->getUUID()}));
    EXPECT_EQ(connection->getConnectionProtocol(), protocol);
    // The call that threw above now reaches the protocol. A count of 1 also shows that the refused
    // attempt was not kept and replayed.
    connection->openChannel(nullptr);
    EXPECT_EQ(protocol->opened.load(), 1);
}

TEST_F(ConnectionRegistryTest, RegisterConnectionRefusesATransportItDoesNotHold) {
    ConnectionManager manager("unknown-test", LogLevel::NONE);
    // The two rows differ in what the protocol carries: a transport this manager was never given,
    // or none at all. Both must end in the same exception and message, so a null transport must
    // not be dereferenced.
    const struct {
        const char* name;
        std::shared_ptr<TestConnectionProtocol> protocol;
    } CASES[] = {
        {"NeverRegistered", std::make_shared<TestConnectionProtocol>(std::make_shared<TestTransport>())},
        {"NoTransport", std::make_shared<TestConnectionProtocol>(nullptr)},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        try {
            manager.registerConnection(c.protocol);
            ADD_FAILURE() << "accepted";
        } catch (const common::util::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "Cannot set connection instance on non-existent transport!");
        }
    }
    // Nor one already unregistered.
    auto transport = std::make_shared<TestTransport>();
    manager.registerTransport(transport, context_);
    manager.unregisterTransport(*transport);
    EXPECT_THROW(manager.registerConnection(std::make_shared<TestConnectionProtocol>(transport)),
                 common::util::IllegalArgumentException);
    // A refused registration must leave the future pending; otherwise code waiting on it would
    // take the connection for authenticated.
    EXPECT_FALSE(transport->getAuthenticatedFuture()->isDone());
}

// A name is claimed when a manager is constructed and given up when it is destroyed. The inner
// scope ends the first manager's life, which is what lets the last line use the name again.
TEST_F(ConnectionRegistryTest, ManagerNamesAreUniqueWhileTheManagerLives) {
    {
        ConnectionManager first("unique-test", LogLevel::NONE);
        try {
            // The log level differs from the first manager's on purpose: the name alone decides
            // the clash.
            ConnectionManager second("unique-test", LogLevel::DEBUG);
            ADD_FAILURE() << "a second manager of the name";
        } catch (const common::util::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "There is already a connection manager registered named unique-test");
        }
        EXPECT_EQ(first.getName(), "unique-test");
    }
    // The temporary lives for this one statement, so it gives the name back at once.
    EXPECT_NO_THROW(ConnectionManager("unique-test", LogLevel::NONE));
}

// Walks through the end of a connection: events arrive while it is registered, and after removal
// it is closed, can no longer be looked up and delivers nothing. The object itself stays usable
// for whoever still holds it, even once its transport is gone.
TEST_F(ConnectionRegistryTest, UnregistrationClosesTheConnectionAndDropsItsListeners) {
    ConnectionManager manager("close-test", LogLevel::NONE);
    auto transport = std::make_shared<TestTransport>();
    auto connection = manager.registerTransport(transport, context_);
    auto listener = std::make_shared<RecordingListener>();
    connection->addEventListener(listener);
    // Gives the listener one code to hold, so the later comparison can tell an event from before
    // the removal from one after it.
    connection->fireEvent(Event(transport.get(), EventCodes::EVENT_CONNECTED, true));
    EXPECT_EQ(manager.getConnectionById(transport->getUUID()), connection);
    EXPECT_TRUE(connection->isConnected());

    manager.unregisterTransport(*transport);
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(manager.getConnectionById(transport->getUUID()), nullptr);
    EXPECT_EQ(manager.getConnectionCount(), 0u);
    // Fired straight at the closed connection. The listener must still hold just EVENT_CONNECTED,
    // and the authentication future must stay pending although a disconnect event would otherwise
    // fail it.
    connection->fireEvent(Event(transport.get(), EventCodes::EVENT_DISCONNECTED, true));
    EXPECT_EQ(listener->codes, std::vector<uint32_t>{EventCodes::EVENT_CONNECTED});
    // The watcher went with the other listeners.
    EXPECT_FALSE(transport->getAuthenticatedFuture()->isDone());
    EXPECT_NO_THROW(manager.unregisterTransport(*transport)); // a second time: ignored

    // Back references are weak: the transport goes with its last owner.
    std::weak_ptr<TestTransport> weak = transport;
    // The local pointer has to be the last owner by now: if the manager or the connection kept a
    // strong reference, weak would not expire.
    transport.reset();
    EXPECT_TRUE(weak.expired());
    // From here the connection has no transport to ask, so its getters must answer with null,
    // false or an empty string instead of following a dead reference.
    EXPECT_EQ(connection->getTransport(), nullptr);
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(connection->getRemoteIdentification(), "");
    EXPECT_EQ(connection->getHostKey(), nullptr);
}

// An open connection passes disconnect() on with its reason and text; one that has been
// unregistered swallows the call.
TEST_F(ConnectionRegistryTest, DisconnectAsksTheTransportOnceAndNothingAfterClose) {
    ConnectionManager manager("disconnect-test", LogLevel::NONE);
    auto transport = std::make_shared<TestTransport>();
    auto connection = manager.registerTransport(transport, context_);
    connection->disconnect();
    EXPECT_EQ(transport->disconnects(), (std::vector<std::pair<int32_t, std::string>>{{11, "By Application"}}));
    // The disconnect finished by itself, so there was no need for the kill that the next test
    // provokes.
    EXPECT_EQ(transport->kills(), 0);
    EXPECT_FALSE(connection->isConnected());

    manager.unregisterTransport(*transport);
    connection->disconnect();
    // Still 1, the entry from the first call: the second one returned without reaching the
    // transport.
    EXPECT_EQ(transport->disconnects().size(), 1u);
}

TEST_F(ConnectionRegistryTest, DisconnectThatNeverFinishesKillsTheTransport) {
    ConnectionManager manager("kill-test", LogLevel::NONE);
    auto transport = std::make_shared<TestTransport>();
    // Has to be set before disconnect() is called, so that the request is recorded but its future
    // stays open.
    transport->hangOnDisconnect = true;
    auto connection = manager.registerTransport(transport, context_);
    // Bounds how long disconnect() blocks on the disconnect future before it turns to kill(). The
    // short value keeps the test quick.
    connection->setDisconnectWait(std::chrono::milliseconds(20));
    connection->disconnect();
    EXPECT_EQ(transport->disconnects().size(), 1u);
    // Checked right after disconnect() returns, so the kill must happen within that call and not
    // later on another thread.
    EXPECT_EQ(transport->kills(), 1);
    EXPECT_TRUE(transport->getDisconnectFuture()->isDone());
}

// Three listeners get one event, and the middle one throws. The exception must end as a single
// warning, with the others served and the caller undisturbed.
TEST_F(ConnectionRegistryTest, AFailingListenerStopsNoOther) {
    ConnectionManager manager("listener-test", LogLevel::NONE);
    auto transport = std::make_shared<TestTransport>();
    auto fromContext = std::make_shared<RecordingListener>();
    // This listener is set on the context ahead of registration and never added to the connection
    // by the test, yet it must receive the connection's events too.
    context_->setConnectionEventListener(fromContext);
    auto connection = manager.registerTransport(transport, context_);
    auto failing = std::make_shared<RecordingListener>([](const Event&) { throw std::runtime_error("listener broke"); });
    // Added behind the failing one, so its code shows that delivery went on past the exception.
    auto after = std::make_shared<RecordingListener>();
    connection->addEventListener(failing);
    connection->addEventListener(after);

    ThreadLog log;
    // Through the event service, as the transport fires its events.
    common::events::EventServiceImplementation service;
    Event event(transport.get(), EventCodes::EVENT_NEGOTIATED_PROTOCOL, true);
    // The service is given no listener in this test. The event names the connection, and it is
    // that connection's listeners that must receive it.
    event.addAttribute("CONNECTION", connection);
    service.fireEvent(event);
    for (const auto* l : {fromContext.get(), failing.get(), after.get()})
        EXPECT_EQ(l->codes, std::vector<uint32_t>{EventCodes::EVENT_NEGOTIATED_PROTOCOL});
    std::vector<log_test::RecordingContext::Entry> entries;
    // Drops the DEBUG lines, so the count of one below is about warnings and errors and does not
    // depend on how chatty the delivery is.
    for (const auto& e : log.entries())
        if (e.level != LogLevel::DEBUG) entries.push_back(e);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::WARN);
    EXPECT_EQ(entries[0].message, "Caught exception from event listener");
    EXPECT_TRUE(entries[0].hasError);

    // After removal the failing listener stays at 1 code while the one behind it goes from 1 to 2:
    // removing one leaves the others in place.
    connection->removeEventListener(failing);
    connection->fireEvent(Event(transport.get(), EventCodes::EVENT_CONNECTED, true));
    EXPECT_EQ(failing->codes.size(), 1u);
    EXPECT_EQ(after->codes.size(), 2u);
    manager.unregisterTransport(*transport);
}

// The watcher settles the authentication future when the connection ends. In the first row the
// future is still pending, so the disconnect fails it and logs one line; in the second it has
// already succeeded, so the disconnect changes nothing and logs nothing.
TEST_F(ConnectionRegistryTest, TheWatcherFailsAuthenticationWhenTheConnectionEndsFirst) {
    ConnectionManager manager("watcher-test", LogLevel::NONE);
    const struct {
        const char* name;
        bool authenticateFirst;
        bool success;
    } CASES[] = {{"ClosedDuringKeyExchange", false, false}, {"ClosedAfterAuthentication", true, true}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Each row needs its own transport, because a future that is done cannot show a second
        // outcome.
        auto transport = std::make_shared<TestTransport>();
        auto connection = manager.registerTransport(transport, context_);
        connection->fireEvent(Event(transport.get(), EventCodes::EVENT_KEY_EXCHANGE_INIT, true));
        EXPECT_FALSE(transport->getAuthenticatedFuture()->isDone()); // other events are ignored
        // Done before the log starts, so that the lines about successful authentication do not
        // spoil the empty list expected in this row.
        if (c.authenticateFirst) manager.registerConnection(std::make_shared<TestConnectionProtocol>(transport));
        ThreadLog log;
        // Must come before unregisterTransport, which drops the watcher along with the other
        // listeners.
        connection->fireEvent(Event(transport.get(), EventCodes::EVENT_DISCONNECTED, true));
        EXPECT_TRUE(transport->getAuthenticatedFuture()->isDone());
        EXPECT_EQ(transport->getAuthenticatedFuture()->isSuccess(), c.success);
        const auto failed = "Authentication failed " + transport->getUUID();
        EXPECT_EQ(log.messages(), c.success ? std::vector<std::string>{} : std::vector<std::string>{failed});
        manager.unregisterTransport(*transport);
    }
}

// A pool reuses its threads, so a connection left bound after a task would show up in the next,
// unrelated one. The wrapper must bind it for the run and remove it again, whether the task
// returns or throws.
TEST_F(ConnectionRegistryTest, WrappedTasksLeaveNoCurrentConnectionOnTheWorker) {
    ConnectionManager manager("task-test", LogLevel::NONE);
    auto transport = std::make_shared<TestTransport>();
    auto connection = manager.registerTransport(transport, context_);
    auto pool = std::make_shared<common::ssh::ExecutorService>();
    const struct {
        const char* name;
        bool fails;
    } CASES[] = {{"Succeeds", false}, {"Fails", true}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<common::ssh::SshConnection> during;
        // Starts as the connection, so a null afterwards proves that the worker really got as far
        // as assigning it.
        std::shared_ptr<common::ssh::SshConnection> after = connection;
        // Capturing the row's locals by reference is sound because waitForEnd() below blocks until
        // the worker is finished with them.
        auto task = std::make_shared<orvanta::ssh::ConnectionTaskWrapper>(connection, [&] {
            during = manager.getCurrentConnection();
            if (c.fails) throw std::runtime_error("task broke");
        });
        // The wrapper runs inside a lambda instead of being submitted itself, so that the same
        // worker can be asked again once run() has returned. In the failing row this also shows
        // that run() keeps the exception in: had it escaped, after would still hold the
        // connection.
        pool->submit([&] {
            task->run();
            after = manager.getCurrentConnection();
        })->waitForEnd();
        EXPECT_EQ(during, connection);
        EXPECT_EQ(after, nullptr);
        EXPECT_TRUE(task->isDone());
        EXPECT_EQ(task->isSuccess(), !c.fails);
    }
    // A missing connection is refused on construction, before there is any task to run.
    EXPECT_THROW(orvanta::ssh::ConnectionTaskWrapper(nullptr, [] {}), common::util::IllegalArgumentException);
    manager.unregisterTransport(*transport);
}

TEST_F(ConnectionRegistryTest, PropertiesAndUserNameBelongToTheConnection) {
    ConnectionManager manager("property-test", LogLevel::NONE);
    auto transport = std::make_shared<TestTransport>();
    transport->setRemoteIdentification("SSH-2.0-OpenSSH_9.2");
    auto connection = manager.registerTransport(transport, context_);
    // Properties travel as std::any, and an unknown name gives an empty one instead of an
    // exception.
    EXPECT_FALSE(connection->getProperty("sftpVersion").has_value());
    connection->setProperty("sftpVersion", 3);
    connection->setProperty("sftpVersion", 6); // replaces
    // The cast must name the type that was stored: 6 went in as an int, and any other type would
    // throw std::bad_any_cast.
    EXPECT_EQ(std::any_cast<int>(connection->getProperty("sftpVersion")), 6);
    EXPECT_EQ(std::any_cast<int>(connection->removeProperty("sftpVersion")), 6);
    EXPECT_FALSE(connection->getProperty("sftpVersion").has_value());
    // Removing hands back the old value, so a second removal has nothing to return and yields an
    // empty std::any.
    EXPECT_FALSE(connection->removeProperty("sftpVersion").has_value());

    // No name is std::nullopt, which stays distinct from an empty name.
    EXPECT_EQ(connection->getUsername(), std::nullopt);
    connection->setUsername("alice");
    EXPECT_EQ(connection->getUsername(), "alice");
    EXPECT_EQ(connection->getRemoteIdentification(), "SSH-2.0-OpenSSH_9.2");
    manager.unregisterTransport(*transport);
}

} // namespace
