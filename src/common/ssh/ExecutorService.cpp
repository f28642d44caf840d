#include "common/ssh/ExecutorService.hpp"

#include "common/logger/ThreadName.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SpinWait.hpp"
#include "common/util/ThreadChecks.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace common::ssh {

struct ExecutorService::Job {
    std::function<void()> work;
    std::shared_ptr<Run> run;
};

// An idle worker waits on its own slot. The last to go idle is the first given
// work, as a stack: its CPU and its spin budget are the warmest, and a worker
// that idles longest is the one left to end; one that finds enough others
// idle ends at once.
struct ExecutorService::Idle {
    std::condition_variable wake;
    std::optional<Job> job;
};

// A run no worker was free for, and when a thread is made for it if none
// comes free before.
struct ExecutorService::Waiting {
    Job job;
    std::chrono::steady_clock::time_point until;
};

struct ExecutorService::State {
    State(std::chrono::milliseconds idle, bool stepped) : idleTime(idle), stepped(stepped) {}

    const std::chrono::milliseconds idleTime;
    const bool stepped;
    std::deque<Job> pending; // a stepped pool's, until runPending
    mutable std::mutex mutex;
    std::condition_variable terminated;
    std::vector<Idle*> idle;   // waiting for work, the newest last
    std::vector<Idle*> handed; // given work they have not taken yet
    std::deque<Waiting> waiting; // oldest first; the workers take it before they go idle
    size_t liveWorkers = 0;
    bool shutdown = false;
    // Work waiting for its time, earliest first; equal times keep their order.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
    std::condition_variable timersChanged;
    bool timerThread = false; // one runs, holding the state; it also makes the workers waiting work is owed
};

namespace {

std::atomic<unsigned> threadNumber{0};

using Timers = std::multimap<std::chrono::steady_clock::time_point, std::function<void()>>;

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
    const common::util::ThreadChecks::RoleScope role(common::util::ThreadChecks::Role::POOL, "pool worker");
    auto& s = *state;
    for (;;) {
        runJob(job);
        std::unique_lock lock(s.mutex);
        if (!s.waiting.empty()) { // after shutdown too: it was accepted before
            job = std::move(s.waiting.front().job);
            s.waiting.pop_front();
            continue;
        }
        // After shutdown the work handed out before it still runs.
        Idle self;
        if (!s.shutdown && s.idle.size() < MAX_IDLE_WORKERS) {
            s.idle.push_back(&self);
            const auto givenOrEnd = [&] { return self.job.has_value() || s.shutdown; };
            common::util::SpinWait::Scope wait;
            if (!wait.spin(lock, givenOrEnd)) self.wake.wait_for(lock, s.idleTime, givenOrEnd);
            std::erase(s.idle, &self);
            std::erase(s.handed, &self);
        }
        if (!self.job) {
            // OpenSSL's per-thread state (its random generators) goes now, while
            // the worker still counts, not in a thread-exit handler that a
            // process ending meanwhile would never run.
            lock.unlock();
            ::OPENSSL_thread_stop();
            lock.lock();
            if (--s.liveWorkers == 0) s.terminated.notify_all();
            return;
        }
        job = std::move(*self.job);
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

ExecutorService::ExecutorService(std::chrono::milliseconds idleTime)
    : state_(std::make_shared<State>(idleTime, false)) {}

ExecutorService::ExecutorService(Stepped) : state_(std::make_shared<State>(DEFAULT_IDLE_TIME, true)) {}

ExecutorService::~ExecutorService() {
    // A stepped pool's waiting work has nobody left to run it: dropped, so
    // that no wait on it lasts for ever.
    try {
        if (state_->stepped) shutdownNow();
        else shutdown();
    } catch (...) {
        // out of memory for the list of dropped work: the workers end on their own
    }
}

std::shared_ptr<ExecutorService::Run> ExecutorService::submit(std::function<void()> work) {
    return submitTo(state_, std::move(work));
}

std::shared_ptr<ExecutorService::Run> ExecutorService::submitTo(const std::shared_ptr<State>& state,
                                                                std::function<void()> work) {
    auto run = std::make_shared<Run>();
    auto& s = *state;
    {
        std::scoped_lock lock(s.mutex);
        if (s.shutdown) throw common::util::IllegalStateException("Executor has been shut down");
        if (s.stepped) {
            s.pending.push_back(Job{std::move(work), run});
            return run;
        }
        if (!s.idle.empty()) {
            Idle* worker = s.idle.back();
            s.idle.pop_back();
            worker->job = Job{std::move(work), run};
            s.handed.push_back(worker);
            // Under the lock: the worker, once it has the job, leaves and its slot with it.
            worker->wake.notify_one();
            return run;
        }
        // With several busy, one is likely to come free within the moment: a
        // burst of short runs takes turns on a few threads instead of a
        // thread each. Work that blocks only costs the moment.
        if (s.liveWorkers >= BUSY_BEFORE_WAITING && startTimerThread(state)) {
            s.waiting.push_back(Waiting{Job{std::move(work), run}, std::chrono::steady_clock::now() + WORKER_WAIT});
            if (s.waiting.size() == 1) s.timersChanged.notify_one();
            return run;
        }
        ++s.liveWorkers;
    }
    try {
        std::thread(workerLoop, state, Job{std::move(work), run}).detach();
    } catch (...) {
        std::scoped_lock lock(s.mutex);
        if (--s.liveWorkers == 0) s.terminated.notify_all();
        throw;
    }
    return run;
}

void ExecutorService::schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    auto& s = *state_;
    std::scoped_lock lock(s.mutex);
    if (s.shutdown) throw common::util::IllegalStateException("Executor has been shut down");
    const auto at = s.timers.emplace(std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0)),
                                     std::move(work));
    if (s.stepped) return;
    if (s.timerThread) {
        if (at == s.timers.begin()) s.timersChanged.notify_one(); // sooner than it waits for
        return;
    }
    if (!startTimerThread(state_)) {
        s.timers.erase(at);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no timer thread");
    }
}

bool ExecutorService::startTimerThread(const std::shared_ptr<State>& state) {
    auto& s = *state;
    if (s.timerThread) return true;
    try {
        std::thread(timerLoop, state).detach(); // it waits for the caller's lock first
    } catch (...) {
        return false;
    }
    s.timerThread = true;
    return true;
}

void ExecutorService::startWorkerFor(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock) {
    auto& s = *state;
    auto owed = std::make_shared<Job>(std::move(s.waiting.front().job));
    s.waiting.pop_front();
    ++s.liveWorkers;
    lock.unlock();
    try {
        std::thread([state, owed] { workerLoop(state, std::move(*owed)); }).detach();
        lock.lock();
    } catch (...) {
        // No thread to be had: first in line again, for a worker coming free
        // or the next try a moment later.
        lock.lock();
        if (--s.liveWorkers == 0) s.terminated.notify_all();
        s.waiting.push_front(Waiting{std::move(*owed), std::chrono::steady_clock::now() + WORKER_WAIT});
    }
}

void ExecutorService::timerLoop(const std::shared_ptr<State>& state) {
    try {
        common::logger::ThreadName::set("pool-" + std::to_string(++threadNumber) + "-timer");
    } catch (...) {
        // unnamed, it times all the same
    }
    auto& s = *state;
    Timers dropped;
    std::unique_lock lock(s.mutex);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Waiting work is owed its worker after a shutdown too.
        if (!s.waiting.empty() && s.waiting.front().until <= now) {
            startWorkerFor(state, lock);
            continue;
        }
        if (s.shutdown) {
            dropped.swap(s.timers);
            if (s.waiting.empty()) break;
        }
        if (s.timers.empty() && s.waiting.empty()) {
            // Idle as long as a worker may be, then gone until the next schedule.
            if (!s.timersChanged.wait_for(lock, s.idleTime,
                                          [&] { return s.shutdown || !s.timers.empty() || !s.waiting.empty(); }))
                break;
            continue;
        }
        // Copies: the entries may go while this waits.
        auto next = s.waiting.empty() ? std::chrono::steady_clock::time_point::max() : s.waiting.front().until;
        if (!s.timers.empty()) next = std::min(next, s.timers.begin()->first);
        if (now < next) {
            s.timersChanged.wait_until(lock, next);
            continue;
        }
        const auto first = s.timers.begin();
        auto work = std::move(first->second);
        s.timers.erase(first);
        lock.unlock();
        try {
            submitTo(state, std::move(work));
        } catch (...) {
            // refused by a shutdown, or no thread to be had: dropped
        }
        lock.lock();
    }
    s.timerThread = false;
    s.terminated.notify_all();
    lock.unlock();
    dropped.clear(); // what the work captured goes without the lock
}

bool ExecutorService::isShutdown() const {
    std::scoped_lock lock(state_->mutex);
    return state_->shutdown;
}

size_t ExecutorService::runPending() {
    auto& s = *state_;
    size_t ran = 0;
    for (;;) {
        Job job;
        {
            std::scoped_lock lock(s.mutex);
            const auto now = std::chrono::steady_clock::now();
            while (!s.timers.empty() && s.timers.begin()->first <= now) {
                s.pending.push_back(Job{std::move(s.timers.begin()->second), std::make_shared<Run>()});
                s.timers.erase(s.timers.begin());
            }
            if (s.pending.empty()) return ran;
            job = std::move(s.pending.front());
            s.pending.pop_front();
        }
        // The driver stands in for a worker while the work runs.
        const common::util::ThreadChecks::RoleScope role(common::util::ThreadChecks::Role::POOL, "stepped pool");
        runJob(job); // unlocked: the work may submit more
        ++ran;
    }
}

void ExecutorService::shutdownNow() {
    std::vector<Job> dropped;
    Timers timers;
    {
        std::scoped_lock lock(state_->mutex);
        state_->shutdown = true;
        timers.swap(state_->timers);
        state_->timersChanged.notify_all();
        for (auto& job : state_->pending) dropped.push_back(std::move(job));
        state_->pending.clear();
        for (Idle* worker : state_->handed) {
            dropped.push_back(std::move(*worker->job));
            worker->job.reset();
        }
        state_->handed.clear();
        for (auto& waiting : state_->waiting) dropped.push_back(std::move(waiting.job));
        state_->waiting.clear();
        for (Idle* worker : state_->idle) worker->wake.notify_one();
    }
    for (auto& job : dropped) job.run->finish(shutDownError());
}

void ExecutorService::shutdown() {
    Timers timers; // not yet due: dropped, and freed without the lock
    std::scoped_lock lock(state_->mutex);
    state_->shutdown = true;
    timers.swap(state_->timers);
    state_->timersChanged.notify_all();
    for (Idle* worker : state_->idle) worker->wake.notify_one();
}

bool ExecutorService::awaitTermination(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->terminated.wait_for(lock, timeout,
                                       [&] { return state_->liveWorkers == 0 && !state_->timerThread; });
}

size_t ExecutorService::getPoolSize() const {
    std::scoped_lock lock(state_->mutex);
    return state_->liveWorkers;
}

} // namespace common::ssh
