#include "orvanta/ssh/ForwardingDataWindow.hpp"

#include "common/nio/SocketChannel.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace orvanta::ssh {

int64_t ForwardingDataWindow::read(common::nio::SocketChannel& socket) {
    std::scoped_lock lock(monitor());
    auto& buffer = bufferLocked();
    if (buffer.remaining() >= capacity()) return 0;
    buffer.compact(); // write mode: the free space lies after the cached bytes
    int64_t n = 0;
    try {
        n = socket.read(buffer);
    } catch (...) {
        buffer.flip();
        bufferChangedLocked(true);
        throw;
    }
    buffer.flip();
    bufferChangedLocked(true);
    return n;
}

int64_t ForwardingDataWindow::write(common::nio::SocketChannel& socket) {
    const bool once = common::util::ProcessSettings::isTrue("zentrope.disableMaximumWrite");
    std::scoped_lock lock(monitor());
    auto& buffer = bufferLocked();
    const auto channel = channelLocked();
    int64_t total = 0;
    try {
        while (buffer.hasRemaining()) {
            const int64_t n = socket.write(buffer);
            if (n < 1) break;
            total += n;
            if (channel) channel->consumeWindowSpace(n);
            if (once) break;
        }
    } catch (...) {
        bufferChangedLocked(true);
        throw;
    }
    bufferChangedLocked(true);
    return total;
}

std::size_t ForwardingDataWindow::writeThrough(common::nio::SocketChannel& socket, std::span<const uint8_t> data) {
    std::scoped_lock lock(monitor());
    if (bufferLocked().hasRemaining()) return 0; // behind the cached bytes, in order
    const auto channel = channelLocked();
    std::size_t total = 0;
    while (total < data.size()) {
        const int64_t n = socket.write(data.subspan(total));
        if (n < 1) break;
        total += static_cast<std::size_t>(n);
        if (channel) channel->consumeWindowSpace(n);
    }
    return total;
}

std::size_t ForwardingDataWindow::take(std::span<uint8_t> target) {
    std::scoped_lock lock(monitor());
    auto& buffer = bufferLocked();
    const std::size_t n = std::min(target.size(), buffer.remaining());
    if (n == 0) return 0;
    std::memcpy(target.data(), buffer.remainingBytes().data(), n);
    buffer.position(buffer.position() + n);
    bufferChangedLocked(true);
    return n;
}

bool ForwardingDataWindow::isFull() const { return remaining() >= capacity(); }

} // namespace orvanta::ssh
