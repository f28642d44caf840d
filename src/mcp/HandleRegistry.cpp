/*
 * Supplies the registry's non-template parts: handle ids, the locked table of creation times, and
 * a per-thread chain of call records whose innermost one receives new ids.
 */
#include "mcp/HandleRegistry.hpp"

#include "common/util/Uuid.hpp"

namespace mcp {
namespace handles {

std::string newHandleId(const char* kind) {
    return std::string(kind) + "-" + common::util::randomUuid();
}

namespace {
thread_local CallRecord* tCallRecord = nullptr;
} // namespace

CallRecord::CallRecord() : previous_(tCallRecord) {
    tCallRecord = this;
}

CallRecord::~CallRecord() {
    // Restoring the outer record requires records to be destroyed in reverse order, on the thread
    // that made them.
    tCallRecord = previous_;
}

void CallRecord::note(const std::string& id) {
    // Without a live record on this thread the id is simply not noted.
    if (tCallRecord) tCallRecord->ids_.push_back(id);
}

void CreationTimes::put(const std::string& id, std::chrono::system_clock::time_point instant) {
    std::scoped_lock lock(mutex_);
    map_[id] = instant;
}

std::optional<std::chrono::system_clock::time_point> CreationTimes::get(const std::string& id) const {
    std::scoped_lock lock(mutex_);
    const auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void CreationTimes::remove(const std::string& id) {
    std::scoped_lock lock(mutex_);
    map_.erase(id);
}

} // namespace handles

template class BasicHandleRegistry<HandleKinds>;

} // namespace mcp
