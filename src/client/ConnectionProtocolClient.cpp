#include "client/ConnectionProtocolClient.hpp"

#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"

#include <utility>

namespace client {

using common::logger::Log;

ConnectionProtocolClient::ConnectionProtocolClient(std::shared_ptr<TransportProtocolClient> transport,
                                                   std::string username)
    : transport_(transport),
      context_(transport->getClientContext().shared_from_this()),
      username_(std::move(username)) {}

ConnectionProtocolClient::~ConnectionProtocolClient() = default;

void ConnectionProtocolClient::start() { onStart(); }

void ConnectionProtocolClient::onStart() {
    auto connection = SshClientContext::getConnectionManager().registerConnection(shared_from_this());
    std::scoped_lock lock(mutex_);
    connection_ = std::move(connection);
}

// No channels yet, so none is ever open.
std::string ConnectionProtocolClient::getIdleLog() { return "0 channels currently open"; }

bool ConnectionProtocolClient::processMessage(const std::vector<uint8_t>&) { return false; }

void ConnectionProtocolClient::stop() { Log::debug("Cleaning up connection protocol references"); }

std::shared_ptr<orvanta::ssh::SshTransport> ConnectionProtocolClient::getTransport() const {
    return transport_.lock();
}

void ConnectionProtocolClient::openChannel(const std::shared_ptr<orvanta::ssh::ChannelNG>&) {
    throw common::ssh::SshException("Channels are not supported on this connection",
                                    common::ssh::SshException::UNSUPPORTED_OPERATION);
}

SshClientContext& ConnectionProtocolClient::getContext() const { return *context_; }

std::shared_ptr<orvanta::ssh::Connection> ConnectionProtocolClient::getConnection() const {
    std::scoped_lock lock(mutex_);
    return connection_;
}

} // namespace client
