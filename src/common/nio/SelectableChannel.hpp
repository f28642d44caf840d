#pragma once
// A descriptor that a selector can watch: sockets and listening sockets.
// Closing the channel cancels every key it has.
#include "common/nio/FileDescriptor.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace common::nio {

class SelectionKey;

// Thread-safe.
class SelectableChannel {
public:
    explicit SelectableChannel(int fd) : fd_(fd) {}
    SelectableChannel(const SelectableChannel&) = delete;
    SelectableChannel& operator=(const SelectableChannel&) = delete;
    virtual ~SelectableChannel() = default;

    bool isOpen() const { return fd_.isOpen(); }
    // Closes the descriptor once and cancels the channel's keys; later calls do nothing.
    void close();
    FileDescriptor::Use use() const { return fd_.use(); }
    int number() const noexcept { return fd_.number(); }

    // IOException on a closed channel or a failing call.
    void configureBlocking(bool blocking);
    bool isBlocking() const;

    // Kept by the selector that registers the channel.
    void addKey(const std::shared_ptr<SelectionKey>& key);

private:
    FileDescriptor fd_;
    std::mutex keysMutex_;
    std::vector<std::weak_ptr<SelectionKey>> keys_;
};

} // namespace common::nio
