#pragma once
// The factory of the channels that a server opens towards the client. Each
// client context makes one. It knows no channel type yet: every open is refused.
#include <memory>
#include <string>

namespace orvanta::ssh {
class ChannelNG;
class Connection;
} // namespace orvanta::ssh

namespace client {

class DefaultClientChannelFactory {
public:
    DefaultClientChannelFactory() = default;
    DefaultClientChannelFactory(const DefaultClientChannelFactory&) = delete;
    DefaultClientChannelFactory& operator=(const DefaultClientChannelFactory&) = delete;

    // The channel that answers a CHANNEL_OPEN of that type. UnsupportedChannelException
    // "%s is not a supported channel type" for every type.
    std::shared_ptr<orvanta::ssh::ChannelNG> createChannel(const std::string& channelType,
                                                           const std::shared_ptr<orvanta::ssh::Connection>& connection);
};

} // namespace client
