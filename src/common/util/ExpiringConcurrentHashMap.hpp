#pragma once
// A concurrent map whose entries expire a fixed period after their key was first
// put, however often it is put again. Expired entries go at the start of get, put,
// putIfAbsent and putAll; the IP policy keeps its failed-authentication and ban
// records in two of them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace common::util {

// Lock order: the map's lock (puts and purges), then the entries' own lock.
template <class K, class V, class Hash = std::hash<K>>
class ExpiringConcurrentHashMap {
public:
    using Clock = std::function<int64_t()>; // wall-clock milliseconds

    explicit ExpiringConcurrentHashMap(int64_t expiryPeriodMs, Clock clock = wallClockMillis)
        : expiryPeriodMs_(expiryPeriodMs), clock_(std::move(clock)) {}

    // The previous value, if any.
    std::optional<V> put(const K& key, const V& value) {
        purgeEntries();
        return doPut(key, value);
    }

    std::optional<V> get(const K& key) {
        purgeEntries();
        return lookup(key);
    }

    // Two steps, not one: a put between the check and the put is overwritten.
    std::optional<V> putIfAbsent(const K& key, const V& value) {
        purgeEntries();
        if (get(key)) return get(key);
        return doPut(key, value);
    }

    template <class Map>
    void putAll(const Map& entries) {
        purgeEntries();
        for (const auto& [key, value] : entries) doPut(key, value);
    }

    // The entry goes; its key keeps its first-put time until a purge drops it.
    std::optional<V> remove(const K& key) {
        std::scoped_lock lock(entriesMutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        V old = std::move(it->second);
        entries_.erase(it);
        return old;
    }

    bool containsKey(const K& key) const { return lookup(key).has_value(); }

    std::size_t size() const {
        std::scoped_lock lock(entriesMutex_);
        return entries_.size();
    }

    void clear() {
        std::scoped_lock lock(entriesMutex_);
        entries_.clear();
    }

    int64_t getExpiryPeriod() const noexcept { return expiryPeriodMs_; }

    // Drops every key whose first put is more than the period ago.
    void purgeEntries() {
        std::scoped_lock lock(mutex_);
        const int64_t now = clock_();
        for (auto it = insertionTimes_.begin(); it != insertionTimes_.end();) {
            if (now > it->second + expiryPeriodMs_) {
                {
                    std::scoped_lock entriesLock(entriesMutex_);
                    entries_.erase(it->first);
                }
                it = insertionTimes_.erase(it);
            } else {
                ++it;
            }
        }
    }

    static int64_t wallClockMillis() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

private:
    std::optional<V> doPut(const K& key, const V& value) {
        std::scoped_lock lock(mutex_);
        insertionTimes_.try_emplace(key, clock_()); // the first put's time stays
        std::scoped_lock entriesLock(entriesMutex_);
        auto [it, inserted] = entries_.try_emplace(key, value);
        if (inserted) return std::nullopt;
        std::optional<V> old = std::move(it->second);
        it->second = value;
        return old;
    }

    std::optional<V> lookup(const K& key) const {
        std::scoped_lock lock(entriesMutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    mutable std::mutex entriesMutex_;
    std::unordered_map<K, V, Hash> entries_;
    std::mutex mutex_; // the map's lock: doPut and purgeEntries
    std::unordered_map<K, int64_t, Hash> insertionTimes_;
    const int64_t expiryPeriodMs_;
    const Clock clock_;
};

} // namespace common::util
