/*
 * Defines the address permissions, the mutex-guarded address list and the starting state of the
 * policy. Each list locks its own mutex per call, so two calls in a row are not one atomic step.
 */
#include "common/policy/IPPolicy.hpp"

#include <algorithm>

namespace common::policy {

// Constant initialization has these objects ready before any dynamic initializer runs, so other
// static objects may use them.
constinit const IPPolicy::IPPermission IPPolicy::IPPermission::ALLOW_CONNECT{0, "ALLOW_CONNECT", 1};
constinit const IPPolicy::IPPermission IPPolicy::IPPermission::DISABLE_BAN{1, "DISABLE_BAN", 2};

std::span<const IPPolicy::IPPermission* const> IPPolicy::IPPermission::values() noexcept {
    static constexpr const IPPermission* VALUES[] = {&ALLOW_CONNECT, &DISABLE_BAN};
    return VALUES;
}

void IPPolicy::IPStore::add(const std::string& address) {
    std::scoped_lock lock(mutex_);
    entries_.push_back(address);
}

bool IPPolicy::IPStore::contains(const std::string& address) const {
    std::scoped_lock lock(mutex_);
    return std::find(entries_.begin(), entries_.end(), address) != entries_.end();
}

std::vector<std::string> IPPolicy::IPStore::entries() const {
    std::scoped_lock lock(mutex_);
    // A copy made under the lock, so the caller can walk it while others add.
    return {entries_.begin(), entries_.end()};
}

std::size_t IPPolicy::IPStore::size() const {
    std::scoped_lock lock(mutex_);
    return entries_.size();
}

IPPolicy::IPPolicy()
    : Permissions(IPPermission::ALLOW_CONNECT.nativeMask()),
      temporaryBans_(std::make_unique<AddressRecords>(TEMPORARY_BAN_PERIOD.count())) {
    setFailedAuthenticationThresholdPeriod(DEFAULT_FAILED_AUTHENTICATION_PERIOD);
}

// Replaces the whole map: counts gathered so far are dropped, and references taken earlier from
// getFailedAuthentications become invalid.
void IPPolicy::setFailedAuthenticationThresholdPeriod(std::chrono::milliseconds period) {
    failedAuthentications_ = std::make_unique<AddressRecords>(period.count());
}

} // namespace common::policy
