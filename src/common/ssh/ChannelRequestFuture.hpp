#pragma once
// The future of a channel's open, of its close and of each of its requests.
#include "common/ssh/AbstractRequestFuture.hpp"

namespace common::ssh {

class ChannelRequestFuture : public AbstractRequestFuture {
public:
    ChannelRequestFuture() = default;
};

} // namespace common::ssh
