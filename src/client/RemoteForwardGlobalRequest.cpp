#include "client/RemoteForwardGlobalRequest.hpp"

#include "common/forwarding/ForwardingHandle.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/GlobalRequest.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"

#include <exception>
#include <mutex>
#include <utility>

namespace client {
namespace {

using common::forwarding::ForwardingHandle;
using common::logger::Log;

// What the reply made of the request: its listener runs once, for the first
// outcome, so a reply that lands as the caller gives up either made this
// handle before the caller looks or makes nothing.
struct Outcome {
    std::mutex mutex;
    std::shared_ptr<ForwardingHandle> handle; // under mutex
    std::exception_ptr error;                 // under mutex
};

// Sends the request and waits for its reply; however the wait ends, the
// request is decided when this returns or throws, and its listeners have run.
void askPeer(orvanta::ssh::ConnectionProtocol& connectionProtocol,
             const std::shared_ptr<common::ssh::GlobalRequest>& request) {
    try {
        connectionProtocol.sendGlobalRequestAndWait(request, REMOTE_FORWARD_REPLY_WAIT);
    } catch (...) {
        if (!request->abandon()) {
            // Decided by a reply or the connection's end just now: its listeners finish first.
            const common::util::Cancellation::Scope unbound(nullptr);
            try {
                request->waitFor(REMOTE_FORWARD_REPLY_WAIT);
            } catch (...) {
            }
        }
        throw;
    }
    request->abandon(); // unanswered in time: refused, and a late success is undone
    const common::util::Cancellation::Scope unbound(nullptr); // only listeners that run now
    request->waitFor(REMOTE_FORWARD_REPLY_WAIT);
}

void undoQuietly(const RemoteForwardUndo& undo, const std::string& name, const std::vector<uint8_t>& replyData) {
    if (!undo) return;
    try {
        undo(replyData);
    } catch (...) {
        Log::debug("Could not undo a " + name + " accepted for nobody", std::current_exception());
    }
}

} // namespace

std::optional<std::vector<uint8_t>> sendRemoteForwardRequest(orvanta::ssh::ConnectionProtocol& connectionProtocol,
                                                             const std::string& name, std::vector<uint8_t> body) {
    const auto request =
        std::make_shared<common::ssh::GlobalRequest>(name, connectionProtocol.getConnection(), std::move(body));
    askPeer(connectionProtocol, request);
    if (!request->isDone() || !request->isSuccess()) return std::nullopt;
    return request->getData().value_or(std::vector<uint8_t>{});
}

std::shared_ptr<ForwardingHandle> startRemoteForwardRequest(
    orvanta::ssh::ConnectionProtocol& connectionProtocol, const std::string& name, std::vector<uint8_t> body,
    RemoteForwardFromReply makeHandle, orvanta::ssh::RemoteForwardRequestHandler::Accepted accepted,
    RemoteForwardUndo undo) {
    auto request =
        std::make_shared<common::ssh::GlobalRequest>(name, connectionProtocol.getConnection(), std::move(body));
    const auto outcome = std::make_shared<Outcome>();
    // Runs on the thread that completes the request: for a reply, the one that
    // processes the peer's messages in order, so the handle is in place before
    // a channel the peer opened right after its reply is looked at.
    request->addFutureListener([outcome, makeHandle = std::move(makeHandle), accepted = std::move(accepted),
                                service = static_cast<const orvanta::ssh::Service*>(&connectionProtocol)](
                                   common::ssh::RequestFuture& future) {
        if (!future.isSuccess()) return; // refused, given up, or the connection ended
        common::util::ThreadChecks::assertOnActiveService(service); // only the peer's reply succeeds
        std::scoped_lock lock(outcome->mutex);
        try {
            auto handle = makeHandle(static_cast<common::ssh::GlobalRequest&>(future).getData().value_or(
                std::vector<uint8_t>{}));
            if (accepted) accepted(handle);
            outcome->handle = std::move(handle);
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    // The peer keeps a forward it accepts; accepted once this call has given
    // up, it would stay bound for the rest of the connection.
    request->setLateSuccess([undo, name](const std::vector<uint8_t>& replyData) {
        Log::info("The server accepted " + name + " after the request was given up; cancelling it");
        undoQuietly(undo, name, replyData);
    });
    try {
        askPeer(connectionProtocol, request);
    } catch (...) {
        // Cancelled, or the connection ended. A reply that made the forward
        // just before is undone for a caller that is told of the failure (the
        // manager detaches what accepted attached).
        bool made;
        {
            std::scoped_lock lock(outcome->mutex);
            made = outcome->handle != nullptr;
        }
        if (made && !remoteForwardConnectionEnded(connectionProtocol.shared_from_this()))
            undoQuietly(undo, name, request->getData().value_or(std::vector<uint8_t>{}));
        throw;
    }
    std::scoped_lock lock(outcome->mutex);
    if (outcome->error) std::rethrow_exception(outcome->error);
    return outcome->handle;
}

bool remoteForwardConnectionEnded(const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol) {
    if (!connectionProtocol || connectionProtocol->isStopped()) return true;
    const auto& connection = connectionProtocol->getConnection();
    return !connection || connection->isClosed() || !connection->isConnected();
}

} // namespace client
