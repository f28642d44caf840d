#pragma once
// Fakes for the task queue and event tests: a connection, a context with a
// private executor, a queue owner and a task made of a function.
#include "common/events/Event.hpp"
#include "common/events/EventTrigger.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/Context.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/ssh/ExecutorService.hpp"
#include "common/ssh/SshConnection.hpp"
#include "common/ssh/SshConnectionManager.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// A one-shot signal with a bounded wait, so that a broken test fails instead of hanging.
class Gate {
public:
    void open() {
        {
            std::scoped_lock lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool waitOpen(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class FakeConnection : public common::ssh::SshConnection, public common::events::EventTrigger {
public:
    explicit FakeConnection(common::ssh::SshConnectionManager& manager) : manager_(manager) {}
    common::ssh::SshConnectionManager& getConnectionManager() override { return manager_; }

    void fireEvent(const common::events::Event& event) override {
        if (onEvent) onEvent(event);
        std::scoped_lock lock(mutex_);
        codes_.push_back(event.getCode());
    }
    std::vector<uint32_t> codes() {
        std::scoped_lock lock(mutex_);
        return codes_;
    }

    std::function<void(const common::events::Event&)> onEvent; // set before firing

private:
    common::ssh::SshConnectionManager& manager_;
    std::mutex mutex_;
    std::vector<uint32_t> codes_;
};

class FunctionTask : public common::ssh::ConnectionAwareTask {
public:
    FunctionTask(std::shared_ptr<common::ssh::SshConnection> connection, std::function<void()> work)
        : ConnectionAwareTask(std::move(connection)), work_(std::move(work)) {}

protected:
    void doTask() override { work_(); }

private:
    std::function<void()> work_;
};

class TestContext : public common::ssh::Context {
public:
    explicit TestContext(std::shared_ptr<common::ssh::ExecutorService> executor = nullptr)
        : executor_(executor ? std::move(executor) : std::make_shared<common::ssh::ExecutorService>()) {}
    std::shared_ptr<common::ssh::ExecutorService> getExecutorService() override {
        ++requests;
        std::scoped_lock lock(mutex_);
        auto handed = executor_;
        if (next_) executor_ = std::exchange(next_, nullptr);
        return handed;
    }
    std::shared_ptr<common::ssh::ExecutorService> executor() const {
        std::scoped_lock lock(mutex_);
        return executor_;
    }
    // The next request still gets the current pool; later ones get this one,
    // as when the process's pool is replaced while a caller holds the old.
    void replaceAfterNextRequest(std::shared_ptr<common::ssh::ExecutorService> next) {
        std::scoped_lock lock(mutex_);
        next_ = std::move(next);
    }
    void replace(std::shared_ptr<common::ssh::ExecutorService> executor) {
        std::scoped_lock lock(mutex_);
        executor_ = std::move(executor);
    }

    std::atomic<int> requests{0}; // one per submitted run or watcher

private:
    mutable std::mutex mutex_;
    std::shared_ptr<common::ssh::ExecutorService> executor_; // under mutex_
    std::shared_ptr<common::ssh::ExecutorService> next_;     // under mutex_
};

class TestOwner : public common::ssh::ExecutorOperationSupport {
public:
    explicit TestOwner(common::ssh::Context& context, std::string name = "test-owner")
        : ExecutorOperationSupport(std::move(name)), context_(context) {}
    common::ssh::Context& getContext() override { return context_; }

private:
    common::ssh::Context& context_;
};

} // namespace test_support
