#pragma once
// Reads what the peer sent out of a receive cache (the channel's own, or a
// session's standard-error cache). Bytes cached before an EOF or a close stay
// readable; the end of stream comes only once they are drained. Each read
// that took bytes lets the channel give its window back.
//
// Made by its channel, which holds it; the stream holds the channel weakly
// (a stream that outlives it reads what is cached, then ends) and the cache
// strongly. Any thread may read: the cache's monitor orders overlapping
// reads, and the channel is asked about its window once it is released.
#include "orvanta/ssh/CachingDataWindow.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanta::ssh {

class ChannelInputStream {
public:
    // What a stream asks of the channel it reads for.
    class Source {
    public:
        virtual bool isInputClosed() const = 0;
        // The peer's EOF has arrived.
        virtual bool isInputAtEOF() const = 0;
        // The connection's end text once that, not the peer, ended the channel.
        virtual std::optional<std::string> inputEndText() const = 0;
        // The context's ReplyTimeout in milliseconds; 0 without a connection.
        virtual int64_t inputReplyTimeoutMs() const = 0;
        virtual int32_t inputChannelId() const = 0;
        // Bytes left a cache: the local window goes back to the peer when a read left it low.
        virtual void inputConsumed() = 0;

    protected:
        ~Source() = default;
    };

    ChannelInputStream(std::shared_ptr<CachingDataWindow> cache, std::weak_ptr<Source> source);
    ChannelInputStream(const ChannelInputStream&) = delete;
    ChannelInputStream& operator=(const ChannelInputStream&) = delete;

    // One byte 0 to 255, or -1 at the end of the stream.
    int32_t read();
    // Up to target.size() bytes; the count, or -1 at the end. While nothing is
    // cached it waits at most the context's ReplyTimeout (no bound when that is
    // 0), then fails with ReplyTimeoutException "... data on channel N"; a
    // cancelled tool call ends the wait with CancelledException. An empty
    // target answers 0 at once.
    int64_t read(std::span<uint8_t> target);
    // The same with the caller's bound on the wait: 0 when `silence` passed with
    // nothing cached (a silence of 0 or less: no bound), so that the caller can
    // name what it awaited. Steps of at most Cancellation::POLL_STEP.
    int64_t readWithin(std::span<uint8_t> target, std::chrono::milliseconds silence);
    int64_t read(std::vector<uint8_t>& buffer, std::size_t offset, std::size_t length);
    // Up to target.size() of the bytes cached now, never waiting: 0 when none
    // are. Under the cache's monitor, so overlapping callers get disjoint parts.
    std::size_t readCached(std::span<uint8_t> target);
    // The cached bytes, also after EOF or a close; once drained: 0 after the
    // peer's EOF, else IOException "Stream closed." when closed.
    int64_t available();
    // Marks the stream closed and the cache with it; cached bytes stay readable.
    void close();
    bool isClosed() const noexcept { return closed_.load(); }

private:
    bool endOfStream() const; // nothing more will come
    // -1, or the IOException naming the connection's end when that cut the stream.
    int64_t endOfStreamResult() const;
    void consumed() const;

    const std::shared_ptr<CachingDataWindow> cache_;
    const std::weak_ptr<Source> source_;
    std::atomic<bool> closed_{false};
};

} // namespace orvanta::ssh
