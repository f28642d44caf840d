/*
 * Looks up a connection's remote forwards through the forwarding manager held by its client
 * context.
 */
#include "client/RemoteForwardsOfConnection.hpp"

#include "client/SshClientContext.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ForwardingManager.hpp"

namespace client {

std::vector<std::shared_ptr<common::forwarding::ForwardingHandle>> remoteForwardsOf(
    const std::shared_ptr<orvanta::ssh::Connection>& connection) {
    if (!connection) return {};
    // The cast yields null for a null context or one of another type, and both end in an empty
    // result.
    const auto* context = dynamic_cast<const SshClientContext*>(connection->getContext().get());
    if (!context || !context->getForwardingManager()) return {};
    return context->getForwardingManager()->attached(common::forwarding::ForwardingRequest::ForwardingType::REMOTE,
                                                     *connection);
}

} // namespace client
