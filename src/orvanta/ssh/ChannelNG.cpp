#include "orvanta/ssh/ChannelNG.hpp"

#include <utility>

namespace orvanta::ssh {

ChannelNG::ChannelNG(std::string channelType, int32_t, common::util::UnsignedInteger32, common::util::UnsignedInteger32,
                     common::util::UnsignedInteger32)
    : channelType_(std::move(channelType)) {}

ChannelNG::~ChannelNG() = default;

} // namespace orvanta::ssh
