#pragma once
// Writes through a channel's blocking send: ordinary data, or extended data
// of one type. Closing it sends the channel's EOF once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvanta::ssh {

class ChannelNG;

class ChannelOutputStream {
public:
    // type -1 for ordinary data; 0 or more: the extended-data type of every write.
    explicit ChannelOutputStream(std::weak_ptr<ChannelNG> channel, int32_t type = -1);
    ChannelOutputStream(const ChannelOutputStream&) = delete;
    ChannelOutputStream& operator=(const ChannelOutputStream&) = delete;

    // Block until sent; IOException "Channel has been closed" after EOF or a
    // close; WindowSpaceTimeoutException, with the bytes posted, when the
    // peer's window stays shut for the context's ReplyTimeout.
    void write(uint8_t byte);
    void write(std::span<const uint8_t> bytes);
    void write(const std::vector<uint8_t>& buffer, std::size_t offset, std::size_t length);
    // Writes block until sent: nothing is held back.
    void flush() {}
    // EOF once; nothing while the channel is closing (the stream stays unclosed then).
    void close();
    bool isClosed() const noexcept { return closed_.load(); }

private:
    std::shared_ptr<ChannelNG> channel() const;

    const std::weak_ptr<ChannelNG> channel_;
    const int32_t type_;
    std::atomic<bool> closed_{false};
};

} // namespace orvanta::ssh
