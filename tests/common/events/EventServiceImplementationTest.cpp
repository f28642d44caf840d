/*
 * Checks how the event service hands a fired event first to the connection it carries as an
 * attribute and then to its registered listeners, and how it turns event codes into names.
 * Recorder listeners and the FakeConnection note the codes that reach them, so a test registers
 * them, fires events and then compares what was noted. The fixture gives a test its own service,
 * so listeners registered in one test are not seen by the next. The last test is the exception and
 * looks at the instance shared by the process.
 */
#include "common/events/EventServiceImplementation.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "ssh/TaskTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::events::Event;
using common::events::EventCodes;
using common::events::EventListener;
using common::events::EventServiceImplementation;
using test_support::FakeConnection;

// Records what it gets and where; may act on each event.
class Recorder : public EventListener {
public:
    // The log is borrowed, not owned, and must outlive the recorder; with null, only the
    // recorder's own lists are filled.
    explicit Recorder(std::vector<std::string>* log = nullptr, std::string name = "") : log_(log), name_(std::move(name)) {}
    void processEvent(const Event& event) override {
        {
            std::scoped_lock lock(mutex_);
            codes_.push_back(event.getCode());
            threads_.push_back(std::this_thread::get_id());
            // Each recorder locks its own mutex, so recorders that share a log must not be called
            // from several threads at once.
            if (log_) log_->push_back(name_);
        }
        // Runs after the lock is released, because an action may fire another event that comes
        // back to this recorder, and the mutex is not recursive. The code is already stored by
        // then, so an event whose action throws still counts.
        if (action) action(event);
    }
    std::vector<uint32_t> codes() {
        std::scoped_lock lock(mutex_);
        return codes_;
    }
    std::vector<std::thread::id> threads() {
        std::scoped_lock lock(mutex_);
        return threads_;
    }
    // Not covered by the mutex, so it has to be set before events can arrive.
    std::function<void(const Event&)> action;

private:
    std::mutex mutex_;
    std::vector<uint32_t> codes_;
    std::vector<std::thread::id> threads_;
    std::vector<std::string>* log_;
    std::string name_;
};

class EventServiceImplementationTest : public ::testing::Test {
protected:
    EventServiceImplementation service;
    // Must stay above the connection, which is constructed from it.
    orvanta::ssh::ConnectionManager manager{"test"};
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>(manager);
};

TEST_F(EventServiceImplementationTest, DeliversToTheConnectionThenToGlobalListenersOnTheFiringThread) {
    std::vector<std::string> order;
    connection->onEvent = [&](const Event&) { order.push_back("connection"); };
    auto first = std::make_shared<Recorder>(&order, "first");
    auto second = std::make_shared<Recorder>(&order, "second");
    service.addListener(first);
    service.addListener(second);
    // Fires from a second thread, so that delivery on any thread other than the caller's would
    // show up as a different thread id.
    std::thread firing([&] {
        Event e(this, EventCodes::EVENT_DISCONNECTED, true);
        e.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
        service.fireEvent(e);
        // Checked straight after fireEvent returns, which also shows that delivery has finished by
        // then rather than being queued.
        EXPECT_EQ(first->threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
    });
    // The join has to come before order is read, as that vector has no lock of its own.
    firing.join();
    EXPECT_EQ(order, (std::vector<std::string>{"connection", "first", "second"}));
    EXPECT_EQ(connection->codes(), std::vector<uint32_t>{EventCodes::EVENT_DISCONNECTED});
    EXPECT_EQ(second->codes(), std::vector<uint32_t>{EventCodes::EVENT_DISCONNECTED});
}

TEST_F(EventServiceImplementationTest, EventWithoutAConnectionReachesOnlyGlobalListeners) {
    auto global = std::make_shared<Recorder>();
    service.addListener(global);
    // Three ways to have no usable connection: the attribute is absent, holds text, or holds null.
    // None may stop the global listener from getting the event.
    const struct {
        const char* name;
        std::function<void(Event&)> add;
    } CASES[] = {
        {"NoConnectionAttribute", [](Event& e) { e.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, "/tmp/a"); }},
        {"ConnectionHoldsText", [](Event& e) { e.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, "not one"); }},
        {"ConnectionHoldsNothing", [](Event& e) { e.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, nullptr); }},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        Event e(nullptr, EventCodes::EVENT_SFTP_FILE_OPENED, true);
        c.add(e);
        service.fireEvent(e);
    }
    // No event here carries the fixture's connection, so it must have noted nothing.
    EXPECT_TRUE(connection->codes().empty());
    EXPECT_EQ(global->codes().size(), std::size(CASES));
    // With no global listener at all, firing does nothing but must not fail.
    service.removeListener(global);
    service.fireEvent(Event(nullptr, EventCodes::EVENT_SFTP_FILE_OPENED, true));
    // Still three, one for each case: the event fired after the removal did not reach the former
    // listener.
    EXPECT_EQ(global->codes().size(), std::size(CASES));
}

// The connection and the first listener both throw, and each failure must be contained on its own.
// One try block around the whole delivery would already end at the connection, and neither
// listener would be reached.
TEST_F(EventServiceImplementationTest, FailingListenerOrConnectionKeepsTheOthersFromNothing) {
    connection->onEvent = [](const Event&) { throw std::runtime_error("connection"); };
    auto failing = std::make_shared<Recorder>();
    failing->action = [](const Event&) { throw std::runtime_error("listener"); };
    auto after = std::make_shared<Recorder>();
    service.addListener(failing);
    service.addListener(after);
    Event e(nullptr, EventCodes::EVENT_KEY_EXCHANGE_FAILURE, true);
    e.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
    EXPECT_NO_THROW(service.fireEvent(e));
    EXPECT_EQ(failing->codes().size(), 1u);
    EXPECT_EQ(after->codes(), std::vector<uint32_t>{EventCodes::EVENT_KEY_EXCHANGE_FAILURE});
}

// While CONNECTED is being delivered, the first listener fires NEGOTIATED_PROTOCOL, which runs to
// its end inside the outer delivery. The second listener therefore sees the inner event before
// CONNECTED. The first has removed itself by the time DISCONNECTED is fired.
TEST_F(EventServiceImplementationTest, ListenerMayFireAndUnregisterFromInsideDelivery) {
    auto reacting = std::make_shared<Recorder>();
    // Captures the shared pointer by reference; a copy would make the recorder own itself through
    // its action and never be freed.
    reacting->action = [&](const Event& event) {
        // The nested event returns to this same listener, so without the check it would fire again
        // without end.
        if (event.getCode() != EventCodes::EVENT_CONNECTED) return;
        service.fireEvent(Event(nullptr, EventCodes::EVENT_NEGOTIATED_PROTOCOL, true));
        service.removeListener(reacting);
    };
    auto other = std::make_shared<Recorder>();
    service.addListener(reacting);
    service.addListener(other);
    service.fireEvent(Event(nullptr, EventCodes::EVENT_CONNECTED, true));
    service.fireEvent(Event(nullptr, EventCodes::EVENT_DISCONNECTED, true));
    EXPECT_EQ(reacting->codes(),
              (std::vector<uint32_t>{EventCodes::EVENT_CONNECTED, EventCodes::EVENT_NEGOTIATED_PROTOCOL}));
    // The delivery under way finished with the list it started with.
    EXPECT_EQ(other->codes(), (std::vector<uint32_t>{EventCodes::EVENT_NEGOTIATED_PROTOCOL, EventCodes::EVENT_CONNECTED,
                                                     EventCodes::EVENT_DISCONNECTED}));
}

TEST_F(EventServiceImplementationTest, ConcurrentFiringWhileListenersComeAndGo) {
    auto steady = std::make_shared<Recorder>();
    // Registered before any thread starts, so it has to receive every event in spite of the
    // changes around it.
    service.addListener(steady);
    constexpr int FIRERS = 4;
    constexpr int EACH = 500;
    std::atomic<bool> stop{false};
    // Keeps adding and removing a short-lived listener, so the list changes while other threads
    // deliver from it.
    std::thread churn([&] {
        while (!stop) {
            auto passing = std::make_shared<Recorder>();
            service.addListener(passing);
            service.removeListener(passing);
        }
    });
    std::vector<std::thread> firers;
    for (int i = 0; i < FIRERS; ++i) {
        firers.emplace_back([&] {
            for (int k = 0; k < EACH; ++k) {
                Event e(nullptr, EventCodes::EVENT_SFTP_FILE_CLOSED, true);
                e.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
                service.fireEvent(e);
                // The result is not needed; the call puts name lookups from four threads side by
                // side.
                service.getEventName(e.getCode());
            }
        });
    }
    for (auto& t : firers) t.join();
    // Set only after the firing threads are done, so the list keeps changing for as long as events
    // are sent.
    stop = true;
    churn.join();
    // Four threads with 500 events each give 2000, with none lost or delivered twice.
    EXPECT_EQ(steady->codes().size(), static_cast<size_t>(FIRERS * EACH));
    EXPECT_EQ(connection->codes().size(), static_cast<size_t>(FIRERS * EACH));
}

// A code without a constant comes out as lower-case hex with no prefix or padding: 0xABCDEF01
// gives "abcdef01" and 0 gives "0".
TEST_F(EventServiceImplementationTest, NamesCodesByTheirConstantOrTheirHexDigits) {
    const struct {
        uint32_t code;
        const char* name;
    } CASES[] = {
        {0x12345, "12345"},
        {0x00FF0025, "EVENT_SFTP_FILE_CLOSED"},
        {EventCodes::EVENT_SFTP_FILE_DELETED, "EVENT_SFTP_FILE_DELETED"},
        {EventCodes::EVENT_KEY_EXCHANGE_INIT, "EVENT_KEY_EXCHANGE_INIT"},
        {0xABCDEF01, "abcdef01"},
        {0, "0"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service.getEventName(c.code), c.name);
        EXPECT_EQ(service.getEventName(c.code), c.name); // the second answer, from the cache for a constant
    }
    for (const auto& entry : EventCodes::eventCodes()) EXPECT_EQ(service.getEventName(entry.code), entry.name);
}

TEST(EventServiceImplementationInstanceTest, IsOneServiceForTheProcess) {
    auto& a = EventServiceImplementation::getInstance();
    EventServiceImplementation* b = nullptr;
    // Asks from another thread, since an instance kept per thread would have a different address
    // there. The join makes b ready to read.
    std::thread([&] { b = &EventServiceImplementation::getInstance(); }).join();
    EXPECT_EQ(&a, b);
}

} // namespace
