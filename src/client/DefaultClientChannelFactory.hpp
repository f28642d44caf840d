#pragma once
// The factory of the channels that a server opens towards the client. Each
// client context makes one. Only the channels of this client's remote
// forwards are accepted; which forward an open belongs to is checked when it opens.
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
    virtual ~DefaultClientChannelFactory() = default;
    DefaultClientChannelFactory(const DefaultClientChannelFactory&) = delete;
    DefaultClientChannelFactory& operator=(const DefaultClientChannelFactory&) = delete;

    // A new, unopened "forwarded-tcpip" or "forwarded-streamlocal@openssh.com"
    // channel; any other type goes to onCreateChannel.
    std::shared_ptr<orvanta::ssh::ChannelNG> createChannel(const std::string& channelType,
                                                           const std::shared_ptr<orvanta::ssh::Connection>& connection);

protected:
    // UnsupportedChannelException "%s is not a supported channel type".
    virtual std::shared_ptr<orvanta::ssh::ChannelNG> onCreateChannel(
        const std::string& channelType, const std::shared_ptr<orvanta::ssh::Connection>& connection);
};

} // namespace client
