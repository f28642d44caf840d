/*
 * Runs a loop on its own thread that carries out queued operations, waits on a selector, registers
 * queued channels and passes selected keys to the thread kind's processSelectionKey. Other threads
 * reach it through two queues, one of registrations and one of operations; after queueing they
 * wake the selector so that a blocked select ends early. The object comes from create, which opens
 * the selector the loop depends on, and start then launches the thread. The selector can be
 * replaced while the loop runs, so methods fetch it through currentSelector. When the loop ends,
 * end() shuts both queues, passes leftover registrations on, closes the channels and then sets
 * finished_, which shutdown waits for.
 */
#include "orvanta/nio/SelectorThread.hpp"

#include "common/logger/Log.hpp"
#include "common/logger/ThreadName.hpp"
#include "common/nio/Attachment.hpp"
#include "common/nio/SelectableChannel.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/nio/Selector.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/nio/SelectorThreadImpl.hpp"
#include "orvanta/nio/SelectorThreadPool.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <new>
#include <utility>

namespace orvanta::nio {
namespace {

using common::logger::Log;
using common::nio::SelectionKey;

// Upper bound of one select, so the loop comes round about once a second to service idle states
// even when nothing happens.
constexpr int64_t SELECT_TIMEOUT_MS = 1000;
// An empty select counts as quick below this: 99 ms counts, 100 ms does not.
constexpr int64_t QUICK_SELECT_MS = 100;
constexpr int32_t EMPTY_SELECTS_BEFORE_REBUILD = 11;
constexpr int64_t SIMULATED_BUG_PERIOD_MS = 60001;
// After this wait shutdown gives up, and join then returns without joining because finished_ is
// still false.
constexpr auto SHUTDOWN_WAIT = std::chrono::milliseconds(30000);

} // namespace

// Either member may be null. The attachment is closed before the channel, and exceptions stop here
// so that handOver can go on with the rest of its list.
void closeRegistration(const SelectorThread::Registration& r) {
    try {
        if (r.attachment) r.attachment->closeFromSelector();
        if (r.channel) r.channel->close();
    } catch (...) {
        Log::debug("Failed to close a channel that was never registered", std::current_exception());
    }
}

// The selector is opened before the object is handed out, so a failure to open reaches the caller
// and wake-ups have a selector to go to before start is called.
std::shared_ptr<SelectorThread> SelectorThread::create(std::weak_ptr<SelectorThreadPool> pool,
                                                       std::shared_ptr<SelectorThreadImpl> kind, bool permanent,
                                                       int32_t maximumChannels, int32_t id, int32_t idlePeriod,
                                                       int32_t idleEvents,
                                                       std::shared_ptr<common::nio::SelectorProvider> provider,
                                                       ClockFunction clock) {
    std::shared_ptr<SelectorThread> thread(new SelectorThread(std::move(pool), std::move(kind), permanent,
                                                              maximumChannels, id, idlePeriod, idleEvents,
                                                              std::move(provider), std::move(clock)));
    thread->openSelector();
    return thread;
}

// Members are initialised in the order the class declares them, not in the order of this list:
// name_ reads kind_, and idleStates_ reads clock_, so kind_ and clock_ must be declared first. The
// kind must not be null, while a null provider falls back to the default one. A kind named "X"
// with id 3 gives the name "X-3".
SelectorThread::SelectorThread(std::weak_ptr<SelectorThreadPool> pool, std::shared_ptr<SelectorThreadImpl> kind,
                               bool permanent, int32_t maximumChannels, int32_t id, int32_t idlePeriod,
                               int32_t idleEvents, std::shared_ptr<common::nio::SelectorProvider> provider,
                               ClockFunction clock)
    : pool_(std::move(pool)), kind_(std::move(kind)), permanent_(permanent), maximumChannels_(maximumChannels),
      id_(id), provider_(provider ? std::move(provider) : common::nio::SelectorProvider::provider()),
      clock_(std::move(clock)), name_(kind_->getName() + "-" + std::to_string(id)),
      idleStates_(idlePeriod, idleEvents, clock_) {}

SelectorThread::~SelectorThread() {
    std::scoped_lock lock(threadMutex_);
    if (thread_.joinable()) {
        // The last owner may be the thread itself, at the very end of its run.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    // end() closes the selector of a thread that ran; one that was created but not started still
    // has its selector open here.
    if (auto selector = currentSelector()) selector->close();
}

void SelectorThread::start() {
    // Set before the thread exists, or the loop could find it false and end at once.
    running_.store(true, std::memory_order_release);
    std::scoped_lock lock(threadMutex_);
    // The lambda's shared_ptr keeps this object alive for the whole run, which is why the last
    // reference can be dropped on the thread itself.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    threadId_.store(thread_.get_id(), std::memory_order_release);
}

// Returns a shared copy, so the selector object outlives a concurrent swap by openSelector, though
// it may be closed by then. Null until the first openSelector is done.
std::shared_ptr<common::nio::Selector> SelectorThread::currentSelector() const {
    std::scoped_lock lock(selectorMutex_);
    return selector_;
}

bool SelectorThread::registerChannel(std::shared_ptr<common::nio::SelectableChannel> channel, int32_t ops,
                                     std::shared_ptr<common::nio::Attachment> attachment) {
    Registration registration{std::move(channel), ops, std::move(attachment)};
    {
        // Held over both the check and the push: end() clears the flag and empties the queue under
        // the same lock, so a registration is either in the queue end() drains or takes the path
        // below.
        std::scoped_lock lock(monitor_);
        if (takingRegistrations_) {
            if (Log::isTraceEnabled()) Log::trace("Adding registration request to queue");
            {
                std::scoped_lock queue(registrationsMutex_);
                pendingRegistrations_.push_back(std::move(registration));
                pendingRegistrationCount_.fetch_add(1, std::memory_order_acq_rel);
            }
            // Without this the channel could wait for the rest of a select, up to a second.
            wakeup();
            return true;
        }
    }
    // This thread has ended: another one of the pool takes the channel.
    std::vector<Registration> late;
    late.push_back(std::move(registration));
    // Called with monitor_ released, so the pool is not entered under this thread's lock.
    handOver(std::move(late));
    return true;
}

// Queues work to run on the selector thread. Once the thread has ended the operation is dropped,
// and the caller is not told.
void SelectorThread::addSelectorOperation(Operation operation) {
    {
        std::scoped_lock lock(operationsMutex_);
        if (!takingOperations_) return; // ended: nothing would run it
        pendingOperations_.push_back(std::move(operation));
        // Set under the lock together with the push, so the flag and the queue agree whenever the
        // lock is free.
        hasPendingOperations_.store(true, std::memory_order_release);
    }
    wakeup();
}

// Registered keys plus queued registrations: 5 keys and 2 queued give 7. While a queued channel is
// being registered it may briefly count twice, giving 8, but it does not drop out of the sum.
int32_t SelectorThread::getThreadLoad() {
    std::scoped_lock lock(monitor_);
    auto selector = currentSelector();
    const std::size_t keys = selector ? selector->keyCount() : 0;
    return static_cast<int32_t>(keys + pendingRegistrationCount_.load(std::memory_order_acquire));
}

void SelectorThread::wakeup() {
    if (auto selector = currentSelector()) selector->wakeup();
}

void SelectorThread::flagShutdown() {
    running_.store(false, std::memory_order_release);
    // On the selector thread itself no select is blocking, so there is nothing to wake.
    if (!isSelectorThread()) wakeup();
}

bool SelectorThread::isSelectorThread() const noexcept {
    return threadId_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// handleSelectedKeys takes a key out before processing it, so during processing this tells whether
// other keys are still waiting in the same pass.
bool SelectorThread::hasMoreSelectedKeys() const {
    ZENTROPE_THREAD_CHECK(isSelectorThread(), "asked on the selector thread whose keys these are");
    const auto selector = currentSelector();
    return selector && selector->selectedCount() > 0;
}

bool SelectorThread::isFinished() const {
    std::scoped_lock lock(shutdownLock_);
    return finished_;
}

void SelectorThread::shutdown() {
    {
        std::unique_lock lock(shutdownLock_);
        if (Log::isTraceEnabled()) Log::trace("Waiting for {} to shutdown", name_);
        flagShutdown();
        // The wait releases shutdownLock_, and end() sets finished_ under it, so the notification
        // cannot fall between the check and the wait. The selector thread skips the wait, since it
        // would be waiting for itself.
        if (!isSelectorThread()) shutdownCv_.wait_for(lock, SHUTDOWN_WAIT, [this] { return finished_; });
        if (Log::isTraceEnabled()) Log::trace("{} has shutdown", name_);
    }
    // Outside the block above because join calls isFinished, which takes shutdownLock_ again.
    join();
}

void SelectorThread::join() {
    // A thread cannot join itself, and joining an unfinished one could block without limit. Once
    // finished_ is set, only the last steps of the run remain.
    if (isSelectorThread() || !isFinished()) return;
    std::scoped_lock lock(threadMutex_);
    if (thread_.joinable()) thread_.join();
}

// Opens the first selector, or replaces the current one and moves its keys over. The order is:
// register with the new one, swap the pointer, then drain and close the old one.
void SelectorThread::openSelector() {
    auto old = currentSelector();
    if (old && Log::isTraceEnabled())
        Log::trace("Opening new selector and transferring {} keys", old->keyCount());
    // Opened before the old selector is touched: if this throws, the old one stays in use with its
    // keys intact.
    auto fresh = provider_->openSelector();
    if (old) {
        for (const auto& key : old->keys()) {
            if (!key->isValid()) {
                key->cancel();
                continue;
            }
            auto attachment = key->attachment();
            try {
                auto moved = fresh->registerChannel(key->channel(), key->interestOps(), attachment);
                key->setSuccessor(moved); // a read-write task in flight re-arms this one
                // The owner must hold the new key, since the old one is cancelled just below.
                if (attachment) attachment->setSelectionKey(moved);
            } catch (const common::util::IOException&) {
                // Closed meanwhile: it goes with the old selector.
            }
            key->cancel();
        }
    }
    {
        std::scoped_lock lock(selectorMutex_);
        selector_ = std::move(fresh);
    }
    if (old) {
        // The old keys leave the old selector, which is then closed.
        old->select(50);
        while (old->takeSelectedKey()) {}
        old->close();
    }
}

bool SelectorThread::performPendingOperations() {
    // Cheap check without the lock, as the loop comes here twice in a full pass.
    if (!hasPendingOperations_.load(std::memory_order_acquire)) return false;
    std::vector<Operation> batch;
    {
        std::scoped_lock lock(operationsMutex_);
        if (pendingOperations_.empty()) return false;
        // Taking the whole batch lets operations run without the lock. An operation may therefore
        // queue another, which waits for the next call.
        batch.swap(pendingOperations_);
        hasPendingOperations_.store(false, std::memory_order_release);
    }
    for (auto& operation : batch) {
        try {
            operation();
        } catch (...) {
            Log::error("Consumed exception in pending operation", std::current_exception());
        }
    }
    return true;
}

// A listener that fails here would leave a registered socket that nobody
// reads and whose connect waits out its time-out: the key goes, the owner
// closes its side, then the channel closes. False when it failed.
bool SelectorThread::completeRegistration(const Registration& r, const std::shared_ptr<SelectionKey>& key,
                                          const std::shared_ptr<SelectorThread>& self) {
    try {
        r.attachment->registrationCompleted(r.channel, key, self);
        return true;
    } catch (...) {
        Log::error("Failed to complete the registration of a channel", std::current_exception());
    }
    // From here each close has its own try block, so that a failure in the owner's close does not
    // keep the channel from being closed.
    key->cancel();
    try {
        r.attachment->closeFromSelector();
    } catch (...) {
        Log::error("Failed to close a channel whose registration failed", std::current_exception());
    }
    try {
        r.channel->close();
    } catch (...) {
        Log::error("Failed to close a channel whose registration failed", std::current_exception());
    }
    return false;
}

bool SelectorThread::performPendingRegistrations() {
    if (pendingRegistrationCount_.load(std::memory_order_acquire) == 0) return false;
    std::vector<Registration> batch;
    {
        std::scoped_lock lock(registrationsMutex_);
        batch.swap(pendingRegistrations_);
    }
    // Registered before the count drops, so that the load never misses them.
    auto selector = currentSelector();
    // Listeners receive a shared_ptr to this thread and may keep it beyond the call.
    auto self = shared_from_this();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto& r = batch[i];
        std::shared_ptr<SelectionKey> key;
        try {
            if (Log::isTraceEnabled()) Log::trace("Registering channel with interested ops {}", r.ops);
            // A channel may have been closed while it was queued; it is skipped, and the count
            // still drops for it below.
            if (!r.channel || !r.channel->isOpen()) {
                if (Log::isTraceEnabled()) Log::trace("Cannot register channel because it is closed!");
            } else {
                if (Log::isTraceEnabled()) Log::trace("Channel is open");
                key = selector->registerChannel(r.channel, r.ops, r.attachment);
                if (Log::isTraceEnabled()) Log::trace("Channel is registered");
                // The queue's lock is not held here: a listener may queue another registration.
                if ((!r.attachment || completeRegistration(r, key, self)) && Log::isTraceEnabled())
                    Log::trace("Registration complete");
            }
        } catch (const common::util::IOException&) {
            if (Log::isTraceEnabled()) Log::trace("Failed to register channel as it is closed");
        } catch (...) {
            // The rest wait for the next pass, ahead of what arrived meanwhile.
            pendingRegistrationCount_.fetch_sub(1, std::memory_order_acq_rel);
            std::scoped_lock lock(registrationsMutex_);
            // With a batch of five that fails at index 2, two are done, the failing one is dropped
            // and entries 3 and 4 go back to the front. The count has then dropped by three, which
            // matches the two returned.
            pendingRegistrations_.insert(pendingRegistrations_.begin(), std::make_move_iterator(batch.begin() + i + 1),
                                         std::make_move_iterator(batch.end()));
            // The loop catches and logs this, then carries on with its next pass.
            throw;
        }
        pendingRegistrationCount_.fetch_sub(1, std::memory_order_acq_rel);
    }
    return true;
}

// Does one select and reports the number of keys through selected. False means the selector was
// replaced, so the caller must start its pass again instead of using that number.
bool SelectorThread::selectStep(int32_t& selected) {
    auto selector = currentSelector();
    if (!workaroundEpollBug_) {
        selected = selector->select(SELECT_TIMEOUT_MS);
        return true;
    }
    const int64_t before = clock_();
    selected = selector->select(SELECT_TIMEOUT_MS);
    const int64_t after = clock_();
    // Ten quick empty selects in a row leave the counter at 10 and the eleventh triggers the
    // rebuild. One select that returns a key or lasts 100 ms or more sets it back to 0.
    if (selected == 0 && after - before < QUICK_SELECT_MS) {
        // Not reset by the rebuild: each further quick empty select rebuilds again.
        if (++emptySelects_ >= EMPTY_SELECTS_BEFORE_REBUILD) {
            openSelector();
            return false;
        }
    } else {
        emptySelects_ = 0;
    }
    // Reached only when the workaround is on too. It rebuilds periodically, and the clock is read
    // again afterwards so that the next period starts once the rebuild is done.
    if (simulateEpollBug_ && after - rebuildTime_ >= SIMULATED_BUG_PERIOD_MS) {
        openSelector();
        rebuildTime_ = clock_();
        return false;
    }
    return true;
}

void SelectorThread::handleSelectedKeys() {
    auto selector = currentSelector();
    auto self = shared_from_this();
    while (auto key = selector->takeSelectedKey()) {
        // Handling an earlier key of the same pass may have cancelled this one.
        if (!key->isValid()) {
            if (Log::isTraceEnabled()) Log::trace("Selector is not valid");
            continue;
        }
        if (Log::isTraceEnabled()) Log::trace("Selected key");
        kind_->processSelectionKey(key, self);
    }
}

void SelectorThread::run() {
    common::logger::ThreadName::set(name_);
    const common::util::ThreadChecks::RoleScope role(common::util::ThreadChecks::Role::SELECTOR, name_.c_str());
    try {
        loop();
    } catch (...) {
        Log::error("Selector thread encountered an error", std::current_exception());
    }
    // Runs even when loop() throws, because shutdown waits for the finished_ flag that end() sets.
    end();
}

void SelectorThread::loop() {
    if (Log::isTraceEnabled())
        Log::trace("Starting {}{} thread id={}", permanent_ ? "permanent " : "temporary ", kind_->getName(), id_);
    // Both settings are read once per run, so changing them later does not affect a running
    // thread.
    simulateEpollBug_ = common::util::ProcessSettings::isTrue("zentrope.simulateEpollBug");
    workaroundEpollBug_ = common::util::ProcessSettings::isTrue("zentrope.workaroundEpollBug");
    rebuildTime_ = clock_();
    emptySelects_ = 0;
    while (running_.load(std::memory_order_acquire)) {
        try {
            performPendingOperations();
            int32_t selected = 0;
            try {
                if (!selectStep(selected)) continue;
            } catch (const std::bad_alloc&) {
                // Passed on to the handler at the bottom of the loop, which logs it and goes on.
                throw;
            } catch (...) {
                auto selector = currentSelector();
                // With the selector still open the failure is taken as passing and the select is
                // tried again; a closed selector ends the loop.
                if (selector && selector->isOpen()) continue;
                try {
                    // Rethrown only to get at the message text, which exceptions not derived from
                    // std::exception lack.
                    std::rethrow_exception(std::current_exception());
                } catch (const std::exception& e) {
                    std::cerr << "Selector " << name_ << ": " << e.what() << std::endl;
                } catch (...) {
                }
                Log::trace("Failed to select", std::current_exception());
                break;
            }
            if (idleStates_.isReady()) idleStates_.service();
            // A second round, so that operations queued while the select was blocked run before
            // the keys are handled.
            performPendingOperations();
            performPendingRegistrations();
            // The selector is asked as well, because an exception in an earlier pass can leave
            // selected keys unhandled while the new select reports 0.
            if (selected > 0 || currentSelector()->selectedCount() > 0) {
                handleSelectedKeys();
            } else if (currentSelector()->keyCount() == 0 &&
                       pendingRegistrationCount_.load(std::memory_order_acquire) == 0 && !permanent_) {
                // A registration that arrives after this check is not lost: end() takes it from
                // the queue and passes it to handOver.
                flagShutdown(); // a temporary thread ends when it has nothing left
            }
        } catch (...) {
            Log::error("Selector thread encountered an error", std::current_exception());
        }
    }
}

// Closes the thread down in a fixed order: leave the pool, shut the queues, pass on late
// registrations, close the channels, close the selector, and only then report finished.
void SelectorThread::end() {
    running_.store(false, std::memory_order_release);
    try {
        if (Log::isTraceEnabled())
            Log::trace("Shutting down {}{} thread id={}", permanent_ ? "permanent " : "temporary ", kind_->getName(),
                       id_);
        if (auto pool = pool_.lock()) pool->removeThread(shared_from_this());
    } catch (...) {
        Log::error("Selector thread encountered an error", std::current_exception());
    }
    // Registrations that arrived after the last pass go to another thread, so
    // that no channel waits for a thread that will never register it.
    std::vector<Registration> late;
    {
        // Takes monitor_ before registrationsMutex_, the same order as registerChannel; reversing
        // it in one place could deadlock. From here on registerChannel goes straight to handOver.
        std::scoped_lock lock(monitor_);
        takingRegistrations_ = false;
        std::scoped_lock queue(registrationsMutex_);
        late.swap(pendingRegistrations_);
        pendingRegistrationCount_.store(0, std::memory_order_release);
    }
    {
        std::scoped_lock lock(operationsMutex_);
        takingOperations_ = false;
        // Operations still queued are discarded without being run.
        pendingOperations_.clear();
        hasPendingOperations_.store(false, std::memory_order_release);
    }
    if (!late.empty()) handOver(std::move(late));
    try {
        closeAllChannels();
        if (Log::isTraceEnabled()) Log::trace("{} performing final select to cancel all keys", kind_->getName());
        try {
            // closeAllChannels only cancels the keys; this short select lets the selector let go
            // of them before it is closed.
            currentSelector()->select(50);
            while (currentSelector()->takeSelectedKey()) {}
            if (Log::isTraceEnabled()) Log::trace("{} completed final select", kind_->getName());
        } catch (const common::util::IOException&) {
            Log::trace("{} exception occured in final select", std::current_exception(), kind_->getName());
        }
    } catch (...) {
        Log::error("Selector thread encountered an error", std::current_exception());
    }
    if (auto selector = currentSelector()) selector->close();
    {
        std::scoped_lock lock(shutdownLock_);
        // Set after the selector is closed, so a caller that sees it knows the closing steps are
        // over.
        finished_ = true;
    }
    shutdownCv_.notify_all();
}

// The pool is held weakly and may be gone. In that case no other thread can take the channels, so
// they are closed here.
void SelectorThread::handOver(std::vector<Registration> registrations) {
    if (auto pool = pool_.lock()) {
        pool->reassign(std::move(registrations), this);
        return;
    }
    for (auto& r : registrations) closeRegistration(r);
}

void SelectorThread::closeAllChannels() {
    if (Log::isTraceEnabled()) Log::trace("{} closing all channels", name_);
    auto selector = currentSelector();
    if (!selector) return;
    for (const auto& key : selector->keys()) {
        // A protocol whose close handling fails does not keep the other channels open.
        try {
            // The owner is told before its channel is closed, and the key is cancelled last.
            if (auto attachment = key->attachment()) attachment->closeFromSelector();
        } catch (...) {
            Log::error("Selector thread encountered an error", std::current_exception());
        }
        key->channel()->close();
        key->cancel();
    }
}

} // namespace orvanta::nio
