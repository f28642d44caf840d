#pragma once
// The registration of one channel on one selector: interest set, the ready set
// of the last select, the attachment and validity.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace common::nio {

class Attachment;
class EpollSelector;
class SelectableChannel;

// Validity and the ready set may be read anywhere; the interest set is changed
// by the selector's own thread. cancel() may come from any thread: the key
// then reports nothing more and leaves the selector at its next select.
class SelectionKey {
public:
    static constexpr int32_t OP_READ = 1;
    static constexpr int32_t OP_WRITE = 4;
    static constexpr int32_t OP_CONNECT = 8;
    static constexpr int32_t OP_ACCEPT = 16;

    SelectionKey(uint64_t id, std::weak_ptr<EpollSelector> selector, std::shared_ptr<SelectableChannel> channel,
                 int32_t interest, std::shared_ptr<Attachment> attachment);
    SelectionKey(const SelectionKey&) = delete;
    SelectionKey& operator=(const SelectionKey&) = delete;

    uint64_t id() const noexcept { return id_; }
    const std::shared_ptr<SelectableChannel>& channel() const noexcept { return channel_; }

    bool isValid() const noexcept { return valid_.load(std::memory_order_acquire); }
    void cancel();

    int32_t interestOps() const noexcept { return interest_.load(std::memory_order_acquire); }
    // Nothing on a cancelled key. Interest 0 takes the descriptor out of the
    // selector's set, so that not even a hang-up is reported for it.
    void interestOps(int32_t ops);

    int32_t readyOps() const noexcept { return ready_.load(std::memory_order_acquire); }
    bool isReadable() const noexcept { return (readyOps() & OP_READ) != 0; }
    bool isWritable() const noexcept { return (readyOps() & OP_WRITE) != 0; }
    bool isConnectable() const noexcept { return (readyOps() & OP_CONNECT) != 0; }
    bool isAcceptable() const noexcept { return (readyOps() & OP_ACCEPT) != 0; }

    std::shared_ptr<Attachment> attachment() const;
    std::shared_ptr<Attachment> attach(std::shared_ptr<Attachment> attachment);

    // The key that took this one's place when the channel moved to a rebuilt
    // selector, so that work holding this key can still reach the channel's registration.
    std::shared_ptr<SelectionKey> successor() const;
    void setSuccessor(std::shared_ptr<SelectionKey> key);
    // This key while it is valid, else the newest valid key that replaced it (or this one).
    static std::shared_ptr<SelectionKey> latest(std::shared_ptr<SelectionKey> key);

private:
    friend class EpollSelector;

    const uint64_t id_;
    const std::weak_ptr<EpollSelector> selector_;
    const std::shared_ptr<SelectableChannel> channel_;
    std::atomic<bool> valid_{true};
    std::atomic<int32_t> interest_;
    std::atomic<int32_t> ready_{0};
    bool inSet_ = false;      // in the epoll set; the selector's control lock guards it
    bool selected_ = false;   // in the selected-key set; selector thread only
    mutable std::mutex attachmentMutex_;
    std::shared_ptr<Attachment> attachment_;
    std::shared_ptr<SelectionKey> successor_; // under attachmentMutex_
};

} // namespace common::nio
