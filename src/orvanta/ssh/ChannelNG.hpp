#pragma once
// The base of every SSH channel. For now it holds only what the connection
// protocol calls on a channel when it routes the peer's messages to it; the
// channel class fills these in.
#include "common/util/UnsignedInteger32.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanta::ssh {

class ChannelNG {
public:
    ChannelNG(std::string channelType, int32_t maximumPacketSize, common::util::UnsignedInteger32 initialWindowSize,
              common::util::UnsignedInteger32 maximumWindowSpace, common::util::UnsignedInteger32 minimumWindowSpace);
    ChannelNG(const ChannelNG&) = delete;
    ChannelNG& operator=(const ChannelNG&) = delete;
    virtual ~ChannelNG();

    const std::string& getChannelType() const noexcept { return channelType_; }
    // Our channel number; -1 before one is allocated.
    virtual int32_t getLocalId() const { return -1; }
    // The peer's channel number; -1 before it is known.
    virtual int32_t getRemoteId() const { return -1; }

    // The peer's messages, routed here by the connection protocol. DATA,
    // EXTENDED_DATA, EOF and CLOSE arrive in order on the connection's channel
    // data queue; the view lives only for the call.
    virtual void processChannelData(std::span<const uint8_t>) {}
    virtual void processExtendedData(std::span<const uint8_t>, uint32_t) {}
    virtual void processChannelEOF() {}
    // The peer's CLOSE.
    virtual void processChannelClose() {}
    // WINDOW_ADJUST, CHANNEL_REQUEST, SUCCESS and FAILURE come at once, from
    // the transport's active-service queue.
    virtual void adjustWindow(uint32_t) {}
    // No data is absent, not an empty block.
    virtual void onChannelRequest(const std::string&, bool, std::optional<std::vector<uint8_t>>) {}
    virtual void processChannelRequestResponse(bool) {}

    // The state dump of the idle ticks.
    virtual void log() {}
    void close() { close(false); }
    virtual void close(bool) {}

private:
    const std::string channelType_;
};

} // namespace orvanta::ssh
