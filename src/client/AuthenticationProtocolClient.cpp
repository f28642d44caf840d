#include "client/AuthenticationProtocolClient.hpp"

#include "client/NoneAuthenticator.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/logger/Log.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/Connection.hpp"

#include <cstdio>
#include <utility>

namespace client {

using common::logger::Log;

// Holds the protocol weakly: the connection keeps its listeners for its life.
class AuthenticationProtocolClient::DisconnectListener final : public common::events::EventListener {
public:
    explicit DisconnectListener(std::weak_ptr<AuthenticationProtocolClient> protocol)
        : protocol_(std::move(protocol)) {}
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != common::events::EventCodes::EVENT_DISCONNECTED) return;
        if (auto protocol = protocol_.lock()) protocol->disconnectedEvent();
    }

private:
    const std::weak_ptr<AuthenticationProtocolClient> protocol_;
};

AuthenticationProtocolClient::AuthenticationProtocolClient(std::shared_ptr<TransportProtocolClient> transport,
                                                           std::shared_ptr<SshClientContext> context,
                                                           std::string username)
    : transport_(transport), context_(std::move(context)), username_(std::move(username)),
      none_(std::make_shared<NoneAuthenticator>()), startTime_(std::chrono::system_clock::now()) {}

AuthenticationProtocolClient::~AuthenticationProtocolClient() = default;

void AuthenticationProtocolClient::initialize() {
    auto transport = transport_.lock();
    if (!transport) return;
    if (auto connection = transport->getConnectionInstance()) {
        connection->setUsername(username_);
        connection->addEventListener(std::make_shared<DisconnectListener>(weak_from_this()));
    }
}

void AuthenticationProtocolClient::start() {
    Log::debug("Starting Authentication Protocol");
    try {
        auto transport = transport_.lock();
        if (!transport) throw common::util::IOException("The transport has gone");
        {
            std::scoped_lock lock(monitor_);
            Log::debug("Adding {} authentication", none_->getName());
            current_ = none_;
            Log::debug("Starting {} authentication", none_->getName());
            ++attempts_;
            // Posted under the monitor, so no answer is taken for another request.
            none_->authenticate(*transport, username_);
        }
    } catch (const common::util::IOException&) {
        Log::error("Faild to send none authentication request", std::current_exception());
    }
}

void AuthenticationProtocolClient::addAuthentication(std::shared_ptr<ClientAuthenticator> authenticator,
                                                     bool waitUntilReady) {
    auto transport = transport_.lock();
    if (!transport || transport->getDisconnectFuture()->isDone())
        throw common::util::IOException("SSH client has been disconnected!");
    if (waitUntilReady && !none_->isDone()) {
        none_->waitFor(std::chrono::milliseconds(30000));
        if (!none_->isDone()) throw common::util::IOException("Timeout waiting for authentication protocol to start");
    }
    std::scoped_lock lock(monitor_);
    current_ = authenticator;
    ++attempts_;
    authenticator->authenticate(*transport, username_);
}

void AuthenticationProtocolClient::stop() { Log::debug("Stopping Authentication Protocol"); }

bool AuthenticationProtocolClient::processMessage(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader{std::span<const uint8_t>(message)};
    std::shared_ptr<ClientAuthenticator> current;
    {
        std::scoped_lock lock(monitor_);
        current = current_;
    }
    if (current) {
        if (current->processMessage(reader)) return true;
        reader.reset();
    }
    switch (reader.read()) {
    case SSH_MSG_USERAUTH_FAILURE:
        return processFailure(reader);
    case SSH_MSG_USERAUTH_SUCCESS:
        return processSuccess();
    case SSH_MSG_USERAUTH_BANNER:
        (void)reader.readString();
        Log::debug("SSH_MSG_USERAUTH_BANNER received");
        return true;
    default:
        return false;
    }
}

bool AuthenticationProtocolClient::processFailure(common::util::ByteArrayReader& reader) {
    const std::string list = reader.readString();
    const bool partial = reader.read() == 1; // absent reads as false
    Log::debug("SSH_MSG_USERAUTH_FAILURE received auths=" + list);
    std::vector<std::string> names;
    std::set<std::string> methods;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        names.push_back(list.substr(start, comma - start));
        if (comma > start) methods.insert(names.back());
        start = comma + 1;
    }
    std::shared_ptr<ClientAuthenticator> current;
    {
        std::scoped_lock lock(monitor_);
        serverMethods_ = std::move(methods);
        current = std::exchange(current_, nullptr);
        if (current && partial) completedMethods_.push_back(current->getName());
    }
    // A FAILURE nobody asked for is dropped: the Part leaves it open.
    if (!current) return true;
    if (current->getName() == "none") completeConnectFuture();
    if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get())) {
        if (partial) simple->success(true, std::move(names));
        else simple->failure();
    }
    return true;
}

bool AuthenticationProtocolClient::processSuccess() {
    Log::debug("SSH_MSG_USERAUTH_SUCCESS received");
    std::shared_ptr<ClientAuthenticator> current;
    {
        std::scoped_lock lock(monitor_);
        current = std::exchange(current_, nullptr);
        if (current) completedMethods_.push_back(current->getName());
    }
    if (auto transport = transport_.lock()) transport->enablePostAuthCompression();
    if (!current) return true;
    if (current->getName() == "none") completeConnectFuture();
    if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get())) simple->success();
    return true;
}

void AuthenticationProtocolClient::completeConnectFuture() {
    auto transport = transport_.lock();
    if (!transport) return;
    if (auto future = transport->getConnectRequestFuture())
        future->connected(transport, transport->getConnectionInstance());
}

void AuthenticationProtocolClient::disconnectedEvent() {
    std::shared_ptr<ClientAuthenticator> current;
    {
        std::scoped_lock lock(monitor_);
        current = std::exchange(current_, nullptr);
    }
    if (current && !current->isDone()) {
        if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get())) simple->failure();
    }
    if (auto transport = transport_.lock()) {
        auto authenticated = transport->getAuthenticatedFuture();
        if (authenticated && !authenticated->isDone()) authenticated->done(false);
    }
}

int32_t AuthenticationProtocolClient::getIdleTimeoutSeconds() { return context_->getIdleAuthenticationTimeoutSeconds(); }

bool AuthenticationProtocolClient::idle() {
    if (auto transport = transport_.lock()) transport->disconnect(11, "Idle unauthenticated connection");
    return true;
}

std::string AuthenticationProtocolClient::getIdleLog() {
    char text[64];
    std::snprintf(text, sizeof text, "%d authentication attempts made", getAttempts());
    return text;
}

std::optional<std::set<std::string>> AuthenticationProtocolClient::getServerMethods() const {
    std::scoped_lock lock(monitor_);
    return serverMethods_;
}

int32_t AuthenticationProtocolClient::getAttempts() const {
    std::scoped_lock lock(monitor_);
    return attempts_;
}

} // namespace client
