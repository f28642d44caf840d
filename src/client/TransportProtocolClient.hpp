#pragma once
// The client's side of the transport: the connection registered with the
// "client" manager while the socket is up, the host key checked against the
// known_hosts file at the first exchange and recorded after each, and the
// "ssh-userauth" service requested after the first one and started when the
// server accepts it.
#include "orvanta/ssh/TransportProtocol.hpp"

#include <memory>
#include <mutex>

namespace client {

class AuthenticationProtocolClient;
class KnownHosts;
class SshClientContext;

// Threads as the transport's: onConnected on the engine's thread,
// processTransportMessage on the incoming task, keysInUse and
// keyExchangeCompleted on the task that installs the second direction's keys, startService on that task.
class TransportProtocolClient : public orvanta::ssh::TransportProtocol {
public:
    static constexpr int32_t SSH_MSG_SERVICE_REQUEST = 5;
    static constexpr int32_t SSH_MSG_SERVICE_ACCEPT = 6;
    static constexpr const char* USERAUTH_SERVICE = "ssh-userauth";

    // Reads the host-key settings and the known_hosts lines for this connect's
    // host and port (a file that cannot be read refuses the key at the
    // check): IllegalArgumentException naming the setting for an unknown policy.
    TransportProtocolClient(std::shared_ptr<SshClientContext> context,
                            std::shared_ptr<orvanta::nio::ConnectRequestFuture> future);
    ~TransportProtocolClient() override;

    SshClientContext& getClientContext() const noexcept { return *clientContext_; }
    std::string getName() override { return "TransportProtocolClient"; }

    // The base's decoding and signature check, then at the first exchange the
    // known_hosts decision for the host and port of the connect; a refusal
    // takes the base's refusal path (DISCONNECT 9, no NEWKEYS).
    bool verifyHostKey(orvanta::ssh::SshKeyExchange& method) override;
    // The host-key list of KEXINIT with the algorithms of the keys the file
    // records for this host first.
    std::string orderHostKeyAlgorithms(const std::string& list) const;
    const KnownHosts& getKnownHosts() const noexcept { return *knownHosts_; }
    // Records the service as pending and posts SERVICE_REQUEST "ssh-userauth".
    void startService(std::shared_ptr<AuthenticationProtocolClient> service);
    std::shared_ptr<AuthenticationProtocolClient> getPendingService() const;
    // The connect future this transport was made with.
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> getConnectRequestFuture() const { return getConnectFuture(); }

protected:
    // The host key as verified before NEWKEYS, recorded for
    // Connection::getHostKey, and the host-key event; after the transport's
    // completion, the context's keysExchanged.
    void keysInUse(const std::shared_ptr<orvanta::ssh::SshKeyExchange>& keyExchange) override;
    void keyExchangeCompleted(bool first) override;
    void onConnected() override;
    bool processTransportMessage(int32_t id, const std::vector<uint8_t>& message) override;
    void disconnected() override;
    void onDisconnected() override;

private:
    const std::shared_ptr<SshClientContext> clientContext_;
    const std::string host_;
    const int32_t port_;
    const std::shared_ptr<const KnownHosts> knownHosts_;
    mutable std::mutex serviceMutex_;
    std::shared_ptr<AuthenticationProtocolClient> pendingService_; // under serviceMutex_
    bool serviceRequested_ = false;                                 // under serviceMutex_
};

} // namespace client
