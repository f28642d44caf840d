#pragma once
// The client's connection service: the transport's active service once the
// user is authenticated. Starting it registers the connection with the
// "client" manager, which completes the transport's authenticated future.
// Channels come later: until then every message is left to the transport
// (UNIMPLEMENTED) and opening a channel is refused.
#include "orvanta/ssh/ConnectionService.hpp"
#include "orvanta/ssh/Service.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace orvanta::ssh { class Connection; }

namespace client {

class SshClientContext;
class TransportProtocolClient;

// start runs on the transport's task that handled USERAUTH_SUCCESS; the rest
// from any thread. The kept connection is guarded by mutex_ (a leaf).
class ConnectionProtocolClient : public orvanta::ssh::Service,
                                 public orvanta::ssh::ConnectionService,
                                 public std::enable_shared_from_this<ConnectionProtocolClient> {
public:
    ConnectionProtocolClient(std::shared_ptr<TransportProtocolClient> transport, std::string username);
    ~ConnectionProtocolClient() override;

    // The base's start: runs onStart.
    void start();

    // ---- Service ----------------------------------------------------------
    std::string getIdleLog() override;
    // No idle tick yet.
    int32_t getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    // No connection-layer message is handled yet.
    bool processMessage(const std::vector<uint8_t>& message) override;
    void stop() override;

    // ---- ConnectionService ----------------------------------------------
    std::shared_ptr<orvanta::ssh::SshTransport> getTransport() const override;
    // SshException UNSUPPORTED_OPERATION: channels are not built yet.
    void openChannel(const std::shared_ptr<orvanta::ssh::ChannelNG>& channel) override;

    SshClientContext& getContext() const;
    const std::string& getUsername() const noexcept { return username_; }
    // The connection the manager attached this service to; null before start.
    std::shared_ptr<orvanta::ssh::Connection> getConnection() const;

protected:
    // Registers with the "client" ConnectionManager and keeps the connection.
    virtual void onStart();

private:
    // Weak: the transport holds its active service.
    const std::weak_ptr<TransportProtocolClient> transport_;
    const std::shared_ptr<SshClientContext> context_;
    const std::string username_;
    mutable std::mutex mutex_;
    std::shared_ptr<orvanta::ssh::Connection> connection_; // under mutex_
};

} // namespace client
