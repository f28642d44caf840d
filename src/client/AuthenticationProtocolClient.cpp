/*
 * Runs user authentication as a queue with at most one authenticator in progress.
 * addAuthentication fills the queue, and startNext moves its front into current_ and calls
 * authenticate. Replies enter through processMessage, which offers them to the current
 * authenticator first and handles FAILURE, SUCCESS and BANNER itself when it declines. A failure
 * leads to the next queued authenticator, a success installs the connection protocol, and a
 * disconnect fails whatever is left. State shared between the threads changes under monitor_, and
 * authenticators are completed after it is released.
 */
#include "client/AuthenticationProtocolClient.hpp"

#include "client/ConnectionProtocolClient.hpp"
#include "client/InjectedKeyboardInteractiveAuthenticator.hpp"
#include "client/NoneAuthenticator.hpp"
#include "client/PasswordAuthenticator.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"

#include <cstdio>
#include <typeinfo>
#include <utility>

namespace client {

using common::logger::Log;

namespace {

// The returned pointer keeps the transport alive while the caller uses it: in startNext the
// temporary lasts until authenticate has returned.
std::shared_ptr<TransportProtocolClient> liveTransport(const std::weak_ptr<TransportProtocolClient>& weak) {
    auto transport = weak.lock();
    if (!transport) throw common::util::IOException("SSH client has been disconnected!");
    return transport;
}

// One that is already done keeps its result, so several paths may call this for the same
// authenticator. Simple authenticators end through their own failure(), the others through
// done(false).
void fail(ClientAuthenticator& authenticator) {
    if (authenticator.isDone()) return;
    if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(&authenticator)) simple->failure();
    else authenticator.done(false);
}

// Never returns, so the reply handlers can use their current authenticator without a further null
// test once they are past this call.
[[noreturn]] void unexpected(const char* message) {
    throw common::ssh::SshException(std::string("Unexpected ") + message + " with no authentication in progress",
                                    common::ssh::SshException::PROTOCOL_VIOLATION);
}

} // namespace

// Holds the protocol weakly: the connection keeps its listeners for its life.
class AuthenticationProtocolClient::DisconnectListener final : public common::events::EventListener {
public:
    explicit DisconnectListener(std::weak_ptr<AuthenticationProtocolClient> protocol)
        : protocol_(std::move(protocol)) {}
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != common::events::EventCodes::EVENT_DISCONNECTED) return;
        // The lock gives null once the protocol has been destroyed, and a late event then does
        // nothing.
        if (auto protocol = protocol_.lock()) protocol->disconnectedEvent();
    }

private:
    const std::weak_ptr<AuthenticationProtocolClient> protocol_;
};

// startTime_ is taken here, so the OP_STARTED reported by processSuccess counts from construction,
// not from the first request.
AuthenticationProtocolClient::AuthenticationProtocolClient(std::shared_ptr<TransportProtocolClient> transport,
                                                           std::shared_ptr<SshClientContext> context,
                                                           std::string username)
    : transport_(transport), context_(std::move(context)), username_(std::move(username)),
      none_(std::make_shared<NoneAuthenticator>()), startTime_(std::chrono::system_clock::now()) {}

AuthenticationProtocolClient::~AuthenticationProtocolClient() = default;

// Call this once a shared pointer owns the object: in the constructor weak_from_this would still
// be empty, and the listener could never reach the protocol.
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
        // Passes false because checkReady waits for this very request; with true the call would
        // wait for an answer to something not yet sent.
        addAuthentication(none_, false);
    } catch (const common::util::IOException&) {
        // startNext has already failed none_ by the time its error arrives here, so threads
        // waiting on it are released. An exception of another type is not caught and leaves start.
        Log::error("Faild to send none authentication request", std::current_exception());
    }
}

void AuthenticationProtocolClient::stop() { Log::debug("Stopping Authentication Protocol"); }

void AuthenticationProtocolClient::addAuthentication(std::shared_ptr<ClientAuthenticator> authenticator,
                                                     bool waitUntilReady) {
    // Its caller waits on it: the connection's end fails it, naming the end.
    if (const auto transport = transport_.lock()) {
        if (const auto connection = transport->getConnectionInstance()) connection->failOnEnd(authenticator);
    }
    // Waits before monitor_ is taken, since the reply that ends the wait needs that lock. The wait
    // also lets queuedFor see the methods of the first FAILURE, which are stored before none_
    // completes.
    if (waitUntilReady) checkReady();
    {
        std::scoped_lock lock(monitor_);
        // disconnectedEvent sets ended_ and empties the queue under the same lock. An
        // authenticator is therefore either queued in time to be failed there, or left unqueued
        // and failed below.
        if (!ended_) {
            Log::debug("Adding {} authentication", authenticator->getName());
            for (auto& queued : queuedFor(authenticator)) queue_.push_back(std::move(queued));
            // The empty pointer marks the authenticator as queued; one that is still set after the
            // block was turned away.
            authenticator.reset();
        }
    }
    if (authenticator) { // the connection has ended: nobody will answer
        fail(*authenticator);
        return;
    }
    startNext(true);
}

std::vector<std::shared_ptr<ClientAuthenticator>>
AuthenticationProtocolClient::queuedFor(const std::shared_ptr<ClientAuthenticator>& authenticator) {
    // Exactly the password class: a subclass is the caller's own method.
    const ClientAuthenticator& method = *authenticator;
    if (typeid(method) != typeid(PasswordAuthenticator)) return {authenticator};
    // Until a FAILURE has been handled there is no list to choose by, and the password
    // authenticator is queued as it is.
    if (!serverMethods_ || !serverMethods_->contains("keyboard-interactive")) return {authenticator};
    // With both methods offered, the setting decides: on gives the injected authenticator and then
    // the password one, off gives the password one alone. With keyboard-interactive offered and
    // password not, the injected one goes in alone whatever the setting is.
    const bool passwordOffered = serverMethods_->contains("password");
    const bool prefer = context_->isPreferKeyboardInteractiveOverPassword();
    if (passwordOffered && !prefer) return {authenticator};
    Log::debug("We prefer keyboard-interactive over password so injecting keyboard-interactive authenticator");
    auto password = std::static_pointer_cast<PasswordAuthenticator>(authenticator);
    std::shared_ptr<ClientAuthenticator> injected =
        std::make_shared<InjectedKeyboardInteractiveAuthenticator>(password, weak_from_this());
    if (!passwordOffered) return {injected};
    return {injected, authenticator};
}

void AuthenticationProtocolClient::throwDisconnected() const {
    const auto transport = transport_.lock();
    // A transport that is gone yields no connection and so no end text, which leads to the
    // IOException below.
    const auto connection = transport ? transport->getConnectionInstance() : nullptr;
    if (const auto end = connection ? connection->getEndText() : std::nullopt)
        throw common::ssh::SshException(*end, common::ssh::SshException::CONNECTION_CLOSED);
    throw common::util::IOException("SSH client has been disconnected!");
}

void AuthenticationProtocolClient::checkReady() {
    // A missing transport or a missing disconnect future counts as disconnected too.
    const auto disconnected = [this] {
        const auto transport = transport_.lock();
        const auto future = transport ? transport->getDisconnectFuture() : nullptr;
        return !future || future->isDone();
    };
    // Tested before none_, because a none request answered earlier says nothing about whether the
    // connection still stands.
    if (disconnected()) throwDisconnected();
    if (none_->isDone()) return;
    Log::debug("Authentication protocol is NOT ready");
    none_->waitFor(std::chrono::milliseconds(READY_TIMEOUT_MS));
    // Looks at the future itself after the wait, so an answer that arrives right at the limit
    // still counts.
    if (!none_->isDone()) throw common::util::IOException("Timeout waiting for authentication protocol to start");
    // The disconnect listener also completes the none request.
    if (disconnected()) throwDisconnected();
    Log::debug("Authentication protocol is ready");
}

bool AuthenticationProtocolClient::doNextAuthentication() {
    {
        std::scoped_lock lock(monitor_);
        // The lock is released before startNext takes it again. If another thread makes an
        // authenticator current in between, startNext returns false and this exception is not
        // thrown.
        if (current_) throw common::util::IllegalStateException("Authentication in progress!");
    }
    return startNext(true);
}

bool AuthenticationProtocolClient::startNext(bool rethrow) {
    for (;;) {
        std::shared_ptr<ClientAuthenticator> next;
        {
            std::scoped_lock lock(monitor_);
            // With one in progress the queue is left alone; the handling of its end calls
            // startNext again.
            if (current_ || queue_.empty()) return false;
            next = queue_.front();
            queue_.pop_front();
            current_ = next;
            // The mark belongs to the previous authenticator. Left set, it would stop
            // clearIfCompleted from clearing this one after it completes inside authenticate.
            currentAnswered_ = false;
            // Counts starts, so the none request and those whose authenticate throws are included.
            ++attempts_;
            Log::debug("Starting {} authentication", next->getName());
        }
        try {
            next->authenticate(*liveTransport(transport_), username_);
        } catch (...) {
            {
                std::scoped_lock lock(monitor_);
                // While authenticate ran outside the lock, a reply or a disconnect may have taken
                // this one out and another may have become current; that one must stay.
                if (current_ == next) current_.reset();
            }
            fail(*next);
            if (rethrow) {
                // The caller gets the error; those queued behind still run.
                const auto error = std::current_exception();
                // Passing false sends the errors of those behind to the log, so the caller
                // receives the error of its own start and no other.
                startNext(false);
                std::rethrow_exception(error);
            }
            Log::error("Could not start {} authentication", std::current_exception(), next->getName());
            continue;
        }
        // Completed inside authenticate (no key left, say): no request went out.
        if (!clearIfCompleted(next, true)) return true;
    }
}

// The test and the reset share one lock, so a newer authenticator cannot be cleared by mistake.
// After a start, false means that startNext reports this one as started and leaves the queue to
// the reply handling.
bool AuthenticationProtocolClient::clearIfCompleted(const std::shared_ptr<ClientAuthenticator>& authenticator,
                                                    bool afterStart) {
    std::scoped_lock lock(monitor_);
    // A reply can be handled before the starting thread looks: then it is the reply's to clear.
    if (current_ != authenticator || (afterStart && currentAnswered_) || !authenticator->isDone()) return false;
    current_.reset();
    return true;
}

bool AuthenticationProtocolClient::processMessage(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader{std::span<const uint8_t>(message)};
    // A banner answers no request.
    const bool banner = !message.empty() && message.front() == SSH_MSG_USERAUTH_BANNER;
    // A banner must not set currentAnswered_. If it did, an authenticator that then completed
    // inside authenticate without sending a request would stay current with no reply to clear it,
    // and the queue would stall.
    const auto current = banner ? getCurrentAuthenticator() : currentForReply();
    if (current) {
        if (current->processMessage(reader)) {
            // It ended while handling the message without a new request: the
            // next one may start.
            if (clearIfCompleted(current, false)) startNext(false);
            return true;
        }
        // The authenticator may have read part of the message before declining it; the switch
        // needs the reader back at the message id.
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
    const bool partial = reader.available() > 0 && reader.read() == 1; // absent reads as false
    Log::debug("SSH_MSG_USERAUTH_FAILURE received auths=" + list);
    // names keeps the server's order and goes to the authenticator on partial success; methods is
    // for lookups and leaves out empty entries.
    std::vector<std::string> names;
    std::set<std::string> methods;
    // For "publickey,password" the comma is at 9, so the first name is cut from 0 and the second
    // from 10. No further comma is found, the end becomes 18 and start 19 ends the loop. An empty
    // list runs once, adding an empty name and no method.
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        names.push_back(list.substr(start, comma - start));
        if (comma > start) methods.insert(names.back());
        start = comma + 1;
    }
    std::shared_ptr<ClientAuthenticator> current;
    {
        std::scoped_lock lock(monitor_);
        // Taking it out under the lock gives this reply sole charge of it: a disconnect arriving
        // now finds no current authenticator to fail.
        current = std::exchange(current_, nullptr);
        if (current) {
            serverMethods_ = std::move(methods);
            if (partial) completedMethods_.push_back(current->getName());
        }
    }
    if (!current) unexpected("SSH_MSG_USERAUTH_FAILURE");
    // Comes before none_ itself is completed below, so a thread released from checkReady by this
    // answer finds the connect future already handled.
    if (current == none_) completeConnectFuture();
    if (!current->isDone()) {
        auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get());
        // Partial success means that the server accepted this method but wants another, so the
        // authenticator succeeds and is given the names that can continue.
        if (partial && simple) simple->success(true, std::move(names));
        else if (partial) current->done(true);
        else fail(*current);
    }
    startNext(false);
    return true;
}

bool AuthenticationProtocolClient::processSuccess() {
    Log::debug("SSH_MSG_USERAUTH_SUCCESS received");
    std::shared_ptr<ClientAuthenticator> current;
    std::vector<std::string> completed;
    {
        std::scoped_lock lock(monitor_);
        current = std::exchange(current_, nullptr);
        if (current) completedMethods_.push_back(current->getName());
        // Copied under the lock, with the method that has just succeeded at the end, for use in
        // the event after the lock is released.
        completed = completedMethods_;
    }
    if (!current) unexpected("SSH_MSG_USERAUTH_SUCCESS");
    const auto transport = liveTransport(transport_);
    // Delayed compression begins right after SUCCESS, so it has to be on before the connection
    // protocol can send anything.
    transport->keyExchange().enablePostAuthCompression();
    auto connectionProtocol = std::make_shared<ConnectionProtocolClient>(transport, username_);
    stop();
    transport->setActiveService(connectionProtocol);
    // Runs before the authenticator is completed below, so a caller woken by that success finds
    // the connection protocol already active and started.
    connectionProtocol->start();

    // A server may accept the none request outright, in which case no FAILURE came first to
    // complete the connect future.
    if (current == none_) completeConnectFuture();
    if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get())) simple->success();
    else current->done(true);
    common::events::Event event(this, common::events::EventCodes::EVENT_AUTHENTICATION_METHODS_RECEIVED, true);
    event.addAttribute("CONNECTION", transport->getConnectionInstance());
    event.addAttribute("AUTHENTICATION_METHODS", std::move(completed));
    event.addAttribute("OP_STARTED", startTime_);
    event.addAttribute("OP_FINISHED", std::chrono::system_clock::now());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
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
    std::deque<std::shared_ptr<ClientAuthenticator>> queued;
    {
        std::scoped_lock lock(monitor_);
        ended_ = true;
        current = std::exchange(current_, nullptr);
        // Leaves the queue empty, so a startNext running at the same moment finds nothing more to
        // start.
        queued.swap(queue_);
    }
    // Every waiter is released, the queued ones too.
    if (current) fail(*current);
    for (const auto& authenticator : queued) fail(*authenticator);
    if (auto transport = transport_.lock()) {
        auto authenticated = transport->getAuthenticatedFuture();
        // Releases those waiting for authentication as a whole; a future that is already done
        // keeps its result.
        if (authenticated && !authenticated->isDone()) authenticated->done(false);
    }
}

int32_t AuthenticationProtocolClient::getIdleTimeoutSeconds() { return context_->getIdleAuthenticationTimeoutSeconds(); }

bool AuthenticationProtocolClient::idle() {
    if (auto transport = transport_.lock()) transport->disconnect(orvanta::ssh::reasons::BY_APPLICATION, orvanta::ssh::reasons::IDLE_UNAUTHENTICATED);
    return true;
}

std::string AuthenticationProtocolClient::getIdleLog() {
    // The longest int32_t takes 11 characters and the fixed text 29, so the line fits with its
    // terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%d authentication attempts made", getAttempts());
    return text;
}

// Returns a copy that can be read without the lock. No value means no FAILURE was recorded yet,
// while an empty set means that one came with an empty list.
std::optional<std::set<std::string>> AuthenticationProtocolClient::getServerMethods() const {
    std::scoped_lock lock(monitor_);
    return serverMethods_;
}

std::vector<std::string> AuthenticationProtocolClient::getCompletedMethods() const {
    std::scoped_lock lock(monitor_);
    return completedMethods_;
}

int32_t AuthenticationProtocolClient::getAttempts() const {
    std::scoped_lock lock(monitor_);
    return attempts_;
}

// The shared pointer keeps the authenticator alive for the caller even if it stops being current
// right afterwards.
std::shared_ptr<ClientAuthenticator> AuthenticationProtocolClient::getCurrentAuthenticator() const {
    std::scoped_lock lock(monitor_);
    return current_;
}

// Marks and reads under one lock, so the starting thread sees either no reply at all or the mark
// together with the authenticator it reached.
std::shared_ptr<ClientAuthenticator> AuthenticationProtocolClient::currentForReply() {
    std::scoped_lock lock(monitor_);
    if (current_) currentAnswered_ = true;
    return current_;
}

} // namespace client
