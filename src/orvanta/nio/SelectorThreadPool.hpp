#pragma once
// The selector threads of one kind: a fixed number of permanent threads,
// channels spread by load, temporary threads when every thread is full,
// replacement of a permanent thread that ends.
#include "orvanta/nio/MonotonicClock.hpp"
#include "orvanta/nio/SelectorThread.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace common::nio {
class SelectableChannel;
class SelectorProvider;
} // namespace common::nio

namespace orvanta::nio {

class ClientAcceptor;
class SelectorThreadImpl;

// Lock order: the pool's monitor before a thread's. No thread is waited for
// under the pool's monitor.
class SelectorThreadPool : public std::enable_shared_from_this<SelectorThreadPool> {
public:
    // Creates and starts the permanent threads; an I/O error of a selector
    // open reaches the caller.
    static std::shared_ptr<SelectorThreadPool> create(std::shared_ptr<SelectorThreadImpl> kind,
                                                      int32_t permanentThreads, int32_t maximumChannels,
                                                      int32_t idlePeriod, int32_t idleEvents,
                                                      std::shared_ptr<common::nio::SelectorProvider> provider,
                                                      ClockFunction clock = monotonicMillis);
    SelectorThreadPool(const SelectorThreadPool&) = delete;
    SelectorThreadPool& operator=(const SelectorThreadPool&) = delete;
    ~SelectorThreadPool();

    // The first idle thread, else the one with most free capacity (the earlier
    // on a tie), else a new thread. Threads that are ending are passed over.
    // Null once the pool is shutting down and no running thread is left.
    std::shared_ptr<SelectorThread> selectNextThread();
    // The listening channel for accept on every permanent thread.
    void registerAcceptor(const std::shared_ptr<common::nio::SelectableChannel>& channel,
                          const std::shared_ptr<ClientAcceptor>& acceptor);
    // Creates, lists and starts one thread. IOException when its selector
    // cannot be opened or the pool is shutting down.
    std::shared_ptr<SelectorThread> createThread();
    // From a thread whose loop has ended.
    void removeThread(const std::shared_ptr<SelectorThread>& thread);
    // Registrations that an ending thread never took: to another thread, or
    // closed when none can take them.
    void reassign(std::vector<SelectorThread::Registration> registrations, const SelectorThread* from);
    // Closes every thread's channels; no thread is replaced from now on.
    void closeAllChannels();
    // Ends and joins every thread and empties the list.
    void shutdown();

    bool isShuttingDown() const noexcept { return shuttingDown_.load(std::memory_order_acquire); }
    std::vector<std::shared_ptr<SelectorThread>> getThreads() const;
    const std::shared_ptr<SelectorThreadImpl>& getKind() const noexcept { return kind_; }
    int32_t getPermanentThreads() const noexcept { return permanentThreads_; }
    int32_t getMaximumChannels() const noexcept { return maximumChannels_; }
    int32_t getIdlePeriod() const noexcept { return idlePeriod_; }
    int32_t getIdleEvents() const noexcept { return idleEvents_; }

private:
    SelectorThreadPool(std::shared_ptr<SelectorThreadImpl> kind, int32_t permanentThreads, int32_t maximumChannels,
                       int32_t idlePeriod, int32_t idleEvents, std::shared_ptr<common::nio::SelectorProvider> provider,
                       ClockFunction clock);

    std::shared_ptr<SelectorThread> createThreadLocked(); // under mutex_
    std::shared_ptr<SelectorThread> chooseLocked(const SelectorThread* except);
    void reapEndedLocked();

    const std::shared_ptr<SelectorThreadImpl> kind_;
    const std::shared_ptr<common::nio::SelectorProvider> provider_;
    const ClockFunction clock_;
    const int32_t permanentThreads_;
    const int32_t maximumChannels_;
    const int32_t idlePeriod_;
    const int32_t idleEvents_;
    const bool verbose_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SelectorThread>> threads_;
    std::vector<std::shared_ptr<SelectorThread>> ended_; // left the list, still to be joined
    std::atomic<bool> shuttingDown_{false};
};

} // namespace orvanta::nio
