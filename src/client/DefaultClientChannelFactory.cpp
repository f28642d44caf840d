#include "client/DefaultClientChannelFactory.hpp"

#include "common/ssh/UnsupportedChannelException.hpp"

namespace client {

std::shared_ptr<orvanta::ssh::ChannelNG> DefaultClientChannelFactory::createChannel(
    const std::string& channelType, const std::shared_ptr<orvanta::ssh::Connection>&) {
    throw common::ssh::UnsupportedChannelException(channelType + " is not a supported channel type");
}

} // namespace client
