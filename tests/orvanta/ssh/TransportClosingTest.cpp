// The closing alone, on a scripted host with no socket and no transport: the
// host writes down each call in order, so the tests read the order of the
// end (DISCONNECT posted, written, our side shut, the timer, the close, the
// waits failed, the clean-up) as a list.
#include "common/ssh/SshException.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/TransportClosing.hpp"

#include "../../common/util/TestTime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvanta::ssh::TransportClosing;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ScriptedHost final : public TransportClosing::Host {
public:
    // ---- TransportClosing::Host
    void postDisconnect(int32_t reason, const std::string& description) override {
        note("post " + std::to_string(reason) + " " + description);
    }
    bool claimClose() override {
        std::scoped_lock lock(mutex_);
        if (claimed_) return false;
        claimed_ = true;
        return true;
    }
    void enterClosedState() override {
        note("closed state");
        std::scoped_lock lock(mutex_);
        open_ = false;
    }
    bool isOpen() const override {
        std::scoped_lock lock(mutex_);
        return open_;
    }
    bool hasConnection() const override { return connection; }
    void connectionEnded(const std::optional<std::string>& reason) override {
        note("ended " + TransportClosing::endText(reason));
    }
    bool onSelectorThread() const override {
        // Asked right before our DISCONNECT's wait: a test learns there that the wait begins.
        if (beforeOwnDisconnectWait) beforeOwnDisconnectWait();
        return selectorThread;
    }
    bool engineClose() override {
        if (!socket) return false;
        note("engine close");
        if (engineCloseFails) throw std::runtime_error("close failed");
        // The engine reports the close back, as the socket connection does.
        if (closing) closing->socketClosed();
        return true;
    }
    bool halfClose() override {
        note(halfCloseWorks ? "half-close" : "half-close failed");
        return halfCloseWorks;
    }
    void schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
        note("schedule " + std::to_string(delay.count()));
        if (!timers) throw std::runtime_error("no timer");
        {
            std::scoped_lock lock(mutex_);
            tasks_.push_back(task);
        }
        if (!runTimers) return; // the test fires it, or not
        timers_.emplace_back([this, delay, task = std::move(task)] {
            std::this_thread::sleep_for(delay);
            if (isOpen()) task();
        });
    }
    // Fires the timer scheduled nth, as the executor would once its delay passed.
    void fire(std::size_t nth) {
        std::function<void()> task;
        {
            std::scoped_lock lock(mutex_);
            task = tasks_.at(nth);
        }
        if (isOpen()) task();
    }
    void releaseSocket() override { note("release"); }
    void dropQueued() override { note("drop"); }
    void stopService() override { note("stop"); }
    void reportRemoteDisconnect(const std::string& description) override { note("report " + description); }
    void queueCleanup() override { note("cleanup"); }
    std::string remoteHostForLog() const override { return "127.0.0.1"; }

    ~ScriptedHost() { joinTimer(); }

    std::vector<std::string> calls() const {
        std::scoped_lock lock(mutex_);
        return calls_;
    }
    void joinTimer() {
        for (auto& timer : timers_)
            if (timer.joinable()) timer.join();
    }

    bool connection = true;
    bool socket = true;
    bool selectorThread = false;
    bool halfCloseWorks = true;
    bool timers = true;
    bool runTimers = false; // a thread closes after the delay
    bool engineCloseFails = false;
    TransportClosing* closing = nullptr;
    std::function<void()> beforeOwnDisconnectWait;

private:
    void note(std::string call) {
        std::scoped_lock lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    bool claimed_ = false;
    bool open_ = true;
    std::vector<std::function<void()>> tasks_;
    std::vector<std::thread> timers_; // the test's thread only
};

// The calls of the close handling after the claim, for a connection whose
// end names reason.
std::vector<std::string> closeHandling(const std::string& ended) {
    return {"closed state", "ended " + ended, "release", "drop", "stop", "cleanup"};
}

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::string textOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct Closing {
    explicit Closing(std::chrono::milliseconds wait = TransportClosing::OWN_DISCONNECT_WAIT)
        : future(std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1")),
          closing(host, future, "test-transport", wait) {
        host.closing = &closing;
    }
    ScriptedHost host;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future;
    TransportClosing closing;
};

TEST(TransportClosingTest, DisconnectPayloadIsReasonTextAndEmptyLanguage) {
    const std::vector<uint8_t> expected{1, 0, 0, 0, 11, 0, 0, 0, 3, 'b', 'y', 'e', 0, 0, 0, 0};
    EXPECT_EQ(TransportClosing::disconnectPayload(11, "bye"), expected);
    EXPECT_EQ(TransportClosing::endText(std::nullopt), "The connection was closed");
    EXPECT_EQ(TransportClosing::endText("gone"), "The connection was closed: gone");
}

// Our DISCONNECT is posted, and only once it is written does our side shut
// and the linger's timer start; the timer's close runs the close handling.
TEST(TransportClosingTest, DisconnectIsWrittenThenTheSocketCloses) {
    struct Row {
        const char* name;
        bool halfCloseWorks;
        bool timers;
        std::vector<std::string> afterWritten;
        bool draining;
    };
    const std::vector<Row> rows{
        {"the linger and its timer", true, true, {"half-close", "schedule 1000"}, true},
        {"no half-close: closed at once", false, true,
         joined({"half-close failed", "engine close"}, closeHandling("The connection was closed: bye")), false},
        {"no timer: closed at once", true, false,
         joined({"half-close", "schedule 1000", "engine close"}, closeHandling("The connection was closed: bye")),
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Closing c;
        c.host.halfCloseWorks = row.halfCloseWorks;
        c.host.timers = row.timers;
        c.closing.disconnect(11, "bye");
        const std::vector<std::string> posted{"post 11 bye", "schedule 1000"}; // the timer for an unread one
        EXPECT_EQ(c.host.calls(), posted);
        EXPECT_TRUE(c.closing.isOwnDisconnectPosted());
        EXPECT_FALSE(c.closing.isDraining());
        EXPECT_TRUE(c.closing.disconnectStarted().has_value());

        c.closing.disconnectSent(11, "bye");
        EXPECT_EQ(c.host.calls(), joined(posted, row.afterWritten));
        // The posting's timer, late, leaves a written DISCONNECT to its linger.
        if (row.timers && row.halfCloseWorks) {
            c.host.fire(0);
            EXPECT_EQ(c.host.calls(), joined(posted, row.afterWritten));
        }
        EXPECT_EQ(c.closing.isDraining(), row.draining);
        EXPECT_EQ(c.closing.disconnectFuture()->isDone(), !row.timers || !row.halfCloseWorks);
    }
}

// The peer never closes its side: the timer ends the linger after the wait.
TEST(TransportClosingTest, TheLingerEndsByItsTimer) {
    Closing c(40ms);
    c.host.runTimers = true;
    c.closing.disconnect(11, "bye");
    const auto written = Steady::now();
    c.closing.disconnectSent(11, "bye");
    EXPECT_FALSE(c.closing.disconnectFuture()->isDone());
    c.closing.disconnectFuture()->waitFor(5000ms);
    const auto took = Steady::now() - written;
    c.host.joinTimer();
    EXPECT_TRUE(c.closing.disconnectFuture()->isDone());
    EXPECT_GE(took, 40ms);
    EXPECT_LT(took, 5000ms);
    EXPECT_EQ(c.host.calls(), joined({"post 11 bye", "schedule 40", "half-close", "schedule 40", "engine close"},
                                     closeHandling("The connection was closed: bye")));
}

// A DISCONNECT of ours that is never written, whatever path posted it (a
// refusal, a time-out, a close with no kill after it): the socket closes
// after the wait from the posting, and a second DISCONNECT arms no timer.
TEST(TransportClosingTest, AnUnwrittenDisconnectIsFollowedByTheCloseAfterTheWait) {
    Closing c(40ms);
    c.host.runTimers = true;
    const auto posted = Steady::now();
    c.closing.disconnect(2, "bad packet");
    c.closing.disconnect(11, "later");
    c.closing.disconnectFuture()->waitFor(5000ms);
    const auto took = Steady::now() - posted;
    c.host.joinTimer();
    EXPECT_TRUE(c.closing.disconnectFuture()->isDone());
    EXPECT_GE(took, 40ms);
    EXPECT_LT(took, 5000ms);
    EXPECT_EQ(c.host.calls(), joined({"post 2 bad packet", "schedule 40", "post 11 later", "engine close"},
                                     closeHandling("The connection was closed: bad packet")));
    // Without a timer the DISCONNECT keeps its chance: nothing closes at once.
    Closing untimed;
    untimed.host.timers = false;
    untimed.closing.disconnect(11, "bye");
    EXPECT_EQ(untimed.host.calls(), (std::vector<std::string>{"post 11 bye", "schedule 1000"}));
    EXPECT_FALSE(untimed.closing.disconnectFuture()->isDone());
}

// A DISCONNECT that is never written holds a kill until the wait after its
// posting, no longer, in a cancelled call too; on the selector thread not at all.
TEST(TransportClosingTest, AKillGivesAnUnwrittenDisconnectItsWaitThenCloses) {
    struct Row {
        const char* name;
        bool cancelled;
        bool selectorThread;
        bool waits;
    };
    const std::vector<Row> rows{
        {"a plain call", false, false, true},
        {"a cancelled call", true, false, true},
        {"the selector thread", false, true, false},
    };
    // Long enough that a kill which does not wait, held up by a busy machine, still ends well before it.
    const auto wait = testsupport::scaled(250ms);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Closing c(wait);
        c.host.selectorThread = row.selectorThread;
        auto cancellation = std::make_shared<common::util::Cancellation>();
        if (row.cancelled) cancellation->cancel();
        const common::util::Cancellation::Scope scope(row.cancelled ? cancellation : nullptr);
        const auto start = Steady::now();
        c.closing.disconnect(2, "bad packet");
        EXPECT_NO_THROW(c.closing.kill());
        const auto took = Steady::now() - start;
        if (row.waits) {
            EXPECT_GE(took, wait - 5ms);
        } else {
            EXPECT_LT(took, wait - 5ms);
        }
        EXPECT_LT(took, wait + testsupport::scaled(5000ms));
        EXPECT_EQ(c.host.calls(), joined({"post 2 bad packet", "schedule " + std::to_string(wait.count()), "engine close"},
                                         closeHandling("The connection was closed: bad packet")));
        EXPECT_TRUE(c.closing.disconnectFuture()->isDone());
    }
    // Without a DISCONNECT of ours the kill closes at once.
    Closing c(wait);
    const auto start = Steady::now();
    c.closing.kill();
    EXPECT_LT(Steady::now() - start, wait - 5ms);
    EXPECT_EQ(c.host.calls(), joined({"engine close"}, closeHandling("The connection was closed")));
}

// The waits on the connection and the connect attempt fail naming the end:
// the peer's text first, else that of our first DISCONNECT, of any reason.
TEST(TransportClosingTest, TheWaitsFailNamingTheEnd) {
    struct Row {
        const char* name;
        std::optional<std::string> peerText; // a DISCONNECT from the peer
        int32_t ownReason;                   // our DISCONNECT before, 0 for none
        std::string ownText;
        std::string ended;
        std::string connectError;
    };
    const std::vector<Row> rows{
        {"the peer's text", "Too many authentication failures", 0, "",
         "The connection was closed: Too many authentication failures",
         "The connection was closed: Too many authentication failures"},
        {"the peer's empty text", "", 0, "", "The connection was closed", "The connection was closed"},
        {"the peer's text over ours", "bye", 2, "bad packet", "The connection was closed: bye",
         "The connection was closed: bye"},
        {"our protocol error", std::nullopt, 2, "bad packet", "The connection was closed: bad packet",
         "The connection was closed"},
        {"our host-key refusal", std::nullopt, 9, "The host key could not be verified.",
         "The connection was closed: The host key could not be verified.", "The connection was closed"},
        {"our idle time-out", std::nullopt, 11, "Remote exceeded idle timeout of 5 seconds for authenticated connections",
         "The connection was closed: Remote exceeded idle timeout of 5 seconds for authenticated connections",
         "The connection was closed"},
        {"our packet too long", std::nullopt, 1, "Packet length 40000 exceeds maximum 35000",
         "The connection was closed: Packet length 40000 exceeds maximum 35000", "The connection was closed"},
        {"our DISCONNECT with no text", std::nullopt, 11, "", "The connection was closed",
         "The connection was closed"},
        {"a plain close", std::nullopt, 0, "", "The connection was closed", "The connection was closed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Closing c;
        c.host.socket = false; // in memory: the close is the close handling itself
        if (row.ownReason != 0) c.closing.disconnect(row.ownReason, row.ownText);
        if (row.peerText) c.closing.takeDisconnect(TransportClosing::disconnectPayload(11, *row.peerText));
        else c.closing.closeSocket();
        const auto calls = c.host.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "ended " + row.ended), calls.end());
        if (row.peerText) {
            EXPECT_NE(std::find(calls.begin(), calls.end(), "report " + *row.peerText), calls.end());
        }
        ASSERT_TRUE(c.future->isDone());
        EXPECT_FALSE(c.future->isSuccess());
        const auto error = c.future->getLastError();
        ASSERT_TRUE(error);
        EXPECT_EQ(textOf(error), row.connectError);
        try {
            std::rethrow_exception(error);
        } catch (const common::ssh::SshException& e) {
            EXPECT_EQ(e.getReason(), common::ssh::SshException::CONNECTION_CLOSED);
        }
        EXPECT_TRUE(c.closing.disconnectFuture()->isDone());
        EXPECT_TRUE(c.closing.disconnectFuture()->isSuccess());
    }
}

// The socket closes and the close handling runs whatever the wait before did;
// the first failure is passed on after.
TEST(TransportClosingTest, AKillClosesTheSocketEvenIfTheWaitThrows) {
    const auto bound = testsupport::scaled(5000ms);
    Closing c(bound);
    c.closing.disconnect(11, "bye");
    // The wait breaks once it has begun: a failure before it would find the
    // future done and leave nothing to pass on.
    std::promise<void> waiting;
    c.host.beforeOwnDisconnectWait = [&waiting, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&waiting] { waiting.set_value(); });
    };
    std::thread breaker([&c, started = waiting.get_future()] {
        started.wait_for(testsupport::scaled(5000ms)); // a kill that never waits fails below
        std::this_thread::sleep_for(testsupport::scaled(20ms));
        c.closing.disconnectFuture()->fail(std::make_exception_ptr(std::runtime_error("the wait broke")));
    });
    const auto start = Steady::now();
    try {
        c.closing.kill();
        ADD_FAILURE() << "the wait's failure is passed on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the wait broke");
    }
    breaker.join();
    EXPECT_LT(Steady::now() - start, bound);
    EXPECT_EQ(c.host.calls(),
              joined({"post 11 bye", "schedule " + std::to_string(bound.count()), "engine close"},
                     closeHandling("The connection was closed: bye")));

    // A close that throws still leaves the close handling done.
    Closing failing;
    failing.host.engineCloseFails = true;
    EXPECT_THROW(failing.closing.kill(), std::runtime_error);
    EXPECT_EQ(failing.host.calls(), joined({"engine close"}, closeHandling("The connection was closed")));
}

// The close handling runs once, and its clean-up is queued once the
// connection exists, never twice.
TEST(TransportClosingTest, TheCloseCleanupIsQueuedExactlyOnce) {
    Closing c;
    c.host.socket = false;
    c.host.connection = false; // closed during the connect
    c.closing.closeSocket();
    c.closing.closeSocket();
    EXPECT_EQ(c.host.calls(), (std::vector<std::string>{"closed state", "release", "drop", "stop"}));
    c.host.connection = true; // the connect made it after all, and queues the clean-up
    c.closing.queueCloseCleanup();
    c.closing.queueCloseCleanup();
    c.closing.kill();
    EXPECT_EQ(c.host.calls(), (std::vector<std::string>{"closed state", "release", "drop", "stop", "cleanup"}));
}

} // namespace
