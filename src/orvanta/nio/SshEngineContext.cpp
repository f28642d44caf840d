/*
 * Holds the engine's settings, listening interfaces and buffer pool behind a single mutex. Each
 * accessor locks for its own call only, so two settings read one after the other may come from
 * either side of a change. Callers receive copies or shared pointers, never references into the
 * guarded state. The buffer pool is created on demand from the buffer size in force at that
 * moment.
 */
#include "orvanta/nio/SshEngineContext.hpp"

#include "common/nio/Selector.hpp"
#include "common/util/ByteBufferPool.hpp"
#include "orvanta/nio/ListeningInterface.hpp"

#include <utility>

namespace orvanta::nio {

// The selector provider starts as the one SelectorProvider::provider() returns and can be replaced
// through its setter.
SshEngineContext::SshEngineContext(const std::shared_ptr<SshEngine>& engine)
    : engine_(engine), selectorProvider_(common::nio::SelectorProvider::provider()) {}

std::shared_ptr<SshEngine> SshEngineContext::getEngine() const {
    std::scoped_lock lock(mutex_);
    return engine_.lock();
}

// The lock matters because another thread may be in getEngine, and a weak_ptr must not be assigned
// while it is being read.
void SshEngineContext::bindEngine(std::weak_ptr<SshEngine> engine) {
    std::scoped_lock lock(mutex_);
    engine_ = std::move(engine);
}

// Generates a locked getter and setter for one field. Values are stored as given, with no range
// check.
#define ZENTROPE_ENGINE_SETTING(Type, getter, setter, field) \
    Type SshEngineContext::getter() const {                  \
        std::scoped_lock lock(mutex_);                        \
        return field;                                         \
    }                                                         \
    void SshEngineContext::setter(Type value) {               \
        std::scoped_lock lock(mutex_);                        \
        field = std::move(value);                             \
    }

ZENTROPE_ENGINE_SETTING(std::string, getThreadPrefix, setThreadPrefix, threadPrefix_)
ZENTROPE_ENGINE_SETTING(int32_t, getPermanentAcceptThreads, setPermanentAcceptThreads, acceptThreads_)
ZENTROPE_ENGINE_SETTING(int32_t, getPermanentConnectThreads, setPermanentConnectThreads, connectThreads_)
ZENTROPE_ENGINE_SETTING(int32_t, getPermanentTransferThreads, setPermanentTransferThreads, transferThreads_)
ZENTROPE_ENGINE_SETTING(int32_t, getMaximumChannelsPerThread, setMaximumChannelsPerThread, channelsPerThread_)
ZENTROPE_ENGINE_SETTING(int32_t, getIdleServicePeriod, setIdleServicePeriod, idlePeriod_)
ZENTROPE_ENGINE_SETTING(int32_t, getIdleEvents, setIdleEvents, idleEvents_)
ZENTROPE_ENGINE_SETTING(int32_t, getBufferSize, setBufferSize, bufferSize_)
ZENTROPE_ENGINE_SETTING(std::shared_ptr<common::nio::SelectorProvider>, getSelectorProvider, setSelectorProvider,
                        selectorProvider_)

#undef ZENTROPE_ENGINE_SETTING

std::shared_ptr<common::util::ByteBufferPool> SshEngineContext::getBufferPool() {
    std::scoped_lock lock(mutex_);
    // Check and creation share one lock, so two threads asking first cannot make two pools. A
    // later setBufferSize leaves an existing pool as it is.
    if (!bufferPool_) bufferPool_ = std::make_shared<common::util::ByteBufferPool>(static_cast<std::size_t>(bufferSize_));
    return bufferPool_;
}

// Returns a snapshot in name order. The caller walks it without the lock, so it may add or remove
// interfaces meanwhile, and an interface removed since stays alive through the copy.
std::vector<std::shared_ptr<ListeningInterface>> SshEngineContext::getListeningInterfaces() const {
    std::scoped_lock lock(mutex_);
    std::vector<std::shared_ptr<ListeningInterface>> out;
    out.reserve(listeningInterfaces_.size());
    for (const auto& [name, li] : listeningInterfaces_) out.push_back(li);
    return out;
}

void SshEngineContext::addListeningInterface(const std::string& name, std::shared_ptr<ListeningInterface> li) {
    std::scoped_lock lock(mutex_);
    // A name already present has its interface replaced; the old one is only released, with no
    // other call made on it.
    listeningInterfaces_[name] = std::move(li);
}

void SshEngineContext::removeListeningInterface(const std::string& name) {
    std::scoped_lock lock(mutex_);
    // An unknown name is ignored.
    listeningInterfaces_.erase(name);
}

} // namespace orvanta::nio
