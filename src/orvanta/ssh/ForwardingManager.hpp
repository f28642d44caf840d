#pragma once
// The per-context registry of forwards: starts local forwards through its
// factories and remote ones through its handlers, ties each to its connection
// so that the end of the connection closes it, and reports the start and stop
// of local forwards on the event bus. It starts no threads.
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanta::ssh {

class Connection;
class ConnectionProtocol;
class ForwardingChannelFactory;
class ForwardingFactory;
class RemoteForwardRequestHandler;

// Thread-safe. Local binds are serialised by the manager's lock; remote binds
// run side by side, each on a copy of the handler list (no lock of the manager
// is held while a handler waits for the peer); attach and detach by a lock of
// their own. The close actions take none of the first two.
class ForwardingManager : public std::enable_shared_from_this<ForwardingManager> {
public:
    using Handle = std::shared_ptr<common::forwarding::ForwardingHandle>;
    using Request = std::shared_ptr<const common::forwarding::ForwardingRequest>;

    ForwardingManager();
    ~ForwardingManager();
    ForwardingManager(const ForwardingManager&) = delete;
    ForwardingManager& operator=(const ForwardingManager&) = delete;

    // SshException reason 14: "{bind name} already in use" when an active
    // local forward conflicts; "Failed to start listening socket on " + bind
    // name, with the last factory's error as cause, when no factory bound it;
    // ": " and the system's reason follow when the system refused the bind.
    Handle bindLocal(const Request& request, const std::shared_ptr<Connection>& connection);
    // The first handler that handles the request starts it; its failure
    // passes on. SshException reason 5 "Nothing handled the remote forwarding
    // request." when none does. The forward is attached while the peer's
    // acceptance is processed, before the peer's next message: a channel it
    // opens for the forward at once finds it.
    Handle bindRemote(const Request& request, const std::shared_ptr<ConnectionProtocol>& connectionProtocol);

    Handle attachToConnection(const std::shared_ptr<Connection>& connection, Handle handle);
    // Whether the handle was in the connection's list.
    bool detachFromConnection(const std::shared_ptr<Connection>& connection, const Handle& handle);
    // A copy of the handles of that type attached to the connection.
    std::vector<Handle> attached(common::forwarding::ForwardingRequest::ForwardingType type,
                                 const ConnectionProtocol& connectionProtocol) const;
    std::vector<Handle> attached(common::forwarding::ForwardingRequest::ForwardingType type,
                                 const Connection& connection) const;

    // Inserts at the front: the factory added last is tried first.
    void addForwardingFactory(std::shared_ptr<ForwardingFactory> factory);
    // Appends: handlers are asked in the order added.
    void addRemoteForwardRequestHandler(std::shared_ptr<RemoteForwardRequestHandler> handler);

private:
    class HandleList;
    class DisconnectListener;
    class PublishedRemote;

    // Closing it only detaches it; its delegate cancels the forward.
    Handle remoteWrapper(Handle delegate, const std::shared_ptr<Connection>& connection);

    // Runs after the delegate's close: forget the forward, detach it, fire the stop event.
    common::forwarding::ForwardingHandle::CloseAction localCloseAction(const std::shared_ptr<Connection>& connection,
                                                                       const Request& request, uint32_t stoppedCode);
    void fireLocalEvent(uint32_t code, const std::shared_ptr<Connection>& connection, const Request& request,
                        const Handle& wrapper);

    std::mutex bindMutex_; // bindLocal as a whole; before activeMutex_
    std::vector<std::shared_ptr<ForwardingFactory>> factories_; // under bindMutex_

    std::mutex remoteMutex_; // a leaf: only to copy or change the list
    std::vector<std::shared_ptr<RemoteForwardRequestHandler>> remoteHandlers_; // under remoteMutex_

    mutable std::mutex activeMutex_; // a leaf
    std::map<Handle, std::shared_ptr<ForwardingChannelFactory>> active_; // under activeMutex_

    // Serialises attach and detach, so that a connection's list and listener
    // entries appear and go together; before a list's own lock.
    mutable std::mutex attachMutex_;
};

} // namespace orvanta::ssh
