#pragma once
// The client's connection service: the transport's active service once the
// user is authenticated. Starting it registers the connection with the
// "client" manager, which completes the transport's authenticated future.
#include "client/SshClientContext.hpp" // getContext answers it: a complete type
#include "orvanta/ssh/ConnectionProtocol.hpp"

#include <memory>
#include <string>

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
