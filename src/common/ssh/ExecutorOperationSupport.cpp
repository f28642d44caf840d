#include "common/ssh/ExecutorOperationSupport.hpp"

#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/Context.hpp"

#include <mutex>
#include <utility>

namespace common::ssh {

void ExecutorOperationSupport::OperationTask::addTask(std::shared_ptr<ConnectionAwareTask> task) {
    std::scoped_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (running_) return; // the running worker takes it
    running_ = true;
    submitRun();
}

void ExecutorOperationSupport::OperationTask::submitRun() {
    // Submitting under the queue's lock keeps the current run exact; the
    // executor's lock nests inside and never calls out.
    auto executor = owner_.getContext().getExecutorService();
    currentRun_ = executor->submit([self = shared_from_this()] { self->run(); });
}

void ExecutorOperationSupport::OperationTask::executeAllTasks() {
    for (;;) {
        {
            std::scoped_lock lock(mutex_);
            if (tasks_.empty()) return;
            batch_.swap(tasks_); // tasks added meanwhile form the next batch, in order
        }
        for (auto& task : batch_) {
            if (!task) continue;
            try {
                task->run();
            } catch (...) {
                // Only a failure outside the task's own handling gets here;
                // the queue goes on with the next task.
            }
            task.reset(); // a finished task goes now, not with the batch
        }
        batch_.clear();
    }
}

void ExecutorOperationSupport::OperationTask::run() {
    for (;;) {
        executeAllTasks();
        std::scoped_lock lock(mutex_);
        // Every append holds this lock too: a task added from here on finds
        // running false and submits a new run, so none is left behind.
        running_ = !tasks_.empty();
        if (!running_) return;
    }
}

void ExecutorOperationSupport::OperationTask::cleanupOperations() {
    std::scoped_lock lock(mutex_);
    if (owner_.cleanupRequested_.exchange(true)) return;
    auto executor = owner_.getContext().getExecutorService();
    if (executor->isShutdown()) return;
    executor->submit([run = currentRun_] {
        if (!run) return;
        try {
            run->waitForEnd();
        } catch (...) {
            // A run that failed or was dropped: the watcher ends without a word.
        }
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
    if (!slot) slot = std::make_shared<OperationTask>(*this);
    return *slot;
}

void ExecutorOperationSupport::addTask(int32_t queue, std::shared_ptr<ConnectionAwareTask> task) {
    this->queue(queue).addTask(std::move(task));
}

void ExecutorOperationSupport::addOutgoingTask(std::shared_ptr<ConnectionAwareTask> task) {
    addTask(EXECUTOR_OPERATION_SUPPORT_OUT, std::move(task));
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
