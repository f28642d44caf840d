#pragma once
// The client's side of the transport: the connection registered with the
// "client" manager while the socket is up, the verified host key recorded
// after each exchange, and the "ssh-userauth" service requested after the
// first one and started when the server accepts it.
#include "orvanta/ssh/TransportProtocol.hpp"

#include <memory>
#include <mutex>

namespace client {

class AuthenticationProtocolClient;
class SshClientContext;

// Threads as the transport's: onConnected on the engine's thread,
// processTransportMessage on the incoming task, completeKeyExchange on the
// task that installs the second direction's keys, startService on that task.
class TransportProtocolClient : public orvanta::ssh::TransportProtocol {
public:
    static constexpr int32_t SSH_MSG_SERVICE_REQUEST = 5;
    static constexpr int32_t SSH_MSG_SERVICE_ACCEPT = 6;
    static constexpr const char* USERAUTH_SERVICE = "ssh-userauth";

    TransportProtocolClient(std::shared_ptr<SshClientContext> context,
                            std::shared_ptr<orvanta::nio::ConnectRequestFuture> future);
    ~TransportProtocolClient() override;

    SshClientContext& getClientContext() const noexcept { return *clientContext_; }
    std::string getName() override { return "TransportProtocolClient"; }

    // The host key as verified before NEWKEYS, recorded for
    // Connection::getHostKey, the host-key event, then the transport's
    // completion and the context's keysExchanged.
    void completeKeyExchange(const std::shared_ptr<orvanta::ssh::SshKeyExchange>& keyExchange) override;
    // Records the service as pending and posts SERVICE_REQUEST "ssh-userauth".
    void startService(std::shared_ptr<AuthenticationProtocolClient> service);
    std::shared_ptr<AuthenticationProtocolClient> getPendingService() const;
    // The connect future this transport was made with.
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> getConnectRequestFuture() const { return getConnectFuture(); }

protected:
    void onConnected() override;
    bool processTransportMessage(int32_t id, const std::vector<uint8_t>& message) override;
    void disconnected() override;
    void onDisconnected() override;

private:
    const std::shared_ptr<SshClientContext> clientContext_;
    mutable std::mutex serviceMutex_;
    std::shared_ptr<AuthenticationProtocolClient> pendingService_; // under serviceMutex_
    bool serviceRequested_ = false;                                 // under serviceMutex_
};

} // namespace client
