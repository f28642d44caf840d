#pragma once
// The remote forwards that the client context's forwarding manager attached
// to a connection, in their stored order; none for a connection of another context.
#include "common/forwarding/ForwardingHandle.hpp"

#include <memory>
#include <vector>

namespace orvanta::ssh { class Connection; }

namespace client {

std::vector<std::shared_ptr<common::forwarding::ForwardingHandle>> remoteForwardsOf(
    const std::shared_ptr<orvanta::ssh::Connection>& connection);

} // namespace client
