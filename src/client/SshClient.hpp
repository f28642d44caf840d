#pragma once
// The one object through which the rest of the system reaches an SSH server.
// Building it does all the work of coming up: a fresh context, the connect,
// the first key exchange and the server's answer to "none", then the
// caller's authenticators one after the other.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::forwarding {
class ForwardingHandle;
class ForwardingRequest;
} // namespace common::forwarding
namespace common::policy { class Policy; }
namespace orvanta::ssh { class Connection; }

namespace client {

class ClientAuthenticator;
class PassphrasePrompt;
class SessionChannelNG;
class SshClientContext;

// Built on the caller's thread, which also runs authenticate, close and
// disconnect; the connection listener runs on the thread that fires the
// event and holds the client weakly. Always held by a shared_ptr (build).
class SshClient : public std::enable_shared_from_this<SshClient> {
public:
    static constexpr const char* DEFAULT_HOST = "localhost";
    static constexpr int32_t DEFAULT_PORT = 22;
    static constexpr const char* DEFAULT_USERNAME = "guest";
    static constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{30000};

    // Collects target, user name, time-out, authenticators and policies; the
    // client takes them over when it is built. Not thread-safe.
    class SshClientBuilder {
    public:
        static SshClientBuilder create();

        SshClientBuilder& withTarget(std::string host, int32_t port);
        SshClientBuilder& withHostname(std::string host);
        SshClientBuilder& withPort(int32_t port);
        // An empty name clears it, so that "guest" applies.
        SshClientBuilder& withUsername(std::string username);
        // Serves the connect and each authenticator; whole milliseconds.
        SshClientBuilder& withConnectTimeout(std::chrono::nanoseconds timeout);
        // Appended in order; an authenticator already held stays where it is.
        SshClientBuilder& addAuthenticators(std::vector<std::shared_ptr<ClientAuthenticator>> authenticators);
        SshClientBuilder& addAuthenticator(std::shared_ptr<ClientAuthenticator> authenticator);
        // Appends a PasswordAuthenticator that asks the supplier when it runs;
        // a supplier that gives none cancels it.
        SshClientBuilder& withPasswordPrompt(std::function<std::optional<std::string>()> supplier);
        // withPasswordPrompt with a supplier that gives the text.
        SshClientBuilder& withPassword(std::string password);
        // Reads and parses the file now and appends a PrivateKeyFileAuthenticator
        // for it; the prompt is asked when the file is protected. An I/O error
        // is rethrown as an IllegalStateException with the same message and
        // the error nested.
        SshClientBuilder& withPrivateKeyFile(const std::filesystem::path& path,
                                             std::shared_ptr<PassphrasePrompt> prompt = nullptr);
        // Each policy is kept in the context under its own concrete type; a
        // later one of a type replaces an earlier one.
        SshClientBuilder& withPolicies(std::vector<std::shared_ptr<common::policy::Policy>> policies);
        SshClientBuilder& addPolicies(std::vector<std::shared_ptr<common::policy::Policy>> policies);

        // Connects and authenticates; every failure of construction leaves here.
        std::shared_ptr<SshClient> build();

        const std::optional<std::string>& getHostname() const noexcept { return host_; }
        const std::optional<int32_t>& getPort() const noexcept { return port_; }
        const std::optional<std::string>& getUsername() const noexcept { return username_; }
        const std::optional<std::chrono::nanoseconds>& getConnectTimeout() const noexcept { return timeout_; }
        const std::vector<std::shared_ptr<ClientAuthenticator>>& getAuthenticators() const noexcept {
            return authenticators_;
        }
        const std::vector<std::shared_ptr<common::policy::Policy>>& getPolicies() const noexcept { return policies_; }

    private:
        SshClientBuilder() = default;

        std::optional<std::string> host_;
        std::optional<int32_t> port_;
        std::optional<std::string> username_;
        std::optional<std::chrono::nanoseconds> timeout_;
        std::vector<std::shared_ptr<ClientAuthenticator>> authenticators_;
        std::vector<std::shared_ptr<common::policy::Policy>> policies_;
    };

    // A client destroyed while its connection is open closes it.
    ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // Runs one authenticator and waits for it at most timeoutMs: true when it
    // ended successfully (also for a partial success). SshException
    // "Authentication cancelled." (reason 8) when it was cancelled.
    bool authenticate(const std::shared_ptr<ClientAuthenticator>& authenticator, int64_t timeoutMs);
    // Opens a "session" channel with the ShellPolicy sizes and waits for it.
    // SshException "Session was not opened after %d ms timeout threshold"
    // (reason 19) on a time-out or a refusal; a channel that timed out is
    // closed, so a late confirmation is answered with CLOSE.
    std::shared_ptr<SessionChannelNG> openSessionChannel(int64_t timeoutMs);
    // The same on any connection.
    static std::shared_ptr<SessionChannelNG> openSessionChannel(const std::shared_ptr<orvanta::ssh::Connection>& connection,
                                                                int64_t timeoutMs);
    // ConnectionProtocolClient::bindLocal and bindRemote of the connection's
    // connection protocol; SshException "Not connected." before the user is
    // authenticated.
    std::shared_ptr<common::forwarding::ForwardingHandle> bindLocal(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request);
    std::shared_ptr<common::forwarding::ForwardingHandle> bindRemote(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request);
    // The transport has not closed and user authentication succeeded.
    bool isAuthenticated() const;
    // The transport has not closed.
    bool isConnectionOpen() const;
    // DISCONNECT 11 "By Application", then a wait of up to 60000 ms.
    void close();
    // Nothing once the transport has closed; otherwise as close.
    void disconnect();

    const std::string& getHostname() const noexcept { return host_; }
    int32_t getPort() const noexcept { return port_; }
    // The host-key algorithms of the server's first KEXINIT.
    std::vector<std::string> getServerHostKeyAlgorithms() const;
    std::string getRemoteIdentification() const;
    const std::shared_ptr<orvanta::ssh::Connection>& getConnection() const noexcept { return connection_; }
    const std::shared_ptr<SshClientContext>& getContext() const noexcept { return context_; }

private:
    class ConnectionListener;

    // Steps 1 to 5: the context and the settings of the builder.
    explicit SshClient(const SshClientBuilder& builder);
    // Steps 6 to 9.
    void connectAndAuthenticate(const SshClientBuilder& builder);
    // The server's last list of methods holds the authenticator's method, or
    // is not known.
    bool listedByServer(const ClientAuthenticator& authenticator) const;
    // The connect and the wait for the server's answer to "none"; the
    // transport is killed when this fails after the socket was made.
    std::shared_ptr<orvanta::ssh::Connection> doConnect();

    const std::shared_ptr<SshClientContext> context_;
    const std::string host_;
    const int32_t port_;
    const int64_t timeoutMs_;
    std::shared_ptr<orvanta::ssh::Connection> connection_;

    mutable std::mutex mutex_;
    std::vector<std::string> serverHostKeyAlgorithms_; // under mutex_: fixed after the connect
};

} // namespace client
