#pragma once
// A channel's blocking sends: the caller's bytes cut into chunks no larger
// than the peer's window and packet size allow, the wait for window space
// (bounded by the reply bound, ended by a cancelled tool call), the wait for
// the last chunk to leave, and the last chunks still awaited, which a close
// with the transport gone abandons so that their senders stop waiting.
//
// Owned by its channel and reached only through it. A send runs on its
// caller's thread and holds the channel's monitor (given at construction)
// while it checks the channel and posts, releasing it only inside its window
// wait; so no EOF or CLOSE slips between a check and the chunk it allows.
// Lock order: the channel's monitor before the peer's window and before the
// transport's queue. The list of awaited chunks has a leaf lock of its own.
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace common::util { class ByteBuffer; }

namespace orvanta::ssh {

class ChannelDataWindow;

// A blocking send whose wait for window space passed the context's
// ReplyTimeout with no WINDOW_ADJUST: "The server did not answer within <ms>
// ms: window space on channel <id>". The chunks posted before the wait ended
// still go out; the counts let the caller say how far the send got.
class WindowSpaceTimeoutException : public common::util::ReplyTimeoutException {
public:
    WindowSpaceTimeoutException(int64_t timeoutMs, int32_t channelId, std::size_t sent, std::size_t total);
    // The bytes handed to the transport before the wait ended.
    std::size_t bytesSent() const noexcept { return sent_; }
    // The bytes the send was given.
    std::size_t bytesTotal() const noexcept { return total_; }

private:
    std::size_t sent_;
    std::size_t total_;
};

// The caller's bytes of one send. Chunks are views of them; should the send
// give up while chunks still wait in the transport's queue, detach copies
// the bytes, so that the caller may reuse its buffer at once.
class ChannelSendBytes {
public:
    explicit ChannelSendBytes(std::span<const uint8_t> bytes) : view_(bytes) {}
    ChannelSendBytes(const ChannelSendBytes&) = delete;
    ChannelSendBytes& operator=(const ChannelSendBytes&) = delete;

    // Appends bytes [offset, offset + length) to the buffer: the transport's writer.
    void write(common::util::ByteBuffer& buffer, std::size_t offset, std::size_t length);
    void detach();

private:
    std::mutex mutex_;
    std::span<const uint8_t> view_; // under mutex_
    std::vector<uint8_t> copy_;
};

// A chunk a send can wait for: marked sent once the transport has written
// it, or abandoned when its channel closed with the transport gone.
class ChannelSentNotice {
public:
    ChannelSentNotice() = default;
    ChannelSentNotice(const ChannelSentNotice&) = delete;
    ChannelSentNotice& operator=(const ChannelSentNotice&) = delete;

    // Waits at most the time, or until abandoned; whether it has been sent.
    bool waitSent(std::chrono::milliseconds timeout);
    // Whoever waits for it stops waiting.
    void abandon();
    bool isSent() const;

protected:
    ~ChannelSentNotice() = default;
    // Runs `first` under the lock, then marks it sent and wakes the waiter: a
    // line logged there is written before anyone sees the chunk sent.
    template <class First>
    void markSent(First&& first) {
        {
            std::scoped_lock lock(mutex_);
            first();
            sent_ = true;
        }
        sentCv_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable sentCv_;
    bool sent_ = false;      // under mutex_
    bool abandoned_ = false; // under mutex_
};

class ChannelSender {
public:
    // Steps of a wait nothing can cancel and no reply bound limits; a bounded
    // or cancellable wait steps at most Cancellation::POLL_STEP.
    static constexpr std::chrono::milliseconds WINDOW_WAIT_STEP{500};
    static constexpr std::chrono::milliseconds SENT_WAIT_STEP{1000};
    static constexpr std::chrono::milliseconds SENT_TIMEOUT{120000};
    // The idle limit of a window wait without a reply bound, when the context names none.
    static constexpr std::chrono::milliseconds DEFAULT_WINDOW_TIMEOUT{120000};
    // The largest chunk one message carries, whatever packet size the peer
    // names: the socket engine writes each packet from one 69632-byte buffer.
    static constexpr std::size_t MAXIMUM_CHUNK = 65536;

    // What a send asks of its channel. Called with the channel's monitor held,
    // except isSendClosed, isSendConnected and sendClosedError, which the wait
    // for the last chunk also calls after the monitor is released.
    class Target {
    public:
        // Our EOF issued or the channel closed: nothing more may be sent.
        virtual bool isSendEnded() const = 0;
        virtual bool isSendClosed() const = 0;
        virtual bool isSendConnected() const = 0;
        // The error of a send the channel's end stopped, carrying the text
        // unless the connection's end closed the channel.
        virtual common::util::IOException sendClosedError(const std::string& text) const = 0;
        // The peer's window; null before the open has completed.
        virtual std::shared_ptr<ChannelDataWindow> sendWindow() const = 0;
        virtual int32_t sendChannelId() const = 0;
        virtual const std::string& sendChannelType() const = 0;
        // A DEBUG line "<action> <text>" with the channel's numbers.
        virtual void logSend(const std::string& action, const std::string& text) const = 0;
        // Posts bytes [offset, offset + length) as one DATA message (EXTENDED_DATA
        // of the type when it is 1 or more); answers the message when last is set.
        virtual std::shared_ptr<ChannelSentNotice> postChunk(const std::shared_ptr<ChannelSendBytes>& bytes,
                                                             std::size_t offset, std::size_t length, int32_t type,
                                                             bool last) = 0;

    protected:
        ~Target() = default;
    };

    // The bounds of one send's window wait: the reply bound (0 for none), and
    // without one the idle limit on the whole wait.
    struct Limits {
        int64_t replyMs = 0;
        std::chrono::milliseconds idle = DEFAULT_WINDOW_TIMEOUT;
    };

    explicit ChannelSender(std::mutex& monitor) : monitor_(monitor) {}
    ChannelSender(const ChannelSender&) = delete;
    ChannelSender& operator=(const ChannelSender&) = delete;

    // Sends the bytes in chunks of at most the peer's packet size, its window
    // and MAXIMUM_CHUNK, waiting for window as needed, and returns once the
    // last chunk has been written, so that the bytes may be reused. An empty
    // send posts nothing. The channel's closed error once it ended, before or
    // during the waits; IllegalStateException "Channel N is not open yet"
    // before the open; WindowSpaceTimeoutException after the reply bound of
    // silence (each adjustment starts it again), IOException "Timeout whilst
    // waiting for window space on channel <type> id=<id>" after the idle limit
    // without one; CancelledException for a cancelled tool call.
    void send(Target& target, std::span<const uint8_t> data, int32_t type, const Limits& limits);
    // Posts from a copy as much of the bytes as the window takes now, in
    // chunks of the packet size, and waits for nothing: the bytes posted.
    std::size_t post(Target& target, std::span<const uint8_t> data);

    // WINDOW_ADJUST taken: a waiting sender's silence starts again.
    void windowAdjusted();
    // The channel changed (opened, closing, closed): waiting senders look
    // again. Callers that changed it under the monitor call this under it too,
    // or after taking and releasing it, so that no sender misses the change.
    void wake() { changed_.notify_all(); }
    // The transport is gone: whoever waits for a chunk to leave stops waiting.
    void abandonUnsent();

private:
    std::shared_ptr<ChannelSentNotice> postWithinWindow(Target& target,
                                                        const std::shared_ptr<ChannelSendBytes>& bytes,
                                                        std::span<const uint8_t> data, int32_t type,
                                                        const Limits& limits, bool cancellable);
    void awaitSent(Target& target, ChannelSentNotice& last, ChannelSendBytes& bytes, bool cancellable);
    void track(const std::shared_ptr<ChannelSentNotice>& last);

    std::mutex& monitor_; // the channel's
    std::condition_variable changed_; // waited on with monitor_
    std::atomic<uint64_t> adjustments_{0}; // WINDOW_ADJUSTs taken: a blocked sender's silence ends with each

    std::mutex unsentMutex_; // a leaf
    // The last chunk of each send while it lives. Abandoning one whose send
    // has returned wakes nobody, so an entry goes once it has expired.
    std::vector<std::weak_ptr<ChannelSentNotice>> unsent_;
};

} // namespace orvanta::ssh
