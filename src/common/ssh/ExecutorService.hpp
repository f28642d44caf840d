#pragma once
// A cached pool of worker threads: a submission takes an idle worker or makes a
// new one, and a worker that stays idle for the idle time ends. Beside several
// busy workers it first waits a moment for one of them to come free. A stepped
// pool has no threads: its work waits until its owner runs it (runPending), for
// a process that drives its connections itself one step at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace common::ssh {

// Thread-safe. Workers are detached and share the pool's state, so destroying
// the pool while work runs is safe: it stops the pool, and the work already
// submitted runs and ends on its own. Running work is never interrupted.
class ExecutorService {
public:
    // The end of one submitted run.
    class Run {
    public:
        bool hasEnded() const;
        // Returns when the run has ended; rethrows what the work threw. Work
        // dropped by a shutdown before it started fails with IllegalStateException.
        void waitForEnd() const;

    private:
        friend class ExecutorService;
        void finish(std::exception_ptr failure);

        mutable std::mutex mutex_;
        mutable std::condition_variable endedCv_;
        bool ended_ = false;
        std::exception_ptr failure_;
    };

    static constexpr std::chrono::milliseconds DEFAULT_IDLE_TIME{60000};
    // Idle workers kept beyond this many end at once: a burst of short work
    // (a few hundred connects at a time) would otherwise leave its threads
    // for the whole idle time. A few cover the short runs of many busy sessions; each kept beyond that
    // is a thread a server beside hundreds of stalled calls has to spare.
    static constexpr std::size_t MAX_IDLE_WORKERS = 4;
    // Work that finds no idle worker while this many are busy waits up to the
    // moment for one to come free, in the order submitted; the timer thread
    // makes a thread for it once the moment has passed. Runs are mostly tens
    // of microseconds, so a burst (a few hundred connects or time-outs at
    // once) takes turns on the busy workers instead of a thread each; work
    // that blocks costs the moment. Fewer busy than this never wait.
    static constexpr std::size_t BUSY_BEFORE_WAITING = 4;
    static constexpr std::chrono::microseconds WORKER_WAIT{1000};

    struct Stepped {};

    explicit ExecutorService(std::chrono::milliseconds idleTime = DEFAULT_IDLE_TIME);
    explicit ExecutorService(Stepped);
    ExecutorService(const ExecutorService&) = delete;
    ExecutorService& operator=(const ExecutorService&) = delete;
    // shutdown: the last owner letting go drops no work it accepted; a
    // stepped pool's work not yet run fails as after shutdownNow.
    ~ExecutorService();

    // IllegalStateException once the pool has been shut down.
    std::shared_ptr<Run> submit(std::function<void()> work);
    // Submits the work once the delay has passed, so that no worker waits for
    // it: a timer thread of the pool's own hands it over (a stepped pool's
    // first runPending after the delay runs it). IllegalStateException once
    // the pool has been shut down; work not yet due at a shutdown is dropped
    // unrun, as is work the pool refuses when it falls due.
    void schedule(std::chrono::milliseconds delay, std::function<void()> work);
    bool isShutdown() const;
    // Refuses new work, drops what has not started and lets idle workers end.
    void shutdownNow();
    // Refuses new work; what was submitted before still runs, then the
    // workers end.
    void shutdown();
    // Whether every worker, and the timer thread, has ended within the time
    // (after shutdownNow).
    bool awaitTermination(std::chrono::milliseconds timeout);
    // Workers alive now, busy or idle; the timer thread is none of them.
    size_t getPoolSize() const;

    // A stepped pool's work on the calling thread, in the order submitted,
    // with what it submits meanwhile; the number of runs. Zero for a pool of
    // threads. Work that waits for later work of the pool would wait in vain.
    size_t runPending();

private:
    struct State;
    struct Job;
    struct Idle;
    struct Waiting;
    static void workerLoop(const std::shared_ptr<State>& state, Job job);
    static void timerLoop(const std::shared_ptr<State>& state);
    // Under the state's lock; false when no thread could be made.
    static bool startTimerThread(const std::shared_ptr<State>& state);
    // Under the state's lock, released while the thread is made: a worker for
    // the first waiting work.
    static void startWorkerFor(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock);
    static std::shared_ptr<Run> submitTo(const std::shared_ptr<State>& state, std::function<void()> work);
    static void runJob(Job& job);

    std::shared_ptr<State> state_;
};

} // namespace common::ssh
