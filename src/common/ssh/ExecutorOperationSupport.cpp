#include "common/ssh/ExecutorOperationSupport.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/Context.hpp"
#include "common/util/Errors.hpp"

#include <mutex>
#include <utility>

namespace common::ssh {

using common::logger::Log;

void ExecutorOperationSupport::OperationTask::addTask(std::shared_ptr<ConnectionAwareTask> task) {
    std::scoped_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (running_) return; // the running worker takes it
    Log::trace("{}: Starting new subsystem task", ownerName_);
    submitRun();
    running_ = true;
}

void ExecutorOperationSupport::OperationTask::submitRun() {
    // Submitting under the queue's lock keeps the current run exact; the
    // executor's lock nests inside and never calls out.
    auto& context = owner_.getContext();
    auto executor = context.getExecutorService();
    auto work = [self = shared_from_this()] { self->run(); };
    try {
        currentRun_ = executor->submit(work);
    } catch (const common::util::IllegalStateException&) {
        // Shut down between asking and submitting; the context may hold a new pool.
        auto current = context.getExecutorService();
        if (current == executor) throw;
        currentRun_ = current->submit(std::move(work));
    }
}

bool ExecutorOperationSupport::OperationTask::runHereIfIdle(const std::shared_ptr<ConnectionAwareTask>& task) {
    {
        std::scoped_lock lock(mutex_);
        if (running_ || !tasks_.empty()) return false;
        running_ = true; // what is added now waits for this task
    }
    try {
        const common::util::ThreadChecks::QueueScope turn(ownerKey_, id_);
        task->run();
    } catch (...) {
        Log::error("{}: Caught exception in operation remainingTasks={}", std::current_exception(), ownerName_,
                   queuedCount());
    }
    std::scoped_lock lock(mutex_);
    if (tasks_.empty()) {
        running_ = false;
        return true;
    }
    try {
        submitRun();
    } catch (...) {
        // The next task added submits again and runs these with it.
        running_ = false;
        Log::error("{}: Failed to start the queue's run", std::current_exception(), ownerName_);
    }
    return true;
}

void ExecutorOperationSupport::OperationTask::executeAllTasks() {
    for (;;) {
        {
            std::scoped_lock lock(mutex_);
            if (tasks_.empty()) return;
            batch_.swap(tasks_); // tasks added meanwhile form the next batch, in order
        }
        for (size_t i = 0; i < batch_.size(); ++i) {
            auto& task = batch_[i];
            if (!task) {
                Log::warn("{}: Unexpected null task in operation queue", ownerName_);
                continue;
            }
            try {
                const common::util::ThreadChecks::QueueScope turn(ownerKey_, id_);
                task->run();
            } catch (...) {
                // Only a failure outside the task's own handling gets here;
                // the queue goes on with the next task.
                if (Log::isErrorEnabled())
                    Log::error("{}: Caught exception in operation remainingTasks={}", std::current_exception(),
                               ownerName_, batch_.size() - i - 1 + queuedCount());
            }
            task.reset(); // a finished task goes now, not with the batch
        }
        batch_.clear();
    }
}

void ExecutorOperationSupport::OperationTask::run() {
    common::util::ThreadChecks::assertOnPool();
    Log::trace("{}: Operation task is starting", ownerName_);
    for (;;) {
        executeAllTasks();
        Log::trace("{}: No more tasks, will wait for a few more seconds before completing task", ownerName_);
        std::scoped_lock lock(mutex_);
        // Every append holds this lock too: a task added from here on finds
        // running false and submits a new run, so none is left behind.
        running_ = !tasks_.empty();
        if (!running_) break;
    }
    Log::trace("{}: Operation task has ended", ownerName_);
}

size_t ExecutorOperationSupport::OperationTask::queuedCount() const {
    std::scoped_lock lock(mutex_);
    return tasks_.size();
}

void ExecutorOperationSupport::OperationTask::cleanupOperations() {
    std::scoped_lock lock(mutex_);
    if (owner_.cleanupRequested_.exchange(true)) return;
    Log::trace("{}: Submitting clean up operation to executor service", ownerName_);
    auto executor = owner_.getContext().getExecutorService();
    if (executor->isShutdown()) return;
    executor->submit([run = currentRun_, name = ownerName_] {
        if (!run) return;
        Log::trace("{}: Cleaning up operations", name);
        Log::trace("{}: Waiting for operations to complete", name);
        try {
            run->waitForEnd();
        } catch (...) {
            return; // a run that failed or was dropped: the watcher ends without a word
        }
        Log::trace("{}: All operations have completed", name);
    });
}

bool ExecutorOperationSupport::OperationTask::isRunning() const {
    std::scoped_lock lock(mutex_);
    return running_;
}

ExecutorOperationSupport::ExecutorOperationSupport(std::string name) : name_(std::move(name)) {}

ExecutorOperationSupport::~ExecutorOperationSupport() = default;

ExecutorOperationSupport::OperationTask& ExecutorOperationSupport::queue(int32_t id) {
    {
        std::shared_lock lock(queuesMutex_);
        if (auto it = queues_.find(id); it != queues_.end()) return *it->second;
    }
    std::unique_lock lock(queuesMutex_);
    auto& slot = queues_[id]; // a racing maker may have put it there first
    if (!slot) slot = std::make_shared<OperationTask>(*this, id);
    return *slot;
}

bool ExecutorOperationSupport::isQueueRunning(int32_t queue) const {
    std::shared_ptr<OperationTask> found;
    {
        std::shared_lock lock(queuesMutex_);
        if (auto it = queues_.find(queue); it != queues_.end()) found = it->second;
    }
    return found && found->isRunning();
}

void ExecutorOperationSupport::addTask(int32_t queue, std::shared_ptr<ConnectionAwareTask> task) {
    this->queue(queue).addTask(std::move(task));
}

void ExecutorOperationSupport::addOutgoingTask(std::shared_ptr<ConnectionAwareTask> task) {
    addTask(EXECUTOR_OPERATION_SUPPORT_OUT, std::move(task));
}

bool ExecutorOperationSupport::runTaskHereIfIdle(int32_t id, const std::shared_ptr<ConnectionAwareTask>& task) {
    return queue(id).runHereIfIdle(task);
}

bool ExecutorOperationSupport::runOutgoingTaskHereIfIdle(const std::shared_ptr<ConnectionAwareTask>& task) {
    return runTaskHereIfIdle(EXECUTOR_OPERATION_SUPPORT_OUT, task);
}

void ExecutorOperationSupport::cleanupOperations(std::shared_ptr<ConnectionAwareTask> finalTask) {
    std::vector<OperationTask*> snapshot;
    {
        std::shared_lock lock(queuesMutex_);
        snapshot.reserve(queues_.size());
        for (auto& entry : queues_) snapshot.push_back(entry.second.get());
    }
    for (auto* q : snapshot)
        if (q->isRunning()) q->cleanupOperations();
    addTask(EXECUTOR_OPERATION_SUPPORT_EVENTS, std::move(finalTask));
}

} // namespace common::ssh
