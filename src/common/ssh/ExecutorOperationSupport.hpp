#pragma once
// The base of an owner of named FIFO task queues. The tasks of one queue run
// one at a time, in the order added; different queues, and the queues of
// different owners, run in parallel on the context's executor.
#include "common/ssh/ExecutorService.hpp"
#include "common/util/ThreadChecks.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace common::ssh {

class ConnectionAwareTask;
class Context;

// Thread-safe: any thread may add tasks. No lock is held while a task runs.
// A task must not wait for a later task of its own queue.
class ExecutorOperationSupport {
public:
    // The ids of "ExecutorOperationSupport.in", ".out", ".events" and ".callbacks".
    static constexpr int32_t EXECUTOR_OPERATION_SUPPORT_IN = 0;
    static constexpr int32_t EXECUTOR_OPERATION_SUPPORT_OUT = 1;
    static constexpr int32_t EXECUTOR_OPERATION_SUPPORT_EVENTS = 2;
    static constexpr int32_t EXECUTOR_OPERATION_SUPPORT_CALLBACKS = 3;

    // One queue: its tasks and whether a worker run is submitted or under way.
    // A run holds the queue, never the owner, so an owner may go while the
    // last run of one of its queues finishes.
    class OperationTask : public std::enable_shared_from_this<OperationTask> {
    public:
        OperationTask(ExecutorOperationSupport& owner, int32_t id)
            : owner_(owner), ownerKey_(&owner), ownerName_(owner.getName()), id_(id) {}

        // Appends the task; submits a run when the queue is idle. A pool that
        // was shut down meanwhile gives way to the context's current one; when
        // that refuses too, the failure reaches the caller and the queue stays
        // idle, so the next task submits again and runs this one with it.
        void addTask(std::shared_ptr<ConnectionAwareTask> task);
        // Runs the task on the calling thread when nothing is queued or under
        // way, as a run of the queue would: one at a time, in order. Tasks
        // added meanwhile get a run of their own. False leaves it to the caller.
        bool runHereIfIdle(const std::shared_ptr<ConnectionAwareTask>& task);
        // Runs the queued tasks until the list is empty.
        void executeAllTasks();
        // The first call for a running queue of the owner submits a watcher
        // that waits for the queue's current run to end.
        void cleanupOperations();
        // The worker run, on a pool worker: goes on while tasks keep arriving, then ends.
        void run();

        bool isRunning() const;

    private:
        void submitRun(); // under mutex_
        size_t queuedCount() const;

        ExecutorOperationSupport& owner_; // only while the owner adds or cleans up
        const void* const ownerKey_;      // the owner's identity for thread checks, never followed
        const std::string ownerName_;     // for log lines of runs that may outlive the owner
        const int32_t id_;
        mutable std::mutex mutex_;
        std::vector<std::shared_ptr<ConnectionAwareTask>> tasks_;
        std::vector<std::shared_ptr<ConnectionAwareTask>> batch_; // touched by the run only; reused
        bool running_ = false;
        std::shared_ptr<ExecutorService::Run> currentRun_; // of the latest submission
    };

    explicit ExecutorOperationSupport(std::string name);
    ExecutorOperationSupport(const ExecutorOperationSupport&) = delete;
    ExecutorOperationSupport& operator=(const ExecutorOperationSupport&) = delete;
    virtual ~ExecutorOperationSupport();

    // Whose executor runs the queues.
    virtual Context& getContext() = 0;

    const std::string& getName() const noexcept { return name_; }

    // Any integer is a valid queue id; a queue is made on first use and kept.
    void addTask(int32_t queue, std::shared_ptr<ConnectionAwareTask> task);
    void addOutgoingTask(std::shared_ptr<ConnectionAwareTask> task);
    // The task on this thread when its queue is idle; false when not run.
    bool runTaskHereIfIdle(int32_t queue, const std::shared_ptr<ConnectionAwareTask>& task);
    bool runOutgoingTaskHereIfIdle(const std::shared_ptr<ConnectionAwareTask>& task);
    // Asks the running queues to clean up, then queues the final task on the
    // events queue, after what is already there; other queues are not waited for.
    void cleanupOperations(std::shared_ptr<ConnectionAwareTask> finalTask);
    // Whether the queue has a run submitted or under way; false for one never used.
    bool isQueueRunning(int32_t queue) const;
    // Debug builds: ends the process unless this thread runs a task of the
    // queue (or a task run in place from one).
    void assertOnQueue(int32_t queue, const common::util::ThreadChecks::Place& where =
                                          common::util::ThreadChecks::Place::here()) const noexcept {
        common::util::ThreadChecks::assertOnQueue(this, queue, where);
    }

private:
    OperationTask& queue(int32_t id); // queues live as long as their owner

    const std::string name_;
    mutable std::shared_mutex queuesMutex_;
    std::unordered_map<int32_t, std::shared_ptr<OperationTask>> queues_;
    std::atomic<bool> cleanupRequested_{false};
};

} // namespace common::ssh
