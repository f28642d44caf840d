#pragma once
// The client's SSH context: the settings of one connection read once from the
// adaptive configuration, the key-exchange table (tested once per process and
// copied into every context), the host-key list the client offers, and the
// connection's transport and user-authentication service once they exist.
#include "orvanta/ssh/SshContext.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace common::config { class AdaptiveConfiguration; }
namespace orvanta::ssh {
class ConnectionManager;
class ForwardingManager;
class GlobalRequestHandler;
} // namespace orvanta::ssh

namespace client {

class AuthenticationProtocolClient;
class DefaultClientChannelFactory;
class SshKeyExchangeClientFactory;
class TransportProtocolClient;

// Built on the thread that builds the client; createEngine runs there too, and
// keysExchanged on the transport's task. The fields set after construction are
// guarded by the context's own lock.
class SshClientContext : public orvanta::ssh::SshContext, public std::enable_shared_from_this<SshClientContext> {
public:
    // The process-wide engine and registry, security level WEAK.
    SshClientContext();
    SshClientContext(std::shared_ptr<orvanta::nio::SshEngine> engine, common::ssh::SecurityLevel level);
    ~SshClientContext() override;

    // The registry of client connections shared by every client of the process.
    static orvanta::ssh::ConnectionManager& getConnectionManager();

    // Reads the client's settings from the configuration's global section (or
    // the "zentrope." process settings); absent keys keep the current value.
    void configureContext(common::config::AdaptiveConfiguration& configuration);
    // Whether the method can run here; logs its INFO line, never throws.
    bool testClientKeyExchangeAlgorithm(const SshKeyExchangeClientFactory& factory);

    std::shared_ptr<orvanta::nio::ProtocolEngine> createEngine(
        std::shared_ptr<orvanta::nio::ConnectRequestFuture> future) override;
    // After each exchange; the first one starts the user-authentication service.
    void keysExchanged(bool firstExchange);
    // The host-key algorithms of KEXINIT, the preferred one first; with a
    // transport, those of the keys its known_hosts file records for the host
    // come before the rest.
    std::string getSupportedPublicKeys() override;

    std::string getUsername() const;
    void setUsername(std::string username);
    bool isPreferKeyboardInteractiveOverPassword() const;
    void setPreferKeyboardInteractiveOverPassword(bool prefer);

    // The handler of a global request by name; the map is always empty, so none.
    std::shared_ptr<orvanta::ssh::GlobalRequestHandler> getGlobalRequestHandler(const std::string& name) const;
    const std::shared_ptr<orvanta::ssh::ForwardingManager>& getForwardingManager() const noexcept {
        return forwardingManager_;
    }
    const std::shared_ptr<DefaultClientChannelFactory>& getChannelFactory() const noexcept { return channelFactory_; }

    std::shared_ptr<TransportProtocolClient> getTransport() const;
    std::shared_ptr<AuthenticationProtocolClient> getAuthenticationClient() const;

    // Tests only: the next context tests the methods again.
    static void resetKeyExchangesForTests();

protected:
    void configureKeyExchanges() override;

private:
    const std::shared_ptr<DefaultClientChannelFactory> channelFactory_;
    const std::shared_ptr<orvanta::ssh::ForwardingManager> forwardingManager_;
    mutable std::mutex globalRequestHandlersMutex_; // a leaf
    std::map<std::string, std::shared_ptr<orvanta::ssh::GlobalRequestHandler>, std::less<>>
        globalRequestHandlers_; // under globalRequestHandlersMutex_

    mutable std::mutex clientMutex_;
    std::string username_;
    bool preferKeyboardInteractive_ = true;
    // Weak: the transport holds this context, and the transport holds the
    // authentication service (pending, then active).
    std::weak_ptr<TransportProtocolClient> transport_;
    std::weak_ptr<AuthenticationProtocolClient> authentication_;
};

} // namespace client
