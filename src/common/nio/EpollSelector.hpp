#pragma once
// The selector on epoll, woken through an eventfd. Level-triggered; events
// carry the key's id, which is looked up in the selector's own table, so an
// event for a key cancelled meanwhile is dropped and a reused descriptor
// number never meets an old registration.
#include "common/nio/FileDescriptor.hpp"
#include "common/nio/Selector.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace common::nio {

class EpollSelector final : public Selector, public std::enable_shared_from_this<EpollSelector> {
public:
    // IOException when epoll or the eventfd cannot be made.
    static std::shared_ptr<EpollSelector> open();
    ~EpollSelector() override;

    std::shared_ptr<SelectionKey> registerChannel(std::shared_ptr<SelectableChannel> channel, int32_t ops,
                                                  std::shared_ptr<Attachment> attachment) override;
    int32_t select(int64_t timeoutMs) override;
    std::shared_ptr<SelectionKey> takeSelectedKey() override;
    std::size_t selectedCount() const override { return selected_.size(); }
    std::vector<std::shared_ptr<SelectionKey>> keys() const override;
    std::size_t keyCount() const override;
    void wakeup() override;
    bool isOpen() const override;
    void close() override;

private:
    friend class SelectionKey;
    EpollSelector(int epollFd, int eventFd);

    void updateInterest(SelectionKey& key, int32_t ops); // any thread, under ctlMutex_
    void cancelled(uint64_t id);
    void dropCancelled();

    FileDescriptor epoll_;
    FileDescriptor wake_;

    mutable std::mutex mutex_; // the tables
    std::unordered_map<uint64_t, std::shared_ptr<SelectionKey>> keys_;
    std::vector<uint64_t> cancelled_;
    uint64_t nextId_ = 1; // 0 is the eventfd
    bool open_ = true;

    std::mutex ctlMutex_; // epoll_ctl and each key's place in the set
    std::deque<std::shared_ptr<SelectionKey>> selected_;
};

} // namespace common::nio
