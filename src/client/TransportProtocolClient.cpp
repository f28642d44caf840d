/*
 * Drives the client's half of the transport from connect to user authentication. Once the socket
 * is up the transport registers itself and receives its connection object. Each key exchange
 * passes through verifyHostKey before the new keys are used, then through keysInUse, which
 * publishes the key, and keyExchangeCompleted, which tells the context. The authentication service
 * is parked by startService until the server's accept message hands it over. The pending service
 * and the requested flag are shared between those two steps under one mutex.
 */
#include "client/TransportProtocolClient.hpp"

#include "client/AuthenticationProtocolClient.hpp"
#include "client/KnownHosts.hpp"
#include "client/SshClientContext.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace client {
namespace {

using common::logger::Log;

// The payload is built whole before sending: the message number, a four-byte big-endian length and
// the service name.
class ServiceRequestMessage final : public orvanta::ssh::ByteArrayMessage {
public:
    ServiceRequestMessage() : ByteArrayMessage(payload()) {}
    void messageSent(uint64_t) override {
        Log::debug("Sent SSH_MSG_SERVICE_REQUEST {}", TransportProtocolClient::USERAUTH_SERVICE);
    }

private:
    static std::vector<uint8_t> payload() {
        const std::string name = TransportProtocolClient::USERAUTH_SERVICE;
        // The length fits in the last of its four bytes: "ssh-userauth" has 12 characters, so the
        // payload is 5, 0, 0, 0, 12 and the name, 17 bytes in all.
        std::vector<uint8_t> bytes{TransportProtocolClient::SSH_MSG_SERVICE_REQUEST, 0, 0, 0,
                                   static_cast<uint8_t>(name.size())};
        bytes.insert(bytes.end(), name.begin(), name.end());
        return bytes;
    }
};

} // namespace

// The base takes a copy of context before the member initializer moves it away. knownHosts_ reads
// host_ and port_, so those must stay declared ahead of it. Without a future the host is empty and
// the port is 22.
TransportProtocolClient::TransportProtocolClient(std::shared_ptr<SshClientContext> context,
                                                 std::shared_ptr<orvanta::nio::ConnectRequestFuture> future)
    : TransportProtocol(context, future), clientContext_(std::move(context)), host_(future ? future->getHost() : ""),
      port_(future ? future->getPort() : 22), knownHosts_(KnownHosts::fromSettings(host_, port_)) {}

TransportProtocolClient::~TransportProtocolClient() = default;

void TransportProtocolClient::onConnected() {
    // A transport that already has its connection is not registered a second time.
    if (getConnectionInstance()) return;
    setConnection(SshClientContext::getConnectionManager().registerTransport(
        std::static_pointer_cast<TransportProtocol>(shared_from_this()), clientContext_));
}

// The parameter hides the base's keyExchange(), hence the qualified calls. The key is recorded
// before the event fires, so a listener that asks the connection for it finds it.
void TransportProtocolClient::keysInUse(const std::shared_ptr<orvanta::ssh::SshKeyExchange>& keyExchange) {
    // The key was decoded and its signature over H verified before NEWKEYS.
    auto hostKey = TransportProtocol::keyExchange().getVerifiedHostKey();
    TransportProtocol::keyExchange().setHostKey(hostKey);
    common::events::Event event(this, common::events::EventCodes::EVENT_HOSTKEY_ACCEPTED, true);
    event.addAttribute("CONNECTION", getConnectionInstance());
    const auto blob = keyExchange ? keyExchange->getHostKey() : std::vector<uint8_t>{};
    // The string carries raw key bytes, not text; building it from iterators keeps any zero bytes.
    // Without a method it is empty.
    event.addAttribute("HOST_KEY", std::string(blob.begin(), blob.end()));
    event.addAttribute("HOST_PUBLIC_KEY", hostKey);
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

void TransportProtocolClient::keyExchangeCompleted(bool first) { clientContext_->keysExchanged(first); }

bool TransportProtocolClient::verifyHostKey(orvanta::ssh::SshKeyExchange& method) {
    if (!TransportProtocol::verifyHostKey(method)) return false;
    // A re-key is held to the first exchange's key by the base.
    if (isFirstKexComplete()) return true;
    try {
        // Inside the try, so a missing key ends in the same refusal as a known_hosts mismatch.
        const auto key = TransportProtocol::keyExchange().getVerifiedHostKey();
        if (!key) throw common::ssh::SshException(std::string(orvanta::ssh::reasons::HOST_KEY_REFUSAL),
                                                  common::ssh::SshException::KEY_EXCHANGE_FAILED);
        knownHosts_->verify(host_, port_, *key);
        return true;
    } catch (...) {
        hostKeyRefused(std::current_exception());
        return false;
    }
}

std::string TransportProtocolClient::orderHostKeyAlgorithms(const std::string& list) const {
    std::vector<std::string> names;
    std::size_t start = 0;
    // Empty names are dropped: "a,,b" gives a and b, and an empty list makes one pass and gives no
    // names.
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) names.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    std::string out;
    for (const auto& name : knownHosts_->orderHostKeyAlgorithms(host_, port_, names))
        out += (out.empty() ? "" : ",") + name;
    return out;
}

void TransportProtocolClient::startService(std::shared_ptr<AuthenticationProtocolClient> service) {
    {
        std::scoped_lock lock(serviceMutex_);
        // One request per connection: a re-key never asks again.
        if (serviceRequested_) return;
        serviceRequested_ = true;
        // Stored before the request is posted, so the server's answer finds it. The lock is
        // released before posting.
        pendingService_ = std::move(service);
    }
    postMessage(std::make_shared<ServiceRequestMessage>());
}

std::shared_ptr<AuthenticationProtocolClient> TransportProtocolClient::getPendingService() const {
    std::scoped_lock lock(serviceMutex_);
    return pendingService_;
}

bool TransportProtocolClient::processTransportMessage(int32_t id, const std::vector<uint8_t>&) {
    if (id != SSH_MSG_SERVICE_ACCEPT) return false;
    std::shared_ptr<AuthenticationProtocolClient> service;
    {
        std::scoped_lock lock(serviceMutex_);
        // Taking the service out under the lock lets one caller start it; start then runs without
        // the mutex, which is not recursive.
        service = std::exchange(pendingService_, nullptr);
    }
    // A second SERVICE_ACCEPT finds nothing pending and changes nothing.
    if (service) {
        setActiveService(service);
        service->start();
    }
    return true;
}

void TransportProtocolClient::disconnected() {}

// Undoes the registration made in onConnected.
void TransportProtocolClient::onDisconnected() { SshClientContext::getConnectionManager().unregisterTransport(*this); }

} // namespace client
