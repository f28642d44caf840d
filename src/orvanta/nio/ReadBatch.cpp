#include "orvanta/nio/ReadBatch.hpp"

#include "common/logger/Log.hpp"

#include <utility>

namespace orvanta::nio {
namespace {

thread_local ReadBatch* current = nullptr;

} // namespace

ReadBatch::ReadBatch() : outer_(current) { current = this; }

ReadBatch::~ReadBatch() {
    current = outer_;
    // A flush may defer again only into an outer batch: this one is closed.
    for (auto& write : writes_) {
        try {
            write->flushDeferred();
        } catch (...) {
            common::logger::Log::debug("Deferred write failed", std::current_exception());
        }
    }
}

bool ReadBatch::isOpen() noexcept { return current != nullptr; }

bool ReadBatch::defer(std::shared_ptr<DeferredWrite> write) {
    if (!current) return false;
    current->writes_.push_back(std::move(write));
    return true;
}

} // namespace orvanta::nio
