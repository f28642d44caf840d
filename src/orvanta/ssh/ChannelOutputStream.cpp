/*
 * Turns byte writes into blocking sends on a channel held only by weak reference. The single-byte
 * and offset forms both narrow to the span form, which picks ordinary or extended data by the sign
 * of the type. Closing works under the channel's own monitor.
 */
#include "orvanta/ssh/ChannelOutputStream.hpp"

#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <mutex>

namespace orvanta::ssh {

ChannelOutputStream::ChannelOutputStream(std::weak_ptr<ChannelNG> channel, int32_t type)
    : channel_(std::move(channel)), type_(type) {}

std::shared_ptr<ChannelNG> ChannelOutputStream::channel() const {
    auto channel = channel_.lock();
    if (!channel) throw common::util::IOException("Channel has been closed");
    return channel;
}

void ChannelOutputStream::write(uint8_t byte) { write(std::span(&byte, 1)); }

void ChannelOutputStream::write(std::span<const uint8_t> bytes) {
    const auto target = channel();
    if (type_ < 0) target->sendChannelDataAndBlock(bytes);
    else target->sendExtendedData(bytes, type_);
}

void ChannelOutputStream::write(const std::vector<uint8_t>& buffer, std::size_t offset, std::size_t length) {
    // Comparing with the room left avoids an overflowing sum: for a buffer of 10 and offset 8,
    // length 3 fails since 3 > 2, while offset 10 with length 0 passes.
    if (offset > buffer.size() || length > buffer.size() - offset)
        throw common::util::IllegalArgumentException("Write of " + std::to_string(length) + " bytes at " +
                                                     std::to_string(offset) + " beyond a buffer of " +
                                                     std::to_string(buffer.size()));
    write(std::span(buffer).subspan(offset, length));
}

void ChannelOutputStream::close() {
    const auto target = channel_.lock();
    if (!target) return;
    std::scoped_lock lock(target->monitor());
    if (closed_.load() || target->isClosing()) return;
    target->logLine("The channel's OutputStream has been closed");
    target->sendEOF();
    // Set after sendEOF returns, so a close that throws leaves isClosed false.
    closed_.store(true);
}

} // namespace orvanta::ssh
