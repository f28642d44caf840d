#pragma once
// The client's provider of local forwards, as the client context adds it to
// its forwarding manager.
#include "orvanta/ssh/ForwardingFactory.hpp"

namespace client {

class ClientForwardingFactory : public orvanta::ssh::ForwardingFactory {};

} // namespace client
