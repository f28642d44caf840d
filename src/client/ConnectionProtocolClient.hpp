#pragma once
// The client's connection service: the transport's active service once the
// user is authenticated. Starting it registers the connection with the
// "client" manager, which completes the transport's authenticated future.
#include "client/SshClientContext.hpp" // getContext answers it: a complete type
#include "orvanta/ssh/ConnectionProtocol.hpp"

#include <memory>
#include <string>

namespace common::forwarding {
class ForwardingHandle;
class ForwardingRequest;
} // namespace common::forwarding
namespace orvanta::ssh { class Connection; }

namespace client {

class TransportProtocolClient;

// start runs on the transport's task that handled USERAUTH_SUCCESS; the rest
// as the base says.
class ConnectionProtocolClient : public orvanta::ssh::ConnectionProtocol {
public:
    ConnectionProtocolClient(std::shared_ptr<TransportProtocolClient> transport, std::string username);
    ~ConnectionProtocolClient() override;

    // The transport's context.
    SshClientContext& getContext() override;

    // Checks the request against the context's ForwardingPolicy as a BIND
    // (UnauthorizedException when refused, nothing bound or sent), then has
    // the forwarding manager start it; its failures pass on unchanged.
    std::shared_ptr<common::forwarding::ForwardingHandle> bindLocal(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request);
    std::shared_ptr<common::forwarding::ForwardingHandle> bindRemote(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request);

protected:
    // Registers with the "client" ConnectionManager.
    void onStart() override;
    // The context's channel factory's answer for a channel the server opens.
    std::shared_ptr<orvanta::ssh::ChannelNG> createChannel(
        const std::string& channelType, const std::shared_ptr<orvanta::ssh::Connection>& connection) override;
    std::shared_ptr<orvanta::ssh::GlobalRequestHandler> getContextGlobalRequestHandler(const std::string& name) override;

private:
    const std::shared_ptr<SshClientContext> context_;
};

} // namespace client
