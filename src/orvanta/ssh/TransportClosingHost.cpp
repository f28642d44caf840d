/*
 * Carries out the steps a close needs on the transport, its socket and its connection, reading the
 * transport's state at the moment of each call. Socket and connection are held through a local
 * pointer while they are used, and when one is absent the step returns false or does nothing. The
 * close claim, the socket reference and the outgoing queues each change under a transport lock,
 * while closing the socket and freeing messages happen after that lock is released. The peer's
 * disconnect report and the final clean-up go to the events queue as tasks wrapped for the
 * connection.
 */
#include "orvanta/ssh/TransportClosingHost.hpp"

#include "common/logger/Log.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/IdleStateManager.hpp"
#include "orvanta/nio/SocketConnection.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/TransportMessages.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <utility>

namespace orvanta::ssh {

using common::logger::Log;

void TransportClosingHost::postDisconnect(int32_t reason, const std::string& description) {
    // shared_from_this needs a shared_ptr to own the transport still; called from the transport's
    // destructor it would throw bad_weak_ptr.
    transport_.postMessage(
        std::make_shared<TransportProtocol::DisconnectMessage>(transport_.shared_from_this(), reason, description));
}

bool TransportClosingHost::claimClose() {
    // Test and set are one step under the lock, so when a kill and the engine's own close arrive
    // together, one gets true and the other leaves socketClosed at once.
    std::scoped_lock lock(transport_.closeClaimLock_);
    if (transport_.closeHandled_) return false;
    transport_.closeHandled_ = true;
    return true;
}

void TransportClosingHost::enterClosedState() { transport_.setTransportState(TransportState::STATE_CLOSED); }

bool TransportClosingHost::isOpen() const { return transport_.isOpenState(); }

bool TransportClosingHost::hasConnection() const { return transport_.getConnectionInstance() != nullptr; }

void TransportClosingHost::connectionEnded(const std::optional<std::string>& reason) {
    if (const auto connection = transport_.getConnectionInstance()) connection->ended(reason);
}

bool TransportClosingHost::onSelectorThread() const { return transport_.isSelectorThread(); }

bool TransportClosingHost::engineClose() {
    const auto socket = transport_.socketConnection();
    // The local pointer matters: the close handling that the engine runs can reach releaseSocket,
    // which empties the transport's reference while this call is still using the object.
    if (!socket) return false;
    socket->closeConnection(true);
    return true;
}

bool TransportClosingHost::halfClose() {
    const auto socket = transport_.socketConnection();
    if (!socket || !transport_.getConnectionInstance() || !socket->getSocket()) return false;
    try {
        // Only the output side is shut, so the peer's remaining bytes can still be read and
        // dropped during the linger.
        socket->getSocket()->shutdownOutput();
        return true;
    } catch (const std::exception&) {
        return false; // already gone
    }
}

void TransportClosingHost::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    // Weak: a connection the peer closed meanwhile is not kept for the timer.
    const std::weak_ptr<TransportProtocol> weakTransport = transport_.weak_from_this();
    // Bound to the connection of this moment; if there is none yet, lock() gives null later and
    // the task is dropped.
    const std::weak_ptr<Connection> weakConnection = transport_.getConnectionInstance();
    transport_.context_->getExecutorService()->schedule(
        delay, [weakTransport, weakConnection, task = std::move(task)] {
            const auto transport = weakTransport.lock();
            const auto bound = weakConnection.lock();
            // Looked at when the timer fires, so a task left over from a close that has finished
            // meanwhile does nothing.
            if (!transport || !bound || !transport->isOpenState()) return;
            // Bound to the connection, so the close's log lines are the connection's; the
            // transport, which owns the closing the task reaches, is held for the run.
            std::make_shared<ConnectionTaskWrapper>(bound, [&task] { task(); })->run();
        });
}

void TransportClosingHost::releaseSocket() {
    std::shared_ptr<orvanta::nio::SocketConnection> socket;
    {
        std::scoped_lock lock(transport_.referencesLock_);
        // The swap leaves the member null, so a second call finds nothing to close, and
        // closeConnection runs without the lock.
        socket.swap(transport_.socketConnection_);
    }
    if (!socket) return;
    // Closed already, unless the engine handed it over after a kill or
    // close had looked for it: then it closes now.
    try {
        socket->closeConnection(false);
    } catch (...) {
        Log::debug("Closing the socket failed", std::current_exception());
    }
    try {
        socket->getIdleStates().remove(&transport_);
    } catch (const common::util::IllegalStateException&) {
        // never had a selector thread
    }
}

void TransportClosingHost::dropQueued() {
    OutgoingQueue::Dropped dropped;
    {
        std::scoped_lock lock(transport_.outgoingLock_);
        dropped = transport_.outgoing_.dropAll();
    }
    dropped.general.clear(); // what they hold goes here, outside the lock
    dropped.keyExchange.clear();
}

void TransportClosingHost::stopService() {
    const auto service = transport_.getActiveService();
    if (!service) return;
    Log::debug("Stopping the active service");
    try {
        service->stop();
    } catch (...) {
        // Swallowed because socketClosed still has to queue the clean-up after this step.
        Log::debug("The active service failed to stop", std::current_exception());
    }
}

void TransportClosingHost::reportRemoteDisconnect(const std::string& description) {
    if (const auto connection = transport_.getConnectionInstance())
        transport_.addTask(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_EVENTS,
                           std::make_shared<ConnectionTaskWrapper>(
                               connection, TransportProtocol::RemoteDisconnectEventTask{description,
                                                                                        transport_.shared_from_this()}));
}

void TransportClosingHost::queueCleanup() {
    if (const auto connection = transport_.getConnectionInstance())
        transport_.addTask(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_EVENTS,
                           std::make_shared<ConnectionTaskWrapper>(
                               connection, TransportProtocol::CloseCleanupTask{transport_.shared_from_this()}));
}

std::string TransportClosingHost::remoteHostForLog() const { return transport_.remoteHostForLog(); }

} // namespace orvanta::ssh
