#pragma once
// The socket engine's settings, its buffer pool and its listening interfaces.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace common::nio { class SelectorProvider; }
namespace common::util { class ByteBufferPool; }

namespace orvanta::nio {

class ListeningInterface;
class SshEngine;

// Thread-safe. It refers to its engine weakly: the engine owns it, and a
// connection or a selector thread may keep it after the engine is gone.
class SshEngineContext {
public:
    static constexpr int32_t DEFAULT_BUFFER_SIZE = 69632;

    // Null for a context outside an engine; an engine binds its own when it is made.
    explicit SshEngineContext(const std::shared_ptr<SshEngine>& engine = nullptr);

    // Null once the engine is gone, or for a context outside an engine.
    std::shared_ptr<SshEngine> getEngine() const;

    std::string getThreadPrefix() const;
    void setThreadPrefix(std::string prefix);
    int32_t getPermanentAcceptThreads() const;
    void setPermanentAcceptThreads(int32_t count);
    int32_t getPermanentConnectThreads() const;
    void setPermanentConnectThreads(int32_t count);
    int32_t getPermanentTransferThreads() const;
    void setPermanentTransferThreads(int32_t count);
    int32_t getMaximumChannelsPerThread() const;
    void setMaximumChannelsPerThread(int32_t count);
    int32_t getIdleServicePeriod() const;
    void setIdleServicePeriod(int32_t seconds);
    int32_t getIdleEvents() const;
    void setIdleEvents(int32_t count);
    int32_t getBufferSize() const;
    void setBufferSize(int32_t bytes); // before the pool is first asked for
    std::shared_ptr<common::nio::SelectorProvider> getSelectorProvider() const;
    void setSelectorProvider(std::shared_ptr<common::nio::SelectorProvider> provider);

    // Made with the buffer size on the first call, the same pool afterwards.
    std::shared_ptr<common::util::ByteBufferPool> getBufferPool();

    std::vector<std::shared_ptr<ListeningInterface>> getListeningInterfaces() const;
    void addListeningInterface(const std::string& name, std::shared_ptr<ListeningInterface> listeningInterface);
    void removeListeningInterface(const std::string& name);

private:
    friend class SshEngine;
    void bindEngine(std::weak_ptr<SshEngine> engine);

    mutable std::mutex mutex_;
    std::weak_ptr<SshEngine> engine_;
    std::string threadPrefix_ = "SSHD";
    int32_t acceptThreads_ = 1;
    int32_t connectThreads_ = 1;
    int32_t transferThreads_ = 2;
    int32_t channelsPerThread_ = 1000;
    int32_t idlePeriod_ = 1;
    int32_t idleEvents_ = 1;
    int32_t bufferSize_ = DEFAULT_BUFFER_SIZE;
    std::shared_ptr<common::nio::SelectorProvider> selectorProvider_;
    std::shared_ptr<common::util::ByteBufferPool> bufferPool_;
    std::map<std::string, std::shared_ptr<ListeningInterface>> listeningInterfaces_;
};

} // namespace orvanta::nio
