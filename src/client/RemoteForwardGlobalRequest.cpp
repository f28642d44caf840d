#include "client/RemoteForwardGlobalRequest.hpp"

#include "common/ssh/GlobalRequest.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"

#include <utility>

namespace client {

std::optional<std::vector<uint8_t>> sendRemoteForwardRequest(orvanta::ssh::ConnectionProtocol& connectionProtocol,
                                                             const std::string& name, std::vector<uint8_t> body) {
    auto request =
        std::make_shared<common::ssh::GlobalRequest>(name, connectionProtocol.getConnection(), std::move(body));
    connectionProtocol.sendGlobalRequestAndWait(request, REMOTE_FORWARD_REPLY_WAIT);
    if (!request->isDone() || !request->isSuccess()) return std::nullopt;
    return request->getData().value_or(std::vector<uint8_t>{});
}

bool remoteForwardConnectionEnded(const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol) {
    if (!connectionProtocol || connectionProtocol->isStopped()) return true;
    const auto& connection = connectionProtocol->getConnection();
    return !connection || connection->isClosed() || !connection->isConnected();
}

} // namespace client
