/*
 * Spreads channels over a set of selector threads and manages the lifetime of those threads.
 * Permanent threads are started up front, and further ones are started when no running thread has
 * room. Selection, creation and removal share the thread list under one mutex, and the methods
 * ending in Locked expect the caller to hold it. A thread that ends moves from the active list to
 * a second list, where it waits to be joined by a later creation or by shutdown. The shutdown flag
 * is set once and never cleared, and from then on no thread is added.
 */
#include "orvanta/nio/SelectorThreadPool.hpp"

#include "common/logger/Log.hpp"
#include "common/nio/SelectableChannel.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/nio/ClientAcceptor.hpp"
#include "orvanta/nio/SelectorThreadImpl.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace orvanta::nio {
namespace {

using common::logger::Log;

} // namespace

std::shared_ptr<SelectorThreadPool> SelectorThreadPool::create(std::shared_ptr<SelectorThreadImpl> kind,
                                                               int32_t permanentThreads, int32_t maximumChannels,
                                                               int32_t idlePeriod, int32_t idleEvents,
                                                               std::shared_ptr<common::nio::SelectorProvider> provider,
                                                               ClockFunction clock) {
    // The pool must be owned by a shared_ptr before the first createThread, because each thread is
    // given weak_from_this. Threads hold the pool weakly, so pool and threads do not keep each
    // other alive.
    std::shared_ptr<SelectorThreadPool> pool(new SelectorThreadPool(std::move(kind), permanentThreads, maximumChannels,
                                                                    idlePeriod, idleEvents, std::move(provider),
                                                                    std::move(clock)));
    if (pool->verbose_ && Log::isDebugEnabled())
        Log::debug("Creating {} thread pool with {} permanent threads each with a maximum of {} channels",
                   pool->kind_->getName(), permanentThreads, maximumChannels);
    try {
        for (int32_t i = 0; i < permanentThreads; ++i) pool->createThread();
    } catch (...) {
        pool->shutdown(); // the threads already started
        throw;
    }
    return pool;
}

SelectorThreadPool::SelectorThreadPool(std::shared_ptr<SelectorThreadImpl> kind, int32_t permanentThreads,
                                       int32_t maximumChannels, int32_t idlePeriod, int32_t idleEvents,
                                       std::shared_ptr<common::nio::SelectorProvider> provider, ClockFunction clock)
    : kind_(std::move(kind)), provider_(std::move(provider)), clock_(std::move(clock)),
      permanentThreads_(permanentThreads), maximumChannels_(maximumChannels), idlePeriod_(idlePeriod),
      idleEvents_(idleEvents), verbose_(common::util::ProcessSettings::isTrue("zentrope.verbose")) {}

SelectorThreadPool::~SelectorThreadPool() {
    if (!threads_.empty() || !ended_.empty()) shutdown();
}

std::shared_ptr<SelectorThread> SelectorThreadPool::createThread() {
    std::scoped_lock lock(mutex_);
    return createThreadLocked();
}

std::shared_ptr<SelectorThread> SelectorThreadPool::createThreadLocked() {
    // Checked under mutex_, which shutdown also holds while it sets the flag and copies the lists,
    // so no thread can join the list after that copy and be missed.
    if (isShuttingDown()) throw common::util::IOException("The " + kind_->getName() + " thread pool is shutting down");
    reapEndedLocked();
    // Decided by the list size before the new thread is added: with permanentThreads_ at 2, sizes
    // 0 and 1 give a permanent thread and size 2 a temporary one.
    const bool permanent = static_cast<int32_t>(threads_.size()) < permanentThreads_;
    auto thread = SelectorThread::create(weak_from_this(), kind_, permanent, maximumChannels_,
                                         static_cast<int32_t>(threads_.size()) + 1, idlePeriod_, idleEvents_, provider_,
                                         clock_);
    threads_.push_back(thread);
    thread->start();
    return thread;
}

// Joins only threads that report themselves finished, so the join does not wait for a running loop
// while mutex_ is held. The others stay for the next creation or for shutdown.
void SelectorThreadPool::reapEndedLocked() {
    std::erase_if(ended_, [](const std::shared_ptr<SelectorThread>& t) {
        if (!t->isFinished()) return false;
        t->join();
        return true;
    });
}

std::shared_ptr<SelectorThread> SelectorThreadPool::chooseLocked(const SelectorThread* except) {
    std::shared_ptr<SelectorThread> candidate;
    int32_t best = 0;
    for (const auto& thread : threads_) {
        if (thread.get() == except || !thread->isRunning()) continue; // an ending thread takes nothing
        const int32_t load = thread->getThreadLoad();
        const int32_t free = thread->getMaximumChannels() - load;
        // Equal only when the load is 0, so the search stops at the first idle thread.
        if (free == thread->getMaximumChannels()) {
            if (verbose_ && Log::isDebugEnabled()) Log::debug("An idle thread has been selected id={}", thread->getId());
            return thread;
        }
        if (verbose_ && Log::isDebugEnabled())
            Log::debug("Thread id {} has a current load of {} channels", thread->getId(), load);
        // Strictly greater, so the earlier thread wins a tie. With a maximum of 100 and loads of
        // 40, 25 and 25, free is 60, 75 and 75, and the second thread is chosen. A full thread has
        // free 0 and is never a candidate.
        if (free >= 1 && free > best) {
            best = free;
            candidate = thread;
        }
    }
    if (candidate) {
        if (verbose_ && Log::isDebugEnabled())
            Log::debug("Existing thread id {} selected with current load of {} channels", candidate->getId(),
                       candidate->getThreadLoad());
        return candidate;
    }
    // Without this return, createThreadLocked would throw during shutdown instead of giving the
    // caller null.
    if (isShuttingDown()) return nullptr;
    if (verbose_ && Log::isDebugEnabled()) Log::debug("All threads are at maximum capacity");
    return createThreadLocked();
}

std::shared_ptr<SelectorThread> SelectorThreadPool::selectNextThread() {
    std::scoped_lock lock(mutex_);
    return chooseLocked(nullptr);
}

void SelectorThreadPool::registerAcceptor(const std::shared_ptr<common::nio::SelectableChannel>& channel,
                                          const std::shared_ptr<ClientAcceptor>& acceptor) {
    for (const auto& thread : getThreads())
        if (thread->isPermanent()) thread->registerChannel(channel, common::nio::SelectionKey::OP_ACCEPT, acceptor);
}

void SelectorThreadPool::removeThread(const std::shared_ptr<SelectorThread>& thread) {
    if (isShuttingDown()) return;
    std::scoped_lock lock(mutex_);
    // Asked again because shutdown may have set the flag while this call waited for the mutex.
    if (isShuttingDown()) return;
    auto it = std::find(threads_.begin(), threads_.end(), thread);
    if (it == threads_.end()) return;
    threads_.erase(it);
    // Kept rather than dropped, since the caller may be this very thread, which cannot join
    // itself.
    ended_.push_back(thread);
    if (!thread->isPermanent()) return;
    try {
        createThreadLocked();
        Log::warn("A permanent thread was re-created because {} shutdown", thread->getName());
    } catch (...) {
        Log::error("Failed to create replacement thread", std::current_exception());
    }
}

void SelectorThreadPool::reassign(std::vector<SelectorThread::Registration> registrations, const SelectorThread* from) {
    std::shared_ptr<SelectorThread> target;
    if (!isShuttingDown()) {
        std::scoped_lock lock(mutex_);
        try {
            target = chooseLocked(from);
        } catch (...) {
            // The target stays null, so the registrations are closed below and not lost.
            Log::error("Failed to create replacement thread", std::current_exception());
        }
    }
    for (auto& r : registrations) {
        // Runs after mutex_ is released: a target that has meanwhile stopped taking registrations
        // hands them back to the pool, which would lock the mutex again.
        if (target) target->registerChannel(std::move(r.channel), r.ops, std::move(r.attachment));
        else closeRegistration(r);
    }
}

void SelectorThreadPool::closeAllChannels() {
    // Set before getThreads takes the mutex: a creation already under way finishes first and its
    // thread is in the copy, while a later one is refused.
    shuttingDown_.store(true, std::memory_order_release);
    for (const auto& thread : getThreads()) thread->closeAllChannels();
}

void SelectorThreadPool::shutdown() {
    std::vector<std::shared_ptr<SelectorThread>> threads;
    {
        std::scoped_lock lock(mutex_);
        if (Log::isInfoEnabled()) Log::info("Shutting down {} thread pool", kind_->getName());
        shuttingDown_.store(true, std::memory_order_release);
        threads = threads_;
        threads.insert(threads.end(), ended_.begin(), ended_.end());
    }
    // Waited for without the pool's monitor: an ending thread may still need it.
    for (const auto& thread : threads) thread->shutdown();
    std::scoped_lock lock(mutex_);
    threads_.clear();
    ended_.clear();
}

std::vector<std::shared_ptr<SelectorThread>> SelectorThreadPool::getThreads() const {
    std::scoped_lock lock(mutex_);
    // A copy, so callers can walk it without the mutex while threads come and go, and each entry
    // stays alive meanwhile.
    return threads_;
}

} // namespace orvanta::nio
