#pragma once
// Fake tools that stand for a call stalled on a server that stopped answering:
// "stall" waits until its call is cancelled (at most its own bound of 10 s),
// "stubborn" ignores the cancellation and returns late. Each records what its
// own clock saw, so tests assert on the handler's side, not on wall time alone.
// Test code only.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/McpSession.hpp"

namespace testsupport {

using mcp::protocol::CallCancellation;
using mcp::protocol::CallToolResult;
using mcp::protocol::Json;
using mcp::protocol::McpServer;
using mcp::protocol::McpSession;

class StallingTools {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kOwnBound{10'000};
    static constexpr std::chrono::milliseconds kStubbornFor{300};

    struct Run {
        std::string tool;
        bool cancelled = false;              // it saw its cancellation before it returned
        Clock::duration cancelToEnd{};       // from the cancellation to the end of its wait
    };

    void addTo(McpServer& server) {
        server.addTool({"stall", "", Json{{"type", "object"}},
                        [this](const Json&, McpSession&) { return stall(); }});
        server.addTool({"stubborn", "", Json{{"type", "object"}},
                        [this](const Json&, McpSession&) { return stubborn(); }});
    }

    bool waitStarted(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return started_ >= count; });
    }
    // The runs that ended, once `count` of them did; fewer when the time ran out.
    std::vector<Run> waitEnded(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return ended_.size() >= count; });
        return ended_;
    }
    int started() {
        std::scoped_lock lock(mutex_);
        return started_;
    }
    std::size_t endedCount() {
        std::scoped_lock lock(mutex_);
        return ended_.size();
    }

private:
    struct Signal { // one call's view of its cancellation
        std::mutex mutex;
        std::condition_variable fired;
        bool cancelled = false;
        Clock::time_point at;
    };

    CallToolResult stall() {
        auto signal = std::make_shared<Signal>();
        const auto call = CallCancellation::current();
        const std::size_t id = call ? call->onCancel([signal] {
            {
                std::scoped_lock lock(signal->mutex);
                signal->cancelled = true;
                signal->at = Clock::now();
            }
            signal->fired.notify_all();
        })
                                    : 0;
        noteStarted();
        Run run{"stall"};
        {
            std::unique_lock lock(signal->mutex);
            signal->fired.wait_for(lock, kOwnBound, [&] { return signal->cancelled; });
            run.cancelled = signal->cancelled;
            if (run.cancelled) run.cancelToEnd = Clock::now() - signal->at;
        }
        if (call) call->removeOnCancel(id);
        noteEnded(run);
        return CallToolResult::text(run.cancelled ? "stall saw its cancellation" : "stall ran out");
    }

    CallToolResult stubborn() {
        noteStarted();
        std::this_thread::sleep_for(kStubbornFor);
        const auto call = CallCancellation::current();
        noteEnded(Run{"stubborn", call && call->isCancelled()});
        return CallToolResult::text("stubborn finished");
    }

    void noteStarted() {
        {
            std::scoped_lock lock(mutex_);
            ++started_;
        }
        changed_.notify_all();
    }
    void noteEnded(Run run) {
        {
            std::scoped_lock lock(mutex_);
            ended_.push_back(std::move(run));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    std::vector<Run> ended_;
};

} // namespace testsupport
