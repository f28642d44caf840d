/*
 * Moves bytes between a channel's cache and the forwarded socket, each move made under the
 * window's one monitor. Socket reads fill the cache up to its capacity. Peer data goes straight to
 * the socket through writeThrough while the cache is empty; what the socket refuses is cached by
 * the caller and drained later by write. Both writing paths consume the channel's local window
 * only by what the socket really took.
 */
#include "orvanta/ssh/ForwardingDataWindow.hpp"

#include "common/nio/SocketChannel.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace orvanta::ssh {

int64_t ForwardingDataWindow::read(common::nio::SocketChannel& socket) {
    std::scoped_lock lock(monitor());
    const std::size_t room = capacity() - cachedSnapshot();
    if (room == 0) return 0;
    // With 100 KiB of room this asks for 64 KiB, with 10 KiB of room for 10 KiB.
    const auto space = spaceLocked(std::min(room, READ_LIMIT));
    int64_t n = 0;
    try {
        n = socket.read(space);
    } catch (...) {
        filledLocked(0);
        throw;
    }
    // The end of stream, -1, fills nothing but still reaches the caller.
    filledLocked(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
}

int64_t ForwardingDataWindow::write(common::nio::SocketChannel& socket) {
    const bool once = common::util::ProcessSettings::isTrue("zentrope.disableMaximumWrite");
    std::scoped_lock lock(monitor());
    const auto channel = channelLocked();
    int64_t total = 0;
    // The blocks go out together, one call for what several packets left:
    // each call wakes the socket's reader.
    std::array<std::span<const uint8_t>, WRITE_PIECES> pieces;
    for (std::size_t count = piecesLocked(pieces); count > 0; count = piecesLocked(pieces)) {
        std::size_t offered = 0;
        for (std::size_t i = 0; i < count; ++i) offered += pieces[i].size();
        const int64_t n = socket.write(std::span<const std::span<const uint8_t>>(pieces.data(), count));
        if (n < 1) break;
        // Must come before the next piecesLocked, which would otherwise offer the same bytes
        // again.
        drainedLocked(static_cast<std::size_t>(n));
        total += n;
        if (channel) channel->consumeWindowSpace(n);
        if (once || static_cast<std::size_t>(n) < offered) break; // the socket is full
    }
    return total;
}

std::size_t ForwardingDataWindow::writeThrough(common::nio::SocketChannel& socket, std::span<const uint8_t> data) {
    std::scoped_lock lock(monitor());
    if (cachedSnapshot() > 0) return 0; // behind the cached bytes, in order
    const auto channel = channelLocked();
    std::size_t total = 0;
    while (total < data.size()) {
        const int64_t n = socket.write(data.subspan(total));
        // A full socket ends the loop; the total tells the caller where the unsent rest of the
        // data begins.
        if (n < 1) break;
        total += static_cast<std::size_t>(n);
        if (channel) channel->consumeWindowSpace(n);
    }
    return total;
}

std::size_t ForwardingDataWindow::take(std::span<uint8_t> target) {
    std::scoped_lock lock(monitor());
    return takeLocked(target);
}

void ForwardingDataWindow::discard() {
    std::scoped_lock lock(monitor());
    discardLocked();
}

bool ForwardingDataWindow::isFull() const { return remaining() >= capacity(); }

} // namespace orvanta::ssh
