#include "client/SessionChannelNG.hpp"

#include "common/logger/Log.hpp"
#include "common/policy/ShellPolicy.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/SshContext.hpp"

namespace client {

using common::logger::Log;
using orvanta::ssh::CachingDataWindow;

namespace {

std::shared_ptr<common::policy::ShellPolicy> shellPolicy(const std::shared_ptr<orvanta::ssh::Connection>& connection) {
    if (!connection || !connection->getContext())
        throw common::util::IllegalStateException("A session channel needs a connection with a context");
    return connection->getContext()->getPolicy<common::policy::ShellPolicy>();
}

} // namespace

SessionChannelNG::SessionChannelNG(const std::shared_ptr<orvanta::ssh::Connection>& connection)
    : SessionChannelNG(shellPolicy(connection)->getSessionMaxPacketSize(),
                       shellPolicy(connection)->getSessionMaxWindowSize(),
                       shellPolicy(connection)->getSessionMaxWindowSize(),
                       shellPolicy(connection)->getSessionMinWindowSize(), nullptr, false) {}

SessionChannelNG::SessionChannelNG(int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                                   UnsignedInteger32 maximumWindowSpace, UnsignedInteger32 minimumWindowSpace,
                                   std::shared_ptr<common::ssh::ChannelRequestFuture> closeFuture, bool autoConsume)
    : AbstractSessionChannel("session", maximumPacketSize, initialWindowSize, maximumWindowSpace, minimumWindowSpace,
                             std::move(closeFuture), autoConsume),
      stderrCache_(std::make_shared<CachingDataWindow>(static_cast<std::size_t>(maximumWindowSpace.longValue()))) {}

std::shared_ptr<orvanta::ssh::ChannelNG::ChannelInputStream> SessionChannelNG::getStderrInputStream() {
    std::scoped_lock lock(streamMutex_);
    if (!stderrStream_) {
        // Bound now that the channel is shared: only this stream takes bytes
        // out, and each read gives their window space back.
        if (!attached_) {
            stderrCache_->attach(weak_from_this());
            attached_ = true;
        }
        stderrStream_ = std::make_shared<ChannelInputStream>(stderrCache_, weak_from_this());
    }
    return stderrStream_;
}

void SessionChannelNG::onExtendedData(std::span<const uint8_t> data, uint32_t type) {
    ChannelNG::onExtendedData(data, type);
    if (type != SSH_EXTENDED_DATA_STDERR) return; // counted on arrival, not kept
    try {
        stderrCache_->put(data);
    } catch (const common::util::EOFException&) {
        Log::error("Attempt to write extended data to channel cache failed because the cache is closed");
        close(false);
    } catch (const common::util::IllegalStateException& e) {
        // Bytes that could not be placed would leave a hole in the stream.
        Log::error("{} channel={}", e.what(), getLocalId());
        stderrCache_->close();
        close(false);
    }
}

void SessionChannelNG::onChannelFree() {
    // What arrived before the close stays readable; nothing more is taken.
    std::scoped_lock lock(stderrCache_->monitor());
    stderrCache_->closeLocked();
    stderrCache_->notifyAll();
}

void SessionChannelNG::onRemoteEOF() {
    // A reader waiting for standard error learns of the end at once.
    std::scoped_lock lock(stderrCache_->monitor());
    stderrCache_->notifyAll();
}

} // namespace client
