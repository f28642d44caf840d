/*
 * A blocking send runs in two phases: under the channel's monitor it takes window space and posts
 * chunk after chunk, then with the monitor released it waits for the final chunk's notice. All
 * chunks of a send share one ChannelSendBytes, which views the caller's buffer until detach
 * switches it to a private copy. The non-blocking post takes window the same way but copies at
 * once. Adjustments and channel changes wake the first phase through changed_, while abandonUnsent
 * ends the second.
 */
#include "orvanta/ssh/ChannelSender.hpp"

#include "common/logger/Log.hpp"
#include "common/util/BlockingWaits.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/SpinWait.hpp"
#include "orvanta/ssh/ChannelDataWindow.hpp"

#include <algorithm>
#include <utility>

namespace orvanta::ssh {

using common::logger::Log;
using common::util::Cancellation;
using common::util::IllegalStateException;
using common::util::IOException;
using Clock = std::chrono::steady_clock;

namespace {

IllegalStateException notOpen(const ChannelSender::Target& target) {
    return IllegalStateException("Channel " + std::to_string(target.sendChannelId()) + " is not open yet");
}

} // namespace

WindowSpaceTimeoutException::WindowSpaceTimeoutException(int64_t timeoutMs, int32_t channelId, std::size_t sent,
                                                         std::size_t total)
    : ReplyTimeoutException(timeoutMs, "window space on channel " + std::to_string(channelId)),
      sent_(sent),
      total_(total) {}

// ---- The bytes and the chunks -------------------------------------------------------

void ChannelSendBytes::write(common::util::ByteBuffer& buffer, std::size_t offset, std::size_t length) {
    std::scoped_lock lock(mutex_);
    buffer.put(view_.subspan(offset, length));
}

void ChannelSendBytes::detach() {
    std::scoped_lock lock(mutex_);
    // A second call finds the copy filled and leaves it alone. Since write holds the same lock, a
    // chunk being written finishes reading the caller's buffer before this returns, and later ones
    // read the copy.
    if (!copy_.empty() || view_.empty()) return;
    copy_.assign(view_.begin(), view_.end());
    view_ = copy_;
}

bool ChannelSentNotice::waitSent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    common::util::SpinWait::Scope wait;
    const auto over = [this] { return sent_ || abandoned_; };
    if (!wait.spin(lock, over)) sentCv_.wait_for(lock, timeout, over);
    // False means either that the time ran out or that the chunk was abandoned; the caller has to
    // look at the channel to tell which.
    return sent_;
}

void ChannelSentNotice::abandon() {
    {
        // The flag changes under the lock so that a waiter between its check and its sleep cannot
        // miss the notify.
        std::scoped_lock lock(mutex_);
        abandoned_ = true;
    }
    sentCv_.notify_all();
}

bool ChannelSentNotice::isSent() const {
    std::scoped_lock lock(mutex_);
    return sent_;
}

// ---- Sending ------------------------------------------------------------------------

void ChannelSender::send(Target& target, std::span<const uint8_t> data, int32_t type, const Limits& limits) {
    if (Log::isTraceEnabled())
        Log::trace("Queue Buffer rem={} pos={} limit={} capacity={}", data.size(), 0, data.size(), data.size());
    const auto bytes = std::make_shared<ChannelSendBytes>(data);
    const bool cancellable = Cancellation::current() != nullptr;
    std::shared_ptr<ChannelSentNotice> last;
    try {
        last = postWithinWindow(target, bytes, data, type, limits, cancellable);
    } catch (...) {
        bytes->detach(); // posted chunks still go out, from a copy
        throw;
    }
    if (!last) return; // nothing to send
    track(last);
    // Must come after track: an abandonUnsent that ran before the chunk was listed has missed it,
    // and this check makes up for that; a later one finds it in the list.
    if (target.isSendClosed() && !target.isSendConnected()) last->abandon(); // closed meanwhile
    awaitSent(target, *last, *bytes, cancellable);
}

std::shared_ptr<ChannelSentNotice> ChannelSender::postWithinWindow(Target& target,
                                                                   const std::shared_ptr<ChannelSendBytes>& bytes,
                                                                   std::span<const uint8_t> data, int32_t type,
                                                                   const Limits& limits, bool cancellable) {
    std::unique_lock lock(monitor_);
    // Not reset by progress, unlike silence, which starts again with each chunk and each
    // adjustment.
    const auto start = Clock::now();
    // The silence since we last had window or heard an adjustment.
    common::util::SilenceBound silence(limits.replyMs);
    uint64_t adjustments = adjustments_.load();
    bool waiting = false;
    std::size_t offset = 0;
    while (true) {
        // Looked at again on every round, because the wait below releases the monitor and the
        // channel may end meanwhile. Coming first, it makes even an empty send throw on an ended
        // channel, while an empty send before the open returns quietly.
        if (target.isSendEnded()) throw target.sendClosedError("Channel has been closed");
        if (offset == data.size()) return nullptr;
        const auto window = target.sendWindow();
        if (!window) throw notOpen(target);
        const std::size_t left = data.size() - offset;
        // A negative size would turn into a huge one in the cast, hence the clamp to 0.
        const std::size_t packet = static_cast<std::size_t>(std::max(window->getMaximumPacketSize(), 0));
        std::size_t n = std::min({left, packet, MAXIMUM_CHUNK});
        {
            // Space is read and consumed under one window lock, so two takers cannot claim the
            // same bytes. With 100000 bytes to send, packet size 32768 and space 40000, chunks of
            // 32768 and 7232 go out; then n is 0 and the send waits with 60000 left.
            std::scoped_lock windowLock(window->monitor());
            n = std::min<std::size_t>(n, static_cast<std::size_t>(window->getWindowSpaceLocked().longValue()));
            if (n > 0) window->consumeLocked(static_cast<int64_t>(n));
        }
        if (n == 0) {
            if (!waiting) {
                common::util::BlockingWaits::assertMayBlock("window space");
                if (Log::isDebugEnabled()) target.logSend("Waiting", "for " + std::to_string(left) + " bytes of remote window");
                waiting = true;
            }
            const auto windowOrEnd = [&] {
                if (target.isSendEnded()) return true;
                if (cancellable && Cancellation::currentIsCancelled()) return true;
                std::scoped_lock windowLock(window->monitor());
                return window->getWindowSpaceLocked().longValue() > 0;
            };
            const auto step = silence.isLimited() || cancellable ? silence.nextStep() : WINDOW_WAIT_STEP;
            common::util::SpinWait::Scope wait;
            // The timed wait has no predicate, so any wake runs the checks below and then goes
            // round the loop, where the window is read afresh.
            if (!wait.spin(lock, windowOrEnd)) changed_.wait_for(lock, step);
            // Comparing counts rather than space lets an adjustment restart the silence even if
            // another sender has already used what it brought.
            if (const auto seen = adjustments_.load(); seen != adjustments) {
                adjustments = seen;
                silence.heard();
            }
            // Tested before the time-outs, so a call both cancelled and expired reports the
            // cancellation.
            Cancellation::throwIfCancelled();
            if (silence.hasExpired())
                throw WindowSpaceTimeoutException(limits.replyMs, target.sendChannelId(), offset, data.size());
            // Without a reply bound the idle time-out still ends the whole wait.
            if (!silence.isLimited() && Clock::now() - start > limits.idle)
                throw IOException("Timeout whilst waiting for window space on channel " + target.sendChannelType() +
                                  " id=" + std::to_string(target.sendChannelId()));
            continue;
        }
        waiting = false;
        silence.heard();
        offset += n;
        const bool final = offset == data.size();
        if (Log::isTraceEnabled())
            Log::trace(final ? "Final Buffer rem={} pos={} limit={}, capacity={}"
                             : "Sliced Buffer rem={} pos={} limit={} capacity={}",
                       n, offset - n, offset, data.size());
        // The offset has already moved past this chunk, so it starts at offset - n. Only the final
        // chunk is posted with last set, and its notice is what send waits for.
        auto chunk = target.postChunk(bytes, offset - n, n, type, final);
        if (final) return chunk;
    }
}

void ChannelSender::track(const std::shared_ptr<ChannelSentNotice>& last) {
    std::scoped_lock lock(unsentMutex_);
    std::erase_if(unsent_, [](const auto& weak) { return weak.expired(); });
    unsent_.push_back(last);
}

void ChannelSender::awaitSent(Target& target, ChannelSentNotice& last, ChannelSendBytes& bytes, bool cancellable) {
    // Our own writer's pace, not the server's answer: the wait keeps its bound,
    // and a cancelled call stops waiting while the bytes still go out.
    const auto sentStep = cancellable ? std::min(SENT_WAIT_STEP, Cancellation::POLL_STEP) : SENT_WAIT_STEP;
    const auto waitStart = Clock::now();
    while (!last.waitSent(sentStep)) {
        Log::trace("Waiting for sent data notification");
        if (Cancellation::currentIsCancelled()) {
            // Detach before throwing: the caller may reuse its buffer as soon as the exception
            // reaches it, while queued chunks still need the bytes.
            bytes.detach();
            Cancellation::throwIfCancelled();
        }
        if (target.isSendClosed() || Clock::now() - waitStart > SENT_TIMEOUT) {
            // The chunk may have been written after waitSent gave up but before this test; the
            // send then counts as done, even on a closed channel.
            if (last.isSent()) break;
            bytes.detach();
            throw target.sendClosedError("Timeout waiting for data to be sent on channel " +
                                         std::to_string(target.sendChannelId()));
        }
    }
    Log::trace("Received sent data notification");
}

std::size_t ChannelSender::post(Target& target, std::span<const uint8_t> data) {
    // Unlike send, an empty post returns before the channel is looked at, so it does not throw on
    // an ended one.
    if (data.empty()) return 0;
    std::unique_lock lock(monitor_);
    if (target.isSendEnded()) throw target.sendClosedError("Channel has been closed");
    const auto window = target.sendWindow();
    if (!window) throw notOpen(target);
    const std::size_t packet = static_cast<std::size_t>(std::max(window->getMaximumPacketSize(), 0));
    std::size_t taken = 0;
    {
        std::scoped_lock windowLock(window->monitor());
        taken = std::min<std::size_t>(data.size(), static_cast<std::size_t>(window->getWindowSpaceLocked().longValue()));
        // With a packet size of 0 the loop below would cut chunks of 0 bytes and never advance.
        if (packet == 0) taken = 0;
        if (taken > 0) window->consumeLocked(static_cast<int64_t>(taken));
    }
    if (taken == 0) return 0;
    const auto bytes = std::make_shared<ChannelSendBytes>(data.first(taken));
    bytes->detach(); // the caller's buffer is free on return
    // The window was charged once for the whole amount; this only cuts it up. Given 100000 bytes,
    // space 80000 and packet size 32768, it posts 32768, 32768 and 14464 and returns 80000,
    // leaving 20000 for the caller to offer again.
    for (std::size_t offset = 0; offset < taken;) {
        const std::size_t n = std::min({taken - offset, packet, MAXIMUM_CHUNK});
        target.postChunk(bytes, offset, n, 0, false);
        offset += n;
    }
    return taken;
}

// ---- Wake-ups -----------------------------------------------------------------------

void ChannelSender::windowAdjusted() {
    {
        std::scoped_lock lock(monitor_); // a sender between its check and its wait is not missed
        adjustments_.fetch_add(1);
    }
    changed_.notify_all();
}

void ChannelSender::abandonUnsent() {
    std::vector<std::weak_ptr<ChannelSentNotice>> unsent;
    {
        std::scoped_lock lock(unsentMutex_);
        // Working from a copy means no notice's lock is taken while the list's lock is held, and a
        // send can add its chunk meanwhile.
        unsent = unsent_;
    }
    for (const auto& weak : unsent)
        if (const auto notice = weak.lock()) notice->abandon();
}

} // namespace orvanta::ssh
