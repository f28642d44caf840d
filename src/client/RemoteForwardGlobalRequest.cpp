#include "client/RemoteForwardGlobalRequest.hpp"

#include "common/forwarding/ForwardingHandle.hpp"
#include "common/ssh/GlobalRequest.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"

#include <exception>
#include <mutex>
#include <utility>

namespace client {
namespace {

using common::forwarding::ForwardingHandle;

// What the first completion of the request made of it. A reply that lands
// as the caller gives up finds it decided and changes nothing, so a caller
// told "no answer" never has a forward made for it afterwards.
struct Outcome {
    std::mutex mutex;
    bool decided = false;                     // under mutex
    std::shared_ptr<ForwardingHandle> handle; // under mutex
    std::exception_ptr error;                 // under mutex
};

std::shared_ptr<common::ssh::GlobalRequest> askPeer(orvanta::ssh::ConnectionProtocol& connectionProtocol,
                                                     const std::shared_ptr<common::ssh::GlobalRequest>& request) {
    connectionProtocol.sendGlobalRequestAndWait(request, REMOTE_FORWARD_REPLY_WAIT);
    if (!request->isDone()) request->done(false); // unanswered: ended for every waiter
    // A reply that completed it meanwhile has its listeners finish first.
    request->waitFor(REMOTE_FORWARD_REPLY_WAIT);
    return request;
}

} // namespace

std::optional<std::vector<uint8_t>> sendRemoteForwardRequest(orvanta::ssh::ConnectionProtocol& connectionProtocol,
                                                             const std::string& name, std::vector<uint8_t> body) {
    const auto request = askPeer(connectionProtocol, std::make_shared<common::ssh::GlobalRequest>(
                                                          name, connectionProtocol.getConnection(), std::move(body)));
    if (!request->isDone() || !request->isSuccess()) return std::nullopt;
    return request->getData().value_or(std::vector<uint8_t>{});
}

std::shared_ptr<ForwardingHandle> startRemoteForwardRequest(
    orvanta::ssh::ConnectionProtocol& connectionProtocol, const std::string& name, std::vector<uint8_t> body,
    RemoteForwardFromReply makeHandle, orvanta::ssh::RemoteForwardRequestHandler::Accepted accepted) {
    auto request =
        std::make_shared<common::ssh::GlobalRequest>(name, connectionProtocol.getConnection(), std::move(body));
    const auto outcome = std::make_shared<Outcome>();
    // Runs on the thread that completes the request: for a reply, the one that
    // processes the peer's messages in order, so the handle is in place before
    // a channel the peer opened right after its reply is looked at.
    // Decided under the outcome's lock, which nothing the attach takes waits for.
    request->addFutureListener([outcome, makeHandle = std::move(makeHandle), accepted = std::move(accepted),
                                service = static_cast<const orvanta::ssh::Service*>(&connectionProtocol)](
                                   common::ssh::RequestFuture& future) {
        std::scoped_lock lock(outcome->mutex);
        if (outcome->decided) return;
        outcome->decided = true;
        if (!future.isSuccess()) return;
        common::util::ThreadChecks::assertOnActiveService(service); // only the peer's reply succeeds
        try {
            auto handle = makeHandle(static_cast<common::ssh::GlobalRequest&>(future).getData().value_or(
                std::vector<uint8_t>{}));
            if (accepted) accepted(handle);
            outcome->handle = std::move(handle);
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    try {
        askPeer(connectionProtocol, request);
    } catch (...) {
        // Cancelled, or the connection ended: a reply processed from now on
        // attaches nothing for a caller that was told of the failure.
        std::scoped_lock lock(outcome->mutex);
        outcome->decided = true;
        throw;
    }
    std::scoped_lock lock(outcome->mutex);
    outcome->decided = true; // whatever completes the request from now on
    if (outcome->error) std::rethrow_exception(outcome->error);
    return outcome->handle;
}

bool remoteForwardConnectionEnded(const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol) {
    if (!connectionProtocol || connectionProtocol->isStopped()) return true;
    const auto& connection = connectionProtocol->getConnection();
    return !connection || connection->isClosed() || !connection->isConnected();
}

} // namespace client
