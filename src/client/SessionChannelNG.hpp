#pragma once
// The session channel the client opens: standard output through the base's
// cache and input stream, standard error through a second cache and stream.
//
// Standard-error bytes count against the local window once, when they are
// read out of their cache; extended data of other types is dropped and its
// window space comes back at once. The arrival check covers both caches.
#include "client/AbstractSessionChannel.hpp"

#include <memory>

namespace orvanta::ssh { class Connection; }

namespace client {

class SessionChannelNG : public AbstractSessionChannel {
public:
    static constexpr uint32_t SSH_EXTENDED_DATA_STDERR = 1;

    // Sizes from the connection's ShellPolicy; data is not consumed automatically.
    explicit SessionChannelNG(const std::shared_ptr<orvanta::ssh::Connection>& connection);
    SessionChannelNG(int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                     UnsignedInteger32 maximumWindowSpace, UnsignedInteger32 minimumWindowSpace,
                     std::shared_ptr<common::ssh::ChannelRequestFuture> closeFuture, bool autoConsume);

    // Readable until drained, also after the close.
    std::shared_ptr<ChannelInputStream> getStderrInputStream();
    // The standard-error cache (tests and accounting).
    const std::shared_ptr<orvanta::ssh::CachingDataWindow>& getStderrCache() const noexcept { return stderrCache_; }

    // Data only goes into the caches, which the window keeps from filling.
    bool takesDataWithoutWaiting() const override { return true; }

protected:
    void onExtendedData(std::span<const uint8_t> data, uint32_t type) override;
    bool countsExtendedDataOnArrival(uint32_t type) const override { return type != SSH_EXTENDED_DATA_STDERR; }
    std::shared_ptr<orvanta::ssh::CachingDataWindow> secondCache() const override { return stderrCache_; }
    void onChannelFree() override;
    void onRemoteEOF() override;

private:
    const std::shared_ptr<orvanta::ssh::CachingDataWindow> stderrCache_;
    std::mutex streamMutex_;
    std::shared_ptr<ChannelInputStream> stderrStream_;
    bool attached_ = false; // under streamMutex_
};

} // namespace client
