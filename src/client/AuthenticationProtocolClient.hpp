#pragma once
// The client's user-authentication service (RFC 4252), the transport's active
// service for "ssh-userauth". It starts with the "none" request, whose first
// answer completes the connect future with the transport and its connection.
#include "orvanta/ssh/Service.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace common::util { class ByteArrayReader; }

namespace client {

class ClientAuthenticator;
class NoneAuthenticator;
class SshClientContext;
class TransportProtocolClient;

// start and processMessage run on the transport's tasks, one at a time; the
// disconnect listener on the thread that fires the event. monitor_ guards the
// current authenticator and the attempt count; no authenticator's future is
// completed while it is held.
class AuthenticationProtocolClient : public orvanta::ssh::Service,
                                     public std::enable_shared_from_this<AuthenticationProtocolClient> {
public:
    static constexpr int32_t SSH_MSG_USERAUTH_FAILURE = 51;
    static constexpr int32_t SSH_MSG_USERAUTH_SUCCESS = 52;
    static constexpr int32_t SSH_MSG_USERAUTH_BANNER = 53;

    AuthenticationProtocolClient(std::shared_ptr<TransportProtocolClient> transport,
                                 std::shared_ptr<SshClientContext> context, std::string username);
    ~AuthenticationProtocolClient() override;

    // The steps that need this object shared: the connection's user name and
    // the listener for the transport's disconnected event.
    void initialize();

    // The "none" request.
    void start();
    void stop() override;
    bool processMessage(const std::vector<uint8_t>& message) override;
    int32_t getIdleTimeoutSeconds() override;
    // Disconnects with 11 "Idle unauthenticated connection".
    bool idle() override;
    std::string getIdleLog() override;

    // Hands an authenticator over, after the answer to "none" when asked to
    // wait; it starts at once (the queue comes with the full protocol).
    void addAuthentication(std::shared_ptr<ClientAuthenticator> authenticator, bool waitUntilReady);

    std::shared_ptr<NoneAuthenticator> getNoneAuthenticator() const { return none_; }
    // The names of the last USERAUTH_FAILURE, none before one.
    std::optional<std::set<std::string>> getServerMethods() const;
    int32_t getAttempts() const;

private:
    class DisconnectListener;

    // The first answer to "none": the connect future gets the transport and its connection.
    void completeConnectFuture();
    bool processFailure(common::util::ByteArrayReader& reader);
    bool processSuccess();
    void disconnectedEvent();

    const std::weak_ptr<TransportProtocolClient> transport_;
    const std::shared_ptr<SshClientContext> context_;
    const std::string username_;
    const std::shared_ptr<NoneAuthenticator> none_;
    const std::chrono::system_clock::time_point startTime_;

    mutable std::mutex monitor_;
    std::shared_ptr<ClientAuthenticator> current_;             // under monitor_
    std::optional<std::set<std::string>> serverMethods_;       // under monitor_
    std::vector<std::string> completedMethods_;                // under monitor_
    int32_t attempts_ = 0;                                     // under monitor_
};

} // namespace client
