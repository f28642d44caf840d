#include "common/ssh/ExecutorService.hpp"

#include "common/logger/ThreadName.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SpinWait.hpp"

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <utility>

namespace common::ssh {

struct ExecutorService::Job {
    std::function<void()> work;
    std::shared_ptr<Run> run;
};

struct ExecutorService::State {
    explicit State(std::chrono::milliseconds idle) : idleTime(idle) {}

    const std::chrono::milliseconds idleTime;
    mutable std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable terminated;
    // Never longer than idleWorkers: a queued job always has a worker to take it.
    std::deque<Job> jobs;
    size_t idleWorkers = 0;
    size_t liveWorkers = 0;
    bool shutdown = false;
};

namespace {

std::atomic<unsigned> threadNumber{0};

std::exception_ptr shutDownError() {
    return std::make_exception_ptr(common::util::IllegalStateException("Executor has been shut down"));
}

void nameThisThread() {
    // Each worker counts as made by a factory of its own; log lines show the
    // whole name, the kernel keeps 15 characters of it.
    common::logger::ThreadName::set("pool-" + std::to_string(++threadNumber) + "-thread-1");
}

} // namespace

void ExecutorService::runJob(Job& job) {
    std::exception_ptr failure;
    try {
        job.work();
    } catch (...) {
        failure = std::current_exception();
    }
    job.work = nullptr; // what the work captured goes before its end is reported
    auto run = std::move(job.run);
    run->finish(std::move(failure));
}

void ExecutorService::workerLoop(const std::shared_ptr<State>& state, Job job) {
    nameThisThread();
    auto& s = *state;
    for (;;) {
        runJob(job);
        std::unique_lock lock(s.mutex);
        ++s.idleWorkers;
        const auto workOrEnd = [&] { return !s.jobs.empty() || s.shutdown; };
        bool gotWork;
        {
            common::util::SpinWait::Scope wait;
            gotWork = wait.spin(lock, workOrEnd) || s.workAvailable.wait_for(lock, s.idleTime, workOrEnd);
        }
        --s.idleWorkers;
        // After shutdown the work submitted before it still runs.
        if (!gotWork || (s.shutdown && s.jobs.empty())) {
            if (--s.liveWorkers == 0) s.terminated.notify_all();
            return;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
    }
}

bool ExecutorService::Run::hasEnded() const {
    std::scoped_lock lock(mutex_);
    return ended_;
}

void ExecutorService::Run::waitForEnd() const {
    std::unique_lock lock(mutex_);
    endedCv_.wait(lock, [&] { return ended_; });
    if (failure_) std::rethrow_exception(failure_);
}

void ExecutorService::Run::finish(std::exception_ptr failure) {
    {
        std::scoped_lock lock(mutex_);
        ended_ = true;
        failure_ = std::move(failure);
    }
    endedCv_.notify_all();
}

ExecutorService::ExecutorService(std::chrono::milliseconds idleTime) : state_(std::make_shared<State>(idleTime)) {}

ExecutorService::~ExecutorService() { shutdown(); }

std::shared_ptr<ExecutorService::Run> ExecutorService::submit(std::function<void()> work) {
    auto run = std::make_shared<Run>();
    auto& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        if (s.shutdown) throw common::util::IllegalStateException("Executor has been shut down");
        if (s.jobs.size() < s.idleWorkers) {
            s.jobs.push_back(Job{std::move(work), run});
            // Woken after the unlock, the worker does not wake only to wait for
            // the mutex; the state outlives this call (state_ holds it).
            lock.unlock();
            s.workAvailable.notify_one();
            return run;
        }
        ++s.liveWorkers;
    }
    try {
        std::thread(workerLoop, state_, Job{std::move(work), run}).detach();
    } catch (...) {
        std::scoped_lock lock(s.mutex);
        if (--s.liveWorkers == 0) s.terminated.notify_all();
        throw;
    }
    return run;
}

bool ExecutorService::isShutdown() const {
    std::scoped_lock lock(state_->mutex);
    return state_->shutdown;
}

void ExecutorService::shutdownNow() {
    std::deque<Job> dropped;
    {
        std::scoped_lock lock(state_->mutex);
        state_->shutdown = true;
        dropped.swap(state_->jobs);
    }
    state_->workAvailable.notify_all();
    for (auto& job : dropped) job.run->finish(shutDownError());
}

void ExecutorService::shutdown() {
    {
        std::scoped_lock lock(state_->mutex);
        state_->shutdown = true;
    }
    state_->workAvailable.notify_all();
}

bool ExecutorService::awaitTermination(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->terminated.wait_for(lock, timeout, [&] { return state_->liveWorkers == 0; });
}

size_t ExecutorService::getPoolSize() const {
    std::scoped_lock lock(state_->mutex);
    return state_->liveWorkers;
}

} // namespace common::ssh
