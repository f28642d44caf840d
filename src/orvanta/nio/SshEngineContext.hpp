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

// Thread-safe.
class SshEngineContext {
public:
    static constexpr int32_t DEFAULT_BUFFER_SIZE = 69632;

    explicit SshEngineContext(SshEngine* engine);

    SshEngine* getEngine() const noexcept { return engine_; }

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
    SshEngine* const engine_;
    mutable std::mutex mutex_;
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
