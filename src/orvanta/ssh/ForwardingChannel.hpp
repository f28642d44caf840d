#pragma once
// The base of the channels that carry forwarded connections.
#include "orvanta/ssh/ChannelNG.hpp"

namespace orvanta::ssh {

class ForwardingChannel : public ChannelNG {
public:
    using ChannelNG::ChannelNG;
};

} // namespace orvanta::ssh
