/*
 * Waits for channel events with epoll and hands them out as selected keys. registerChannel gives
 * each key an id that travels in the epoll event; select maps it back to the key, records what is
 * ready and queues the key for takeSelectedKey. mutex_ guards the key table, the cancelled ids and
 * the open flag, while ctlMutex_ keeps each epoll_ctl in step with the key's inSet_. The selected
 * queue has no lock, so select, takeSelectedKey and close must not overlap. An eventfd in the same
 * set lets wakeup end a wait.
 */
#include "common/nio/EpollSelector.hpp"

#include "common/nio/Attachment.hpp"
#include "common/nio/SelectableChannel.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SpinWait.hpp"
#include "common/util/UniqueFd.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace common::nio {
namespace {

using common::util::IOException;

// No key may carry this id, because select takes an event with it for the wake-up descriptor.
constexpr uint64_t WAKE_ID = 0;

uint32_t eventsFor(int32_t ops) {
    uint32_t events = 0;
    if (ops & (SelectionKey::OP_READ | SelectionKey::OP_ACCEPT)) events |= EPOLLIN;
    if (ops & (SelectionKey::OP_WRITE | SelectionKey::OP_CONNECT)) events |= EPOLLOUT;
    return events;
}

int32_t readyFor(uint32_t events, int32_t interest) {
    // A hang-up or an error makes every operation of interest ready: the
    // operation then meets the end of stream or the error itself.
    if (events & (EPOLLHUP | EPOLLERR)) return interest;
    int32_t ready = 0;
    if (events & EPOLLIN) ready |= SelectionKey::OP_READ | SelectionKey::OP_ACCEPT;
    if (events & EPOLLOUT) ready |= SelectionKey::OP_WRITE | SelectionKey::OP_CONNECT;
    // EPOLLIN stands for both read and accept, so the mask leaves only what the key asked for:
    // interest in OP_READ gives OP_READ alone.
    return ready & interest;
}

} // namespace

namespace {

class EpollSelectorProvider final : public SelectorProvider {
public:
    std::shared_ptr<Selector> openSelector() override { return EpollSelector::open(); }
};

} // namespace

std::shared_ptr<SelectorProvider> SelectorProvider::provider() {
    return std::make_shared<EpollSelectorProvider>();
}

std::shared_ptr<EpollSelector> EpollSelector::open() {
    common::util::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep.valid()) throw IOException(std::string("epoll_create1: ") + std::strerror(errno));
    // Non-blocking, so the read in select cannot hang when the counter is already 0.
    common::util::UniqueFd ev(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ev.valid()) throw IOException(std::string("eventfd: ") + std::strerror(errno));
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = WAKE_ID;
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, ev.get(), &e) != 0)
        throw IOException(std::string("epoll_ctl: ") + std::strerror(errno));
    // The memory is allocated before the arguments are evaluated: when that
    // fails, ep and ev still own their descriptors and close them.
    return std::shared_ptr<EpollSelector>(new EpollSelector(ep.release(), ev.release()));
}

EpollSelector::EpollSelector(int epollFd, int eventFd) : epoll_(epollFd), wake_(eventFd) {}

EpollSelector::~EpollSelector() {
    close();
}

std::shared_ptr<SelectionKey> EpollSelector::registerChannel(std::shared_ptr<SelectableChannel> channel, int32_t ops,
                                                             std::shared_ptr<Attachment> attachment) {
    if (!channel) throw common::util::IllegalArgumentException("No channel");
    uint64_t id;
    {
        std::scoped_lock lock(mutex_);
        if (!open_) throw IOException("Selector is closed");
        id = nextId_++;
    }
    // The key gets only a weak reference, so it does not keep the selector alive.
    auto key = std::make_shared<SelectionKey>(id, weak_from_this(), channel, ops, std::move(attachment));
    {
        std::scoped_lock ctl(ctlMutex_);
        auto c = channel->use();
        auto e = epoll_.use();
        if (!c) throw IOException("Channel is closed");
        if (!e) throw IOException("Selector is closed");
        // epoll reports hang-ups and errors even for an empty event mask, so a key without
        // interest stays out of the set until updateInterest adds it.
        if (ops != 0) {
            epoll_event ev{};
            ev.events = eventsFor(ops);
            ev.data.u64 = id;
            if (epoll_ctl(e.fd(), EPOLL_CTL_ADD, c.fd(), &ev) != 0)
                throw IOException(std::string("epoll_ctl: ") + std::strerror(errno));
            key->inSet_ = true;
        }
    }
    {
        std::scoped_lock lock(mutex_);
        // An event that arrives before this entry exists finds no key and is skipped; being
        // level-triggered, it is reported again by the next wait.
        keys_.emplace(id, key);
    }
    channel->addKey(key);
    return key;
}

void EpollSelector::updateInterest(SelectionKey& key, int32_t ops) {
    std::scoped_lock ctl(ctlMutex_);
    if (!key.isValid()) return;
    // Level-triggered: the same set again changes nothing in the kernel.
    if (ops != 0 && key.inSet_ && key.interest_.load(std::memory_order_acquire) == ops) return;
    key.interest_.store(ops, std::memory_order_release);
    auto c = key.channel_->use();
    auto e = epoll_.use();
    if (!c || !e) return; // closing: the kernel drops it with the descriptor
    if (ops == 0) {
        // Removed rather than modified to an empty mask, which would still let a hang-up wake
        // select again and again.
        if (key.inSet_ && epoll_ctl(e.fd(), EPOLL_CTL_DEL, c.fd(), nullptr) == 0) key.inSet_ = false;
        return;
    }
    epoll_event ev{};
    ev.events = eventsFor(ops);
    ev.data.u64 = key.id_;
    if (key.inSet_) {
        epoll_ctl(e.fd(), EPOLL_CTL_MOD, c.fd(), &ev);
    } else if (epoll_ctl(e.fd(), EPOLL_CTL_ADD, c.fd(), &ev) == 0) {
        key.inSet_ = true;
    }
}

// Only notes the id; the key leaves the table and the epoll set at the start of the next select.
void EpollSelector::cancelled(uint64_t id) {
    std::scoped_lock lock(mutex_);
    if (open_) cancelled_.push_back(id);
}

// Keys are moved out under mutex_ and finished after it is released, so epoll_ctl and the release
// of attachments do not run under that lock. An id queued twice is found only once.
void EpollSelector::dropCancelled() {
    std::vector<std::shared_ptr<SelectionKey>> dropped;
    {
        std::scoped_lock lock(mutex_);
        for (uint64_t id : cancelled_) {
            if (auto it = keys_.find(id); it != keys_.end()) {
                dropped.push_back(std::move(it->second));
                keys_.erase(it);
            }
        }
        cancelled_.clear();
    }
    for (auto& key : dropped) {
        {
            std::scoped_lock ctl(ctlMutex_);
            auto c = key->channel_->use();
            auto e = epoll_.use();
            if (key->inSet_ && c && e) epoll_ctl(e.fd(), EPOLL_CTL_DEL, c.fd(), nullptr);
            key->inSet_ = false;
        }
        key->attach(nullptr); // the attachment may hold the key: break the cycle
    }
}

int32_t EpollSelector::select(int64_t timeoutMs) {
    dropCancelled();
    std::array<epoll_event, 256> events;
    int n;
    {
        auto e = epoll_.use();
        if (!e) throw IOException("Selector is closed");
        // A negative time-out waits without limit; one above INT_MAX milliseconds, about 24.8
        // days, is cut to that.
        const int wait = timeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeoutMs, INT_MAX));
        const auto poll = [&](int ms) {
            return epoll_wait(e.fd(), events.data(), static_cast<int>(events.size()), ms);
        };
        n = 0;
        common::util::SpinWait::Scope spin;
        // Short polls come first, to catch an event without sleeping, and the blocking wait
        // follows if they find nothing. A time-out of 0 makes a single poll.
        if (wait == 0 || !spin.spin([&] { return (n = poll(0)) != 0; })) n = poll(wait);
        if (n < 0) {
            // A signal looks like an empty result, so callers must be ready for 0 before the
            // time-out has passed.
            if (errno == EINTR) return 0;
            throw IOException(std::string("epoll_wait: ") + std::strerror(errno));
        }
    }
    int32_t updated = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == WAKE_ID) {
            if (auto w = wake_.use()) {
                uint64_t count;
                // Reading resets the counter, so several wakeups collapse into one; left unread,
                // it would make each later wait return at once.
                [[maybe_unused]] auto r = ::read(w.fd(), &count, sizeof count);
            }
            continue;
        }
        std::shared_ptr<SelectionKey> key;
        {
            std::scoped_lock lock(mutex_);
            if (auto it = keys_.find(id); it != keys_.end()) key = it->second;
        }
        // The key may have been dropped or cancelled since the kernel recorded the event.
        if (!key || !key->isValid()) continue;
        const int32_t ready = readyFor(events[i].events, key->interestOps());
        if (ready == 0) continue;
        // A key still in the queue is not added twice: if it holds OP_READ and OP_WRITE arrives,
        // it ends up with both. Otherwise the old ready set is replaced.
        if (key->selected_) {
            key->ready_.fetch_or(ready, std::memory_order_acq_rel);
        } else {
            key->ready_.store(ready, std::memory_order_release);
            key->selected_ = true;
            selected_.push_back(key);
        }
        // Counts keys that were already queued too, so the result can exceed the number of new
        // entries.
        ++updated;
    }
    return updated;
}

std::shared_ptr<SelectionKey> EpollSelector::takeSelectedKey() {
    if (selected_.empty()) return nullptr;
    auto key = std::move(selected_.front());
    selected_.pop_front();
    // From here select may queue the key again; its ready set stays readable until then.
    key->selected_ = false;
    return key;
}

std::vector<std::shared_ptr<SelectionKey>> EpollSelector::keys() const {
    std::scoped_lock lock(mutex_);
    std::vector<std::shared_ptr<SelectionKey>> out;
    out.reserve(keys_.size());
    // A copy, so callers can walk it while keys come and go.
    for (const auto& [id, key] : keys_) out.push_back(key);
    return out;
}

std::size_t EpollSelector::keyCount() const {
    std::scoped_lock lock(mutex_);
    return keys_.size();
}

void EpollSelector::wakeup() {
    if (auto w = wake_.use()) {
        const uint64_t one = 1;
        // The counter keeps its value until select reads it, so a wakeup sent before the wait
        // begins is not lost.
        [[maybe_unused]] auto r = ::write(w.fd(), &one, sizeof one);
    }
}

bool EpollSelector::isOpen() const {
    std::scoped_lock lock(mutex_);
    return open_;
}

void EpollSelector::close() {
    std::unordered_map<uint64_t, std::shared_ptr<SelectionKey>> keys;
    {
        std::scoped_lock lock(mutex_);
        // Makes a second call harmless, such as the destructor's after an explicit close.
        if (!open_) return;
        open_ = false;
        // Swapped out so that the keys are invalidated and their attachments let go outside the
        // lock.
        keys.swap(keys_);
        cancelled_.clear();
    }
    for (auto& [id, key] : keys) {
        key->valid_.store(false, std::memory_order_release);
        key->attach(nullptr);
    }
    for (auto& key : selected_) key->selected_ = false;
    selected_.clear();
    epoll_.close();
    wake_.close();
}

} // namespace common::nio
