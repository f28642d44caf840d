/*
 * Keeps the application's side of one SSH connection and passes the protocol work to a transport
 * and a service that it holds through weak pointers. A connection is built by create, filled from
 * its transport by setTransport, and able to open channels once setConnectionProtocol has attached
 * a service. Events go through fireEvent to a copy of the listener list. Futures given to
 * failOnEnd wait in a list until ended records the closing text and fails them. Listeners,
 * properties, end state and event delivery each have their own mutex.
 */
#include "orvanta/ssh/Connection.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/AbstractRequestFuture.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/ConnectionService.hpp"
#include "orvanta/ssh/ConnectionTransport.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/TransportClosing.hpp"

#include <algorithm>
#include <utility>

namespace orvanta::ssh {

// Fails the authentication future when the transport reports its end before
// authentication has finished; every other event is ignored.
class Connection::AuthenticationWatcher final : public common::events::EventListener {
public:
    explicit AuthenticationWatcher(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}

    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != common::events::EventCodes::EVENT_DISCONNECTED) return;
        const auto connection = connection_.lock();
        if (!connection) return;
        const auto future = connection->getAuthenticatedFuture();
        // The future is null until setTransport has run. One that is already done keeps its
        // result, so a disconnect after a successful login does not turn it into a failure.
        if (future && !future->isDone()) future->done(false);
    }

private:
    // Weak because the connection owns this watcher through its listener list; a strong pointer
    // would form a cycle that lasts until close empties the list.
    const std::weak_ptr<Connection> connection_;
};

std::shared_ptr<Connection> Connection::create(ConnectionManager& manager, std::shared_ptr<SshContext> context) {
    std::shared_ptr<Connection> connection(new Connection(manager, std::move(context)));
    // The watcher needs a weak pointer to the connection, which exists only once a shared pointer
    // owns it, so this cannot move into the constructor.
    connection->listeners_.push_back(std::make_shared<AuthenticationWatcher>(connection));
    return connection;
}

Connection::Connection(ConnectionManager& manager, std::shared_ptr<SshContext> context)
    : manager_(manager), context_(std::move(context)), startTime_(std::chrono::system_clock::now()) {}

Connection::~Connection() = default;

// The id, addresses and futures are kept in members, so their getters still answer after the weak
// transport pointer has expired. They are written without a lock, which is sound only while no
// other thread can see the connection.
void Connection::setTransport(const std::shared_ptr<ConnectionTransport>& transport) {
    transport_ = transport;
    uuid_ = transport->getUUID();
    remoteAddress_ = transport->getRemoteAddress();
    localAddress_ = transport->getLocalAddress();
    remoteHost_ = transport->getRemoteHost();
    authenticatedFuture_ = transport->getAuthenticatedFuture();
    disconnectFuture_ = transport->getDisconnectFuture();
}

void Connection::setConnectionProtocol(const std::shared_ptr<ConnectionService>& protocol) {
    std::scoped_lock lock(mutex_);
    connectionProtocol_ = protocol;
}

void Connection::close() {
    std::vector<std::shared_ptr<common::events::EventListener>> dropped;
    {
        std::scoped_lock lock(mutex_);
        closed_.store(true);
        // A fireEvent that has already copied the list still delivers its event to these
        // listeners.
        dropped.swap(listeners_);
    }
    // The listeners go after the lock: one may hold the last reference to something that locks.
}

void Connection::disconnect() {
    if (closed_.load()) return;
    // The strong pointer keeps the transport alive through the wait, up to the possible kill
    // below.
    const auto transport = transport_.lock();
    if (!transport) return;
    transport->disconnect(reasons::BY_APPLICATION, reasons::CLOSED_BY_APPLICATION);
    // Without a future there is nothing to wait on, so the call ends after the request and does
    // not kill the transport.
    if (!disconnectFuture_) return;
    {
        // A close runs to its end even in a cancelled call: it is bounded, and
        // stopping it half-way would leave the socket open.
        common::util::Cancellation::Scope uncancellable(nullptr);
        disconnectFuture_->waitFor(disconnectWait_.load());
    }
    // The future itself decides, not the result of the wait. With the default of 60000 ms, one
    // that finishes after 200 ms needs no kill, while one still open at the limit does.
    if (!disconnectFuture_->isDone()) {
        // A DISCONNECT that cannot be written would leave socket and queues open.
        common::logger::Log::debug("Disconnect of {} did not finish in time; closing its socket", uuid_);
        transport->kill();
    }
}

std::string Connection::endText(const std::optional<std::string>& reason) {
    return TransportClosing::endText(reason);
}

// The choice between registering and failing is made under endMutex_, which ended also holds while
// it sets the text and takes the list. A future is therefore either in the list that ended takes
// or sees the text here; none falls between.
void Connection::failOnEnd(const std::shared_ptr<common::ssh::AbstractRequestFuture>& future) {
    if (!future) return;
    std::optional<std::string> text;
    {
        std::scoped_lock lock(endMutex_);
        text = endText_;
        if (!text) {
            // Finished waits are dropped now and then, so a long connection keeps only its live ones.
            if (waits_.size() >= pruneAt_) {
                std::erase_if(waits_, [](const auto& weak) {
                    const auto live = weak.lock();
                    return !live || live->isDone();
                });
                // The next limit follows the number of live waits, which spreads the cost of
                // scanning. If 5 of 16 remain, it stays at 16; if all 16 remain, it becomes 32.
                pruneAt_ = std::max<std::size_t>(16, 2 * waits_.size());
            }
            // Registration does not keep a future alive; ended skips those that have gone.
            waits_.push_back(future);
            return;
        }
    }
    future->fail(std::make_exception_ptr(common::ssh::SshException(*text, common::ssh::SshException::CONNECTION_CLOSED)));
}

void Connection::ended(const std::optional<std::string>& reason) {
    std::vector<std::weak_ptr<common::ssh::AbstractRequestFuture>> waits;
    std::string text;
    {
        std::scoped_lock lock(endMutex_);
        // The first call wins: a later one changes neither the text nor any future.
        if (endText_) return;
        endText_ = endText(reason);
        text = *endText_;
        waits.swap(waits_);
    }
    const auto error =
        std::make_exception_ptr(common::ssh::SshException(text, common::ssh::SshException::CONNECTION_CLOSED));
    for (const auto& weak : waits) {
        const auto future = weak.lock();
        if (!future) continue;
        // Caught for each future, so that one throwing listener does not leave the remaining waits
        // hanging.
        try {
            future->fail(error);
        } catch (...) {
            common::logger::Log::debug("A listener failed on the end of the connection", std::current_exception());
        }
    }
}

std::optional<std::string> Connection::getEndText() const {
    std::scoped_lock lock(endMutex_);
    return endText_;
}

void Connection::openChannel(const std::shared_ptr<ChannelNG>& channel) {
    // The strong pointer holds the service during the call, which runs with mutex_ released. A
    // service that has expired gives the same exception as one never attached.
    const auto protocol = getConnectionProtocol();
    if (!protocol) throw common::util::IllegalStateException("Not connected.");
    protocol->openChannel(channel);
}

void Connection::fireEvent(const common::events::Event& event) {
    std::scoped_lock delivery(deliveryMutex_);
    std::vector<std::shared_ptr<common::events::EventListener>> listeners;
    {
        std::scoped_lock lock(mutex_);
        // Copied so that listeners run without mutex_ and may change the list. One added now gets
        // its first event with the next fireEvent, and one removed now may still get this event. A
        // nested event is delivered in full before the outer one goes on.
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        try {
            listener->processEvent(event);
        } catch (...) {
            common::logger::Log::warn("Caught exception from event listener", std::current_exception());
        }
    }
}

void Connection::addEventListener(std::shared_ptr<common::events::EventListener> listener) {
    if (!listener) return;
    std::scoped_lock lock(mutex_);
    // Duplicates are kept: a listener added twice gets each event twice and must be removed twice.
    listeners_.push_back(std::move(listener));
}

void Connection::removeEventListener(const std::shared_ptr<common::events::EventListener>& listener) {
    // Declared before the lock and so destroyed after it: if this is the last reference, the
    // listener's destructor runs with mutex_ free.
    std::shared_ptr<common::events::EventListener> removed;
    std::scoped_lock lock(mutex_);
    const auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end()) return;
    removed = std::move(*it);
    listeners_.erase(it);
}

std::any Connection::getProperty(const std::string& key) const {
    std::scoped_lock lock(propertiesMutex_);
    const auto it = properties_.find(key);
    return it == properties_.end() ? std::any() : it->second;
}

void Connection::setProperty(const std::string& key, std::any value) {
    // Outlives the lock for the same reason: the old value's destructor may run code that uses the
    // properties again.
    std::any previous;
    std::scoped_lock lock(propertiesMutex_);
    auto& slot = properties_[key];
    previous = std::exchange(slot, std::move(value));
}

std::any Connection::removeProperty(const std::string& key) {
    std::scoped_lock lock(propertiesMutex_);
    const auto it = properties_.find(key);
    if (it == properties_.end()) return {};
    // Moved out before the erase, which destroys the stored element.
    std::any value = std::move(it->second);
    properties_.erase(it);
    return value;
}

std::optional<std::string> Connection::getUsername() const {
    std::scoped_lock lock(mutex_);
    return username_;
}

void Connection::setUsername(std::string username) {
    std::scoped_lock lock(mutex_);
    username_ = std::move(username);
}

std::string Connection::getRemoteIdentification() const {
    const auto transport = transport_.lock();
    return transport ? transport->getRemoteIdentification() : std::string();
}

std::shared_ptr<AuthenticatedFuture> Connection::getAuthenticatedFuture() const { return authenticatedFuture_; }

std::shared_ptr<common::ssh::AbstractRequestFuture> Connection::getDisconnectFuture() const {
    return disconnectFuture_;
}

std::shared_ptr<common::ssh::components::SshPublicKey> Connection::getHostKey() const {
    const auto transport = transport_.lock();
    return transport ? transport->getHostKey() : nullptr;
}

bool Connection::isConnected() const {
    const auto transport = transport_.lock();
    return transport && transport->getTransportState() != TransportState::STATE_CLOSED;
}

// Null once the transport is gone; otherwise the caller's copy keeps it alive.
std::shared_ptr<ConnectionTransport> Connection::getTransport() const { return transport_.lock(); }

std::shared_ptr<ConnectionService> Connection::getConnectionProtocol() const {
    std::scoped_lock lock(mutex_);
    return connectionProtocol_.lock();
}

common::ssh::SshConnectionManager& Connection::getConnectionManager() { return manager_; }

} // namespace orvanta::ssh
