#pragma once
// One thread that owns one readiness selector and multiplexes many
// non-blocking channels on it. It alone registers channels, changes interest
// sets, dispatches ready keys and rebuilds the selector; every other thread
// hands it such work through its two queues and wakes it.
#include "orvanta/nio/IdleStateManager.hpp"
#include "orvanta/nio/MonotonicClock.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common::nio {
class Attachment;
class SelectableChannel;
class SelectionKey;
class Selector;
class SelectorProvider;
} // namespace common::nio

namespace orvanta::nio {

class SelectorThreadImpl;
class SelectorThreadPool;

class SelectorThread : public std::enable_shared_from_this<SelectorThread> {
public:
    using Operation = std::function<void()>;

    struct Registration {
        std::shared_ptr<common::nio::SelectableChannel> channel;
        int32_t ops = 0;
        std::shared_ptr<common::nio::Attachment> attachment;
    };

    // Opens the first selector (IOException reaches the caller) and names the
    // thread kind name + "-" + id; start() runs it.
    static std::shared_ptr<SelectorThread> create(std::weak_ptr<SelectorThreadPool> pool,
                                                  std::shared_ptr<SelectorThreadImpl> kind, bool permanent,
                                                  int32_t maximumChannels, int32_t id, int32_t idlePeriod,
                                                  int32_t idleEvents,
                                                  std::shared_ptr<common::nio::SelectorProvider> provider,
                                                  ClockFunction clock = monotonicMillis);
    SelectorThread(const SelectorThread&) = delete;
    SelectorThread& operator=(const SelectorThread&) = delete;
    ~SelectorThread();

    void start();

    // Any thread: queues the registration and wakes the selector; true. A
    // thread that has taken its last registrations hands later ones to its pool.
    bool registerChannel(std::shared_ptr<common::nio::SelectableChannel> channel, int32_t ops,
                         std::shared_ptr<common::nio::Attachment> attachment);
    // Any thread: runs the operation once on this thread.
    void addSelectorOperation(Operation operation);
    // Keys on the selector (cancelled ones until dropped) plus queued registrations.
    int32_t getThreadLoad();
    void wakeup();
    IdleStateManager& getIdleStates() noexcept { return idleStates_; }

    // Asks the loop to end.
    void flagShutdown();
    // Ends the loop and waits up to 30000 ms for it; at once for a thread that
    // has already ended. The thread is joined once it has ended.
    void shutdown();
    // Closes every registered channel, each attachment told first.
    void closeAllChannels();

    bool isSelectorThread() const noexcept;
    // While this thread hands out the keys of one select: whether keys other
    // than the one in hand are still to come.
    bool hasMoreSelectedKeys() const;
    bool isRunning() const noexcept { return running_.load(std::memory_order_acquire); }
    bool isFinished() const;
    bool isPermanent() const noexcept { return permanent_; }
    int32_t getMaximumChannels() const noexcept { return maximumChannels_; }
    int32_t getId() const noexcept { return id_; }
    const std::string& getName() const noexcept { return name_; }
    const std::shared_ptr<SelectorThreadImpl>& getKind() const noexcept { return kind_; }
    // Joins the ended thread (not from itself).
    void join();

private:
    SelectorThread(std::weak_ptr<SelectorThreadPool> pool, std::shared_ptr<SelectorThreadImpl> kind, bool permanent,
                   int32_t maximumChannels, int32_t id, int32_t idlePeriod, int32_t idleEvents,
                   std::shared_ptr<common::nio::SelectorProvider> provider, ClockFunction clock);

    void run();
    void loop();
    void end();
    // With the workaround on, false when it rebuilt the selector.
    bool selectStep(int32_t& selected);
    void openSelector();
    bool performPendingOperations();
    bool performPendingRegistrations();
    bool completeRegistration(const Registration& r, const std::shared_ptr<common::nio::SelectionKey>& key,
                              const std::shared_ptr<SelectorThread>& self);
    void handleSelectedKeys();
    void handOver(std::vector<Registration> registrations);
    std::shared_ptr<common::nio::Selector> currentSelector() const;

    const std::weak_ptr<SelectorThreadPool> pool_;
    const std::shared_ptr<SelectorThreadImpl> kind_;
    const bool permanent_;
    const int32_t maximumChannels_;
    const int32_t id_;
    const std::shared_ptr<common::nio::SelectorProvider> provider_;
    const ClockFunction clock_;
    const std::string name_;
    IdleStateManager idleStates_;

    std::atomic<bool> running_{false};

    // The thread object's monitor: registrations arrive and the load is read under it.
    mutable std::mutex monitor_;
    bool takingRegistrations_ = true;

    mutable std::mutex selectorMutex_; // the current selector pointer; replaced by the owner
    std::shared_ptr<common::nio::Selector> selector_;

    std::mutex registrationsMutex_;
    std::vector<Registration> pendingRegistrations_;
    std::atomic<std::size_t> pendingRegistrationCount_{0};

    std::mutex operationsMutex_;
    std::vector<Operation> pendingOperations_;
    std::atomic<bool> hasPendingOperations_{false};
    bool takingOperations_ = true;

    // Select-bug workaround state, owner only.
    bool simulateEpollBug_ = false;
    bool workaroundEpollBug_ = false;
    int64_t rebuildTime_ = 0;
    int32_t emptySelects_ = 0;

    mutable std::mutex shutdownLock_;
    std::condition_variable shutdownCv_;
    bool finished_ = false;

    std::mutex threadMutex_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
};

// Closes a channel that no selector will carry, its attachment told first as
// the end of the selector would. Failures are logged, not thrown.
void closeRegistration(const SelectorThread::Registration& r);

} // namespace orvanta::nio
