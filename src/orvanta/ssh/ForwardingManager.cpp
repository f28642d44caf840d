/*
 * Starts forwards and keeps each one listed on its connection until it is closed. The caller gets
 * a wrapper around the listener's or handler's own handle; closing the wrapper runs an action here
 * that takes it off the connection again, and for a local forward also forgets it and fires the
 * stop event. The lists live in the connection's properties, one for each forwarding type, with a
 * listener beside each that closes whatever is left when the connection ends. Local binds try
 * factory after factory under one lock, while remote binds leave the outcome to the first handler
 * that handles the request.
 */
#include "orvanta/ssh/ForwardingManager.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/nio/ServerSocketChannel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/ForwardingChannelFactory.hpp"
#include "orvanta/ssh/ForwardingFactory.hpp"
#include "orvanta/ssh/RemoteForwardRequestHandler.hpp"

#include <algorithm>
#include <any>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace orvanta::ssh {

using common::events::EventCodes;
using common::forwarding::ForwardingRequest;
using common::logger::Log;
using common::ssh::SshException;

// The handles of one type on one connection, with a lock of their own.
class ForwardingManager::HandleList {
public:
    void add(Handle handle) {
        std::scoped_lock lock(mutex_);
        handles_.push_back(std::move(handle));
    }
    // Whether it was there; the list's emptiness afterwards.
    std::pair<bool, bool> remove(const Handle& handle) {
        // Both answers come from one hold of the lock, so they describe the same state of the
        // list.
        std::scoped_lock lock(mutex_);
        const auto found = std::find(handles_.begin(), handles_.end(), handle);
        const bool removed = found != handles_.end();
        if (removed) handles_.erase(found);
        return {removed, handles_.empty()};
    }
    // Closing a wrapper leads back to remove on this list, which would change the vector under a
    // running loop and lock a mutex already held; callers therefore walk a copy.
    std::vector<Handle> copy() const {
        std::scoped_lock lock(mutex_);
        return handles_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Handle> handles_; // under mutex_
};

// Closes a copy of the list when the connection has ended.
class ForwardingManager::DisconnectListener final : public common::events::EventListener {
public:
    explicit DisconnectListener(std::shared_ptr<HandleList> list) : list_(std::move(list)) {}

    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != EventCodes::EVENT_DISCONNECTED) return;
        for (const Handle& handle : list_->copy()) {
            // An I/O failure on one handle must not keep the remaining ones open, so it is logged
            // and the loop goes on.
            try {
                handle->close(true);
            } catch (const common::util::IOException&) {
                Log::debug("Failed to close {} after the connection ended", std::current_exception(),
                           handle->toString());
            }
        }
    }

private:
    // Shared ownership keeps the list alive here even after the connection has dropped its own
    // property for it, as happens when the last handle is detached during the loop.
    const std::shared_ptr<HandleList> list_;
};

// The wrapper that the handler's acceptance attached, for the caller to return.
class ForwardingManager::PublishedRemote {
public:
    std::mutex mutex;
    Handle delegate; // under mutex
    Handle wrapper;  // under mutex

    // The delegate handed over and its attached wrapper, once.
    std::pair<Handle, Handle> take() {
        // Both fields are left null, so a second call returns a pair of nulls.
        std::scoped_lock lock(mutex);
        return {std::exchange(delegate, nullptr), std::exchange(wrapper, nullptr)};
    }
};

namespace {

std::string listenerKey(const std::string& key) { return key + "-listener"; }

// ": " and the system's reason when the system refused the listener, else nothing.
std::string systemReason(const std::exception_ptr& error) {
    // Null when no factory handled the request, as nothing was caught then; rethrowing a null
    // pointer would be undefined.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const common::nio::BindException& e) {
        return std::string(": ") + std::strerror(e.error());
    } catch (...) {
    }
    return {};
}

template <class T>
std::shared_ptr<T> propertyAs(const Connection& connection, const std::string& key) {
    const std::any value = connection.getProperty(key);
    // The cast matches the stored type exactly: a pointer stored as a derived class is not found
    // when asked for as its base. An absent property and one of another type both give null.
    if (const auto* held = std::any_cast<std::shared_ptr<T>>(&value)) return *held;
    return nullptr;
}

} // namespace

ForwardingManager::ForwardingManager() = default;
ForwardingManager::~ForwardingManager() = default;

void ForwardingManager::addForwardingFactory(std::shared_ptr<ForwardingFactory> factory) {
    // Waits for a bindLocal in progress, which walks the factories under the same lock.
    std::scoped_lock lock(bindMutex_);
    factories_.insert(factories_.begin(), std::move(factory));
}

void ForwardingManager::addRemoteForwardRequestHandler(std::shared_ptr<RemoteForwardRequestHandler> handler) {
    std::scoped_lock lock(remoteMutex_);
    remoteHandlers_.push_back(std::move(handler));
}

ForwardingManager::Handle ForwardingManager::bindLocal(const Request& request,
                                                       const std::shared_ptr<Connection>& connection) {
    Handle wrapper;
    Handle delegate;
    uint32_t started = 0;
    {
        // Held from the conflict check until the forward is recorded, so that two requests for the
        // same bind name cannot both pass the check.
        std::scoped_lock bind(bindMutex_);
        {
            std::scoped_lock lock(activeMutex_);
            for (const auto& [handle, factory] : active_) {
                if (handle->conflicts(*request))
                    throw SshException(request->bindName() + " already in use", SshException::FORWARDING_ERROR);
            }
        }
        std::exception_ptr lastError;
        for (const auto& factory : factories_) {
            if (!factory->isHandled(*request)) continue;
            // Cleared for each attempt: if this factory fails before it binds, the cleanup below
            // must not close the handle of the attempt before it again.
            delegate = nullptr;
            try {
                const auto channelFactory = factory->createChannelFactory(request);
                delegate = channelFactory->bindInterface(
                    request, std::dynamic_pointer_cast<ConnectionProtocol>(connection->getConnectionProtocol()),
                    channelFactory->getChannelType());
                wrapper = common::forwarding::ForwardingHandle::wrap(
                    delegate, localCloseAction(connection, request, channelFactory->getStoppedEventCode()));
                // Attached before it enters active_: if the emplace throws, the cleanup below
                // still has the wrapper and takes it off the connection.
                attachToConnection(connection, wrapper);
                {
                    std::scoped_lock lock(activeMutex_);
                    active_.emplace(wrapper, channelFactory);
                }
                started = channelFactory->getStartedEventCode();
                break;
            } catch (const common::util::IOException&) {
                // A failure only moves the search on to the next factory. When two factories fail,
                // the error of the second becomes the cause of the final exception.
                lastError = std::current_exception();
                Log::debug("Exception caught on socket bind", lastError);
            } catch (const std::exception&) {
                lastError = std::current_exception();
                Log::debug("Could not instantiate forwarding channel factory", lastError);
            }
            // A listener that was bound but could not be recorded would be left behind.
            if (delegate) {
                try {
                    // Detached first, so that a failing close cannot leave the wrapper listed. The
                    // delegate is closed rather than the wrapper, whose action would fire a stop
                    // event for a forward whose start was never reported.
                    if (wrapper) detachFromConnection(connection, wrapper);
                    delegate->close(true);
                } catch (...) {
                    Log::debug("Failed to close an unrecorded forward", std::current_exception());
                }
            }
            wrapper = nullptr;
        }
        if (!wrapper)
            throw SshException("Failed to start listening socket on " + request->bindName() + systemReason(lastError),
                               SshException::FORWARDING_ERROR, lastError);
    }
    // Listeners are called without the manager's lock: one may bind again.
    fireLocalEvent(started, connection, request, wrapper);
    const auto path = delegate->boundPath();
    Log::debug("Listening for new connections on {}. Actually bound to {}", request->bindName(),
               path ? *path : std::to_string(delegate->boundPort().value_or(0)));
    return wrapper;
}

common::forwarding::ForwardingHandle::CloseAction ForwardingManager::localCloseAction(
    const std::shared_ptr<Connection>& connection, const Request& request, uint32_t stoppedCode) {
    // Weak: the connection keeps the wrapper, and the context keeps the manager.
    return [self = weak_from_this(), weakConnection = std::weak_ptr<Connection>(connection), request,
            stoppedCode](const Handle& handle) {
        const auto manager = self.lock();
        if (!manager) return;
        // When only the connection is gone, the forward is still forgotten and the stop event
        // still goes out, with a null connection. When the manager is gone, nothing happens at
        // all.
        const auto owner = weakConnection.lock();
        try {
            {
                std::scoped_lock lock(manager->activeMutex_);
                manager->active_.erase(handle);
            }
            if (owner) manager->detachFromConnection(owner, handle);
        } catch (...) {
            // The stop event is fired on this path too, so listeners hear of the stop even when
            // the bookkeeping fails; the error then passes on to whoever closed the handle.
            manager->fireLocalEvent(stoppedCode, owner, request, handle);
            throw;
        }
        manager->fireLocalEvent(stoppedCode, owner, request, handle);
    };
}

ForwardingManager::Handle ForwardingManager::bindRemote(const Request& request,
                                                        const std::shared_ptr<ConnectionProtocol>& connectionProtocol) {
    // The list is copied and the lock let go before any handler runs: a
    // handler waits for the peer, and the connection's other binds must not
    // wait with it.
    std::vector<std::shared_ptr<RemoteForwardRequestHandler>> handlers;
    {
        std::scoped_lock lock(remoteMutex_);
        handlers = remoteHandlers_;
    }
    // Unlike the factories in bindLocal, a handler that fails is not followed by another: the
    // first one that handles the request decides the result.
    for (const auto& handler : handlers) {
        if (!handler->isHandled(*request, *connectionProtocol)) continue;
        const std::shared_ptr<Connection> connection = connectionProtocol->getConnection();
        // Attached where the peer's acceptance is processed, not once this
        // thread wakes: the peer may open a channel for the forward at once.
        const auto published = std::make_shared<PublishedRemote>();
        // The callback shares ownership of the published pair, so it has a valid place to write
        // whenever it is called. It holds the manager and the connection weakly and prolongs the
        // life of neither.
        const auto accepted = [self = weak_from_this(), weakConnection = std::weak_ptr<Connection>(connection),
                               published](const Handle& delegate) {
            const auto manager = self.lock();
            const auto owner = weakConnection.lock();
            if (!manager || !owner) return;
            auto wrapper = manager->attachToConnection(owner, manager->remoteWrapper(delegate, owner));
            // Taken only after the attachment is done, so this lock is not held together with
            // attachMutex_.
            std::scoped_lock lock(published->mutex);
            published->delegate = delegate;
            published->wrapper = std::move(wrapper);
        };
        Handle delegate;
        try {
            delegate = handler->startRemoteForward(request, connectionProtocol, accepted);
        } catch (...) {
            // The acceptance may have been processed before the handler failed; the wrapper
            // attached then must not stay listed for a forward that the caller never receives.
            if (const auto wrapper = published->take().second) detachFromConnection(connection, wrapper);
            throw;
        }
        const auto [given, wrapper] = published->take();
        // If the handler handed over A and returns A, the wrapper already attached is the result.
        // If it handed over A but returns B, the wrapper of A is detached and B is wrapped and
        // attached below. If it handed over nothing, only that last step runs.
        if (wrapper && given == delegate) return wrapper;
        if (wrapper) detachFromConnection(connection, wrapper);
        // A handler that did not hand over what it returned.
        return attachToConnection(connection, remoteWrapper(std::move(delegate), connection));
    }
    throw SshException("Nothing handled the remote forwarding request.", SshException::INTERNAL_ERROR);
}

// Remote forwards do not enter active_, so the conflict check in bindLocal does not see them, and
// closing one fires no event from here.
ForwardingManager::Handle ForwardingManager::remoteWrapper(Handle delegate,
                                                           const std::shared_ptr<Connection>& connection) {
    return common::forwarding::ForwardingHandle::wrap(
        std::move(delegate),
        [self = weak_from_this(), weakConnection = std::weak_ptr<Connection>(connection)](const Handle& handle) {
            const auto manager = self.lock();
            const auto owner = weakConnection.lock();
            if (manager && owner) manager->detachFromConnection(owner, handle);
        });
}

ForwardingManager::Handle ForwardingManager::attachToConnection(const std::shared_ptr<Connection>& connection,
                                                                Handle handle) {
    const std::string key = ForwardingRequest::key(handle->type());
    // Lookup, creation and add form one step under this lock. Otherwise two first attachments
    // could each create a list, and the handles in the replaced one would no longer be found.
    std::scoped_lock lock(attachMutex_);
    auto list = propertyAs<HandleList>(*connection, key);
    if (!list) {
        list = std::make_shared<HandleList>();
        // The listener holds the list, not the handles in it, so one registration also covers the
        // handles added later.
        const auto listener = std::make_shared<DisconnectListener>(list);
        // Stored as the base type because detachFromConnection looks it up as an EventListener;
        // the exact match in propertyAs would miss it as a DisconnectListener.
        connection->setProperty(listenerKey(key), std::shared_ptr<common::events::EventListener>(listener));
        connection->setProperty(key, list);
        connection->addEventListener(listener);
    }
    list->add(handle);
    return handle;
}

bool ForwardingManager::detachFromConnection(const std::shared_ptr<Connection>& connection, const Handle& handle) {
    const std::string key = ForwardingRequest::key(handle->type());
    std::scoped_lock lock(attachMutex_);
    const auto list = propertyAs<HandleList>(*connection, key);
    // Also the answer for a second detach after the last handle of the type has gone, so detaching
    // twice does no harm.
    if (!list) return false;
    const auto [removed, empty] = list->remove(handle);
    // With two handles attached, the first detach leaves list and listener in place and the second
    // removes both. The next attach then starts with a new pair.
    if (empty) {
        connection->removeProperty(key);
        // Fetched before its property is removed below, since this is where the pointer needed to
        // unregister it is kept.
        if (const auto listener = propertyAs<common::events::EventListener>(*connection, listenerKey(key)))
            connection->removeEventListener(listener);
        connection->removeProperty(listenerKey(key));
    }
    return removed;
}

std::vector<ForwardingManager::Handle> ForwardingManager::attached(ForwardingRequest::ForwardingType type,
                                                                   const ConnectionProtocol& connectionProtocol) const {
    return attached(type, *connectionProtocol.getConnection());
}

std::vector<ForwardingManager::Handle> ForwardingManager::attached(ForwardingRequest::ForwardingType type,
                                                                   const Connection& connection) const {
    // Keeps the lookup from falling between the steps of an attach or detach. The result is a
    // snapshot: a handle in it may be closed or detached by the time the caller uses it.
    std::scoped_lock lock(attachMutex_);
    const auto list = propertyAs<HandleList>(connection, ForwardingRequest::key(type));
    return list ? list->copy() : std::vector<Handle>{};
}

// Both callers have let go of the manager's locks by now, so a listener may bind or close forwards
// from within the event. The connection attribute can be null on a stop, when the connection went
// before its forward.
void ForwardingManager::fireLocalEvent(uint32_t code, const std::shared_ptr<Connection>& connection,
                                       const Request& request, const Handle& wrapper) {
    common::events::Event event(this, code, true);
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
    event.addAttribute(EventCodes::ATTRIBUTE_FORWARDING_TUNNEL_ENTRANCE, request->bindName());
    event.addAttribute(EventCodes::ATTRIBUTE_FORWARDING_TUNNEL_HANDLE, wrapper);
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

} // namespace orvanta::ssh
