/*
 * Turns a cache that the channel fills into blocking and non-blocking reads. The blocking forms
 * end in readWithin, which holds the cache's monitor while it looks for bytes, an end of the
 * stream, a cancellation or the end of its time bound; read then turns a bound that ran out into
 * an exception. Cached bytes are looked for before the end conditions, so data that arrived is
 * delivered first. After bytes were taken the source is told, with the monitor released.
 */
#include "orvanta/ssh/ChannelInputStream.hpp"

#include "common/logger/Log.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SpinWait.hpp"

#include <utility>

namespace orvanta::ssh {

using common::logger::Log;
using common::util::EOFException;
using common::util::IOException;

ChannelInputStream::ChannelInputStream(std::shared_ptr<CachingDataWindow> cache, std::weak_ptr<Source> source)
    : cache_(std::move(cache)), source_(std::move(source)) {}

int64_t ChannelInputStream::endOfStreamResult() const {
    // A stream cut by the end of its connection is an error that names the end, not an EOF.
    if (const auto source = source_.lock()) {
        if (auto end = source->inputEndText()) throw IOException(*end);
    }
    // Also the answer when the channel itself is gone, or when it has no end text to give.
    return -1;
}

bool ChannelInputStream::endOfStream() const {
    if (closed_.load()) return true;
    const auto source = source_.lock();
    // A channel that no longer exists counts as the end; otherwise a reader of an empty cache
    // would go on waiting.
    return !source || source->isInputClosed() || source->isInputAtEOF();
}

void ChannelInputStream::consumed() const {
    if (const auto source = source_.lock()) source->inputConsumed();
}

int64_t ChannelInputStream::read(std::span<uint8_t> target) {
    // The bound taken once: a channel whose connection went meanwhile reads unbounded, it does not throw.
    const auto source = source_.lock();
    const int64_t bound = source ? source->inputReplyTimeoutMs() : 0;
    const int64_t n = readWithin(target, std::chrono::milliseconds(bound));
    // For a target with room, 0 means the bound ran out; an empty target also gives 0 but is no
    // timeout.
    if (n == 0 && !target.empty())
        throw common::util::ReplyTimeoutException(
            bound, "data on channel " + std::to_string(source ? source->inputChannelId() : -1));
    return n;
}

int64_t ChannelInputStream::readWithin(std::span<uint8_t> target, std::chrono::milliseconds silence) {
    if (target.empty()) return 0; // nothing asked for: no wait, as an empty read of any stream
    std::size_t n = 0;
    {
        std::unique_lock lock(cache_->monitor());
        if (cache_->cachedSnapshot() == 0) {
            common::util::SpinWait::Scope wait;
            // The end of the stream stops the spin too, so a closed stream does not use up the
            // whole spin first.
            wait.spin(lock, [this] { return cache_->cachedSnapshot() != 0 || endOfStream(); });
            const common::util::SilenceBound bound(silence.count());
            const bool cancellable = common::util::Cancellation::current() != nullptr;
            // The cache is tested again before each look at the end, so bytes that came in
            // together with an EOF are still returned.
            while (cache_->cachedSnapshot() == 0) {
                if (endOfStream()) return endOfStreamResult();
                common::util::Cancellation::throwIfCancelled();
                if (bound.hasExpired()) return 0;
                // The wait is cut into steps because cancellation and the bound are tested between
                // waits; without either, the cache's own step is enough.
                cache_->waitFor(lock, bound.isLimited() || cancellable ? bound.nextStep() : CachingDataWindow::WAIT_STEP);
            }
        }
        try {
            n = cache_->getLocked(lock, target);
        } catch (const EOFException&) {
            // The cache reports its end by throwing. No bytes were taken, so the channel is not
            // told of any.
            return -1;
        }
    }
    // The bytes have left the cache by now, so the channel decides about its window with the lower
    // cached count.
    consumed();
    return static_cast<int64_t>(n);
}

std::size_t ChannelInputStream::readCached(std::span<uint8_t> target) {
    std::size_t n = 0;
    {
        std::unique_lock lock(cache_->monitor());
        if (cache_->cachedSnapshot() == 0 || target.empty()) return 0;
        n = cache_->getLocked(lock, target);
    }
    consumed();
    return n;
}

int64_t ChannelInputStream::read(std::vector<uint8_t>& buffer, std::size_t offset, std::size_t length) {
    // Subtracting avoids a sum that could wrap: in a buffer of 10 with offset 8, a length of 3
    // fails because 3 > 2.
    if (offset > buffer.size() || length > buffer.size() - offset)
        throw common::util::IllegalArgumentException("Read of " + std::to_string(length) + " bytes at " +
                                                     std::to_string(offset) + " beyond a buffer of " +
                                                     std::to_string(buffer.size()));
    return read(std::span(buffer).subspan(offset, length));
}

int32_t ChannelInputStream::read() {
    uint8_t byte = 0;
    // The byte is unsigned, so a value of 255 comes back as 255 and cannot be mistaken for the -1
    // of the end.
    if (read(std::span(&byte, 1)) < 1) return -1;
    Log::trace("Read returning {}", static_cast<int32_t>(byte));
    return byte;
}

int64_t ChannelInputStream::available() {
    std::scoped_lock lock(cache_->monitor());
    const auto cached = cache_->cachedSnapshot();
    if (cached > 0) return static_cast<int64_t>(cached);
    const auto source = source_.lock();
    // Tested before the closed state, so a drained stream that had the peer's EOF answers 0 even
    // after a close.
    if (source && source->isInputAtEOF()) return 0;
    if (closed_.load() || !source || source->isInputClosed())
        throw IOException(source ? source->inputEndText().value_or("Stream closed.") : "Stream closed.");
    return 0;
}

void ChannelInputStream::close() {
    if (closed_.exchange(true)) return;
    // The flag is set before the monitor is taken, so a reader that tests it under the monitor
    // either sees it or is already waiting when the notification comes.
    std::scoped_lock lock(cache_->monitor());
    cache_->closeLocked();
    cache_->notifyOne();
}

} // namespace orvanta::ssh
