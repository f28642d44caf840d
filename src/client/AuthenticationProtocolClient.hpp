#pragma once
// The client's user-authentication service (RFC 4252), the transport's active
// service for "ssh-userauth". It starts with the "none" request, whose first
// answer completes the connect future with the transport and its connection,
// then runs the authenticators handed to it one at a time, in order. On
// USERAUTH_SUCCESS the connection protocol takes its place.
#include "orvanta/ssh/Service.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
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

// Threads: start and processMessage run on the transport's tasks, one at a
// time; addAuthentication and checkReady on the caller's thread (a tool
// handler); the disconnect listener on the thread that fires the event.
//
// Locks: monitor_ guards the queue, the current authenticator, the server
// methods, the completed methods, the attempt count and the ended flag. It is
// a leaf: no authenticator is started, offered a message or completed while it
// is held, and an authenticator's own future monitor is never held while
// monitor_ is taken (the future releases it before its listeners run). So the
// FAILURE, SUCCESS and disconnect paths cannot block one another: each takes
// the current authenticator out under monitor_, then completes it outside.
// The current authenticator is set before its authenticate runs, so its answer
// always finds it.
class AuthenticationProtocolClient : public orvanta::ssh::Service,
                                     public std::enable_shared_from_this<AuthenticationProtocolClient> {
public:
    static constexpr int32_t SSH_MSG_USERAUTH_FAILURE = 51;
    static constexpr int32_t SSH_MSG_USERAUTH_SUCCESS = 52;
    static constexpr int32_t SSH_MSG_USERAUTH_BANNER = 53;
    static constexpr int64_t READY_TIMEOUT_MS = 30000;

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

    // Queues the authenticator (a password authenticator maybe behind, or
    // replaced by, keyboard-interactive) and starts it when none is in progress. With
    // waitUntilReady, checkReady first. An error of its authenticate leaves
    // here, the authenticator failed and no longer current. After the
    // connection ended the authenticator is failed at once.
    void addAuthentication(std::shared_ptr<ClientAuthenticator> authenticator, bool waitUntilReady);
    // Until the "none" request is answered: the connection's end (or
    // IOException "SSH client has been disconnected!") once it ended, "Timeout waiting for
    // authentication protocol to start" after READY_TIMEOUT_MS.
    void checkReady();
    // Starts the next queued authenticator; false when the queue is empty.
    // IllegalStateException "Authentication in progress!" when one is current.
    bool doNextAuthentication();

    std::shared_ptr<NoneAuthenticator> getNoneAuthenticator() const { return none_; }
    // The names of the last USERAUTH_FAILURE, none before one.
    std::optional<std::set<std::string>> getServerMethods() const;
    // Methods that succeeded, fully or partially, in order.
    std::vector<std::string> getCompletedMethods() const;
    int32_t getAttempts() const;
    std::shared_ptr<ClientAuthenticator> getCurrentAuthenticator() const;

private:
    class DisconnectListener;

    // Starts queued authenticators until one has sent its request (it is then
    // current) or the queue is empty; an authenticator that completed inside
    // its authenticate sent nothing and is cleared. False when none was
    // started or one is already current.
    // rethrow: an authenticate error leaves (addAuthentication's caller); else
    // it is logged and the next one starts (the transport's task).
    bool startNext(bool rethrow);
    // SshException CONNECTION_CLOSED with the connection's end text, or
    // IOException "SSH client has been disconnected!" when there is none.
    [[noreturn]] void throwDisconnected() const;
    // Under monitor_: what goes in the queue for the authenticator. A
    // password authenticator is preceded by, or replaced with, a
    // keyboard-interactive one over its password when the server's last
    // FAILURE offered keyboard-interactive (the setting decides when both
    // are offered).
    std::vector<std::shared_ptr<ClientAuthenticator>>
    queuedFor(const std::shared_ptr<ClientAuthenticator>& authenticator);
    // The first answer to "none": the connect future gets the transport and its connection.
    void completeConnectFuture();
    bool processFailure(common::util::ByteArrayReader& reader);
    bool processSuccess();
    void disconnectedEvent();
    // Clears the current authenticator when it is this one and has completed.
    // After its start only when no reply reached it: one that did completed it,
    // and the reply's own handling clears it (a FAILURE read as nobody's ends
    // the connection).
    bool clearIfCompleted(const std::shared_ptr<ClientAuthenticator>& authenticator, bool afterStart);
    // The current authenticator, marked as reached by a reply.
    std::shared_ptr<ClientAuthenticator> currentForReply();

    const std::weak_ptr<TransportProtocolClient> transport_;
    const std::shared_ptr<SshClientContext> context_;
    const std::string username_;
    const std::shared_ptr<NoneAuthenticator> none_;
    const std::chrono::system_clock::time_point startTime_;

    mutable std::mutex monitor_;
    std::deque<std::shared_ptr<ClientAuthenticator>> queue_;  // under monitor_
    std::shared_ptr<ClientAuthenticator> current_;             // under monitor_
    bool currentAnswered_ = false;                             // a reply reached current_; under monitor_
    std::optional<std::set<std::string>> serverMethods_;       // under monitor_
    std::vector<std::string> completedMethods_;                // under monitor_
    int32_t attempts_ = 0;                                     // under monitor_
    bool ended_ = false;                                       // under monitor_
};

} // namespace client
