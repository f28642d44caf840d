#pragma once
// Told when a channel opens and when it closes; both do nothing unless replaced.
#include <memory>

namespace common::ssh {

class Channel;

class ChannelEventListener {
public:
    virtual ~ChannelEventListener() = default;
    virtual void onChannelOpen(const std::shared_ptr<Channel>& /*channel*/) {}
    virtual void onChannelClose(const std::shared_ptr<Channel>& /*channel*/) {}
};

} // namespace common::ssh
