#include "orvanta/nio/IdleStateManager.hpp"

#include "orvanta/nio/IdleStateListener.hpp"

#include <utility>
#include <vector>

namespace orvanta::nio {

IdleStateManager::IdleStateManager(int32_t idlePeriod, int32_t idleEvents, ClockFunction clock)
    : idlePeriod_(idlePeriod), idleEvents_(idleEvents), clock_(std::move(clock)) {}

void IdleStateManager::registerListener(const std::shared_ptr<IdleStateListener>& listener) {
    if (!listener) return;
    const int64_t now = clock_();
    std::scoped_lock lock(mutex_);
    lastActivity_[listener.get()] = Entry{listener, now};
}

void IdleStateManager::reset(const IdleStateListener* listener) {
    const int64_t now = clock_();
    std::scoped_lock lock(mutex_);
    if (auto it = lastActivity_.find(listener); it != lastActivity_.end()) it->second.lastActivity = now;
}

void IdleStateManager::remove(const IdleStateListener* listener) {
    std::scoped_lock lock(mutex_);
    if (!servicing_) lastActivity_.erase(listener);
}

bool IdleStateManager::isReady() const {
    const int64_t now = clock_();
    std::scoped_lock lock(mutex_);
    return !serviced_ || (now - lastService_) / 1000 >= idlePeriod_;
}

void IdleStateManager::service() {
    // The product in 64 bits: a large setting must not wrap to a small threshold.
    const int64_t threshold = static_cast<int64_t>(idlePeriod_) * idleEvents_;
    std::vector<const IdleStateListener*> order;
    {
        std::scoped_lock lock(mutex_);
        lastService_ = clock_();
        serviced_ = true;
        servicing_ = true;
        order.reserve(lastActivity_.size());
        for (const auto& [key, entry] : lastActivity_) order.push_back(key);
    }
    struct EndPass {
        IdleStateManager& m;
        ~EndPass() {
            std::scoped_lock lock(m.mutex_);
            m.servicing_ = false;
        }
    } endPass{*this};
    for (const IdleStateListener* key : order) {
        std::shared_ptr<IdleStateListener> listener;
        {
            const int64_t now = clock_();
            std::scoped_lock lock(mutex_);
            auto it = lastActivity_.find(key);
            if (it == lastActivity_.end()) continue;
            listener = it->second.listener.lock();
            if (!listener) {
                lastActivity_.erase(it);
                continue;
            }
            if ((now - it->second.lastActivity) / 1000 < threshold) continue;
        }
        if (listener->idle()) {
            std::scoped_lock lock(mutex_);
            lastActivity_.erase(key);
        }
    }
}

bool IdleStateManager::isRegistered(const IdleStateListener* listener) const {
    std::scoped_lock lock(mutex_);
    return lastActivity_.count(listener) > 0;
}

std::size_t IdleStateManager::size() const {
    std::scoped_lock lock(mutex_);
    return lastActivity_.size();
}

} // namespace orvanta::nio
