/*
 * Builds a connected and, when authenticators were given, authenticated SSH client, then opens
 * session channels and port forwards over that connection. The builder collects settings, and
 * build() constructs the client before connecting, because the disconnect listener needs a weak
 * pointer to a client that is already shared. Connecting waits on the connect future and the
 * transport's disconnect future together; the authenticators then take turns until the connection
 * counts as authenticated. A connect that fails or is cancelled kills the transport, and failed
 * authentication closes the connection, before the exception leaves. The mutex guards the host-key
 * algorithm list, not the connection pointer.
 */
#include "client/SshClient.hpp"

#include "client/AuthenticationProtocolClient.hpp"
#include "client/ClientAuthenticator.hpp"
#include "client/ConnectionProtocolClient.hpp"
#include "client/PassphrasePrompt.hpp"
#include "client/PasswordAuthenticator.hpp"
#include "client/PrivateKeyFileAuthenticator.hpp"
#include "client/SessionChannelNG.hpp"
#include "client/SimpleClientAuthenticator.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/logger/Log.hpp"
#include "common/net/UnknownHostException.hpp"
#include "common/policy/Policy.hpp"
#include "common/publickey/SshPrivateKeyFile.hpp"
#include "common/publickey/SshPrivateKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/Connection.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <utility>

namespace client {

namespace {

using common::logger::Log;
using common::util::IOException;
using Clock = std::chrono::steady_clock;

// The texts of a name list, split at every ",".
std::vector<std::string> splitAtCommas(const std::string& list) {
    std::vector<std::string> parts;
    // Without this, an empty list would come out of the loop as one empty name.
    if (list.empty()) return parts;
    // For "ab,cd" the first pass finds the comma at 2, takes two characters and restarts at 3; the
    // second finds none and takes the rest. Empty pieces are kept, so "a,,b" gives three parts.
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        parts.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

std::string failedToConnect(const std::string& host, int32_t port) {
    return "Failed to connect to " + host + ":" + std::to_string(port);
}

// Wakes one waiter as soon as any of the futures it was added to completes.
class AnyOf {
public:
    // The flag is set under the mutex and stays set, so a signal that comes before waitUntil()
    // starts is not lost.
    void signal() {
        {
            std::scoped_lock lock(mutex_);
            signalled_ = true;
        }
        cv_.notify_all();
    }
    // Returns in the same way for a signal and for a passed deadline, so the caller must look at
    // the futures to learn what happened.
    void waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return signalled_; });
    }
    void watch(common::ssh::RequestFuture& future, const std::shared_ptr<AnyOf>& self) {
        // The listener holds the waiter weakly: a future that completes long after the wait
        // neither keeps it alive nor touches a destroyed object.
        future.addFutureListener([weak = std::weak_ptr<AnyOf>(self)](common::ssh::RequestFuture&) {
            if (auto any = weak.lock()) any->signal();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// Rounds down to whole milliseconds: 1500.7 ms left gives 1500, while 0.4 ms left or a deadline
// already passed gives 1.
int64_t millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return std::max<int64_t>(left, 1); // the engine reads 0 as no limit
}

} // namespace

// ---- SshClientBuilder -------------------------------------------------------

SshClient::SshClientBuilder SshClient::SshClientBuilder::create() { return SshClientBuilder(); }

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withTarget(std::string host, int32_t port) {
    host_ = std::move(host);
    port_ = port;
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withHostname(std::string host) {
    host_ = std::move(host);
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPort(int32_t port) {
    port_ = port;
    return *this;
}

// An empty name counts as not set, so the client's constructor falls back to DEFAULT_USERNAME.
SshClient::SshClientBuilder& SshClient::SshClientBuilder::withUsername(std::string username) {
    if (username.empty()) username_.reset();
    else username_ = std::move(username);
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withConnectTimeout(std::chrono::nanoseconds timeout) {
    timeout_ = timeout;
    return *this;
}

// Insertion order matters, as it is the order in which connectAndAuthenticate() offers the
// authenticators. Duplicates are found by pointer, so adding the same object twice keeps one
// entry, while two objects with the same password would both stay.
SshClient::SshClientBuilder& SshClient::SshClientBuilder::addAuthenticator(
    std::shared_ptr<ClientAuthenticator> authenticator) {
    if (!authenticator) throw common::util::IllegalArgumentException("authenticator must not be null");
    if (std::find(authenticators_.begin(), authenticators_.end(), authenticator) == authenticators_.end())
        authenticators_.push_back(std::move(authenticator));
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::addAuthenticators(
    std::vector<std::shared_ptr<ClientAuthenticator>> authenticators) {
    // A null entry throws part-way, with the entries before it already added.
    for (auto& authenticator : authenticators) addAuthenticator(std::move(authenticator));
    return *this;
}

SshClient::SshClientBuilder&
SshClient::SshClientBuilder::withPasswordPrompt(std::function<std::optional<std::string>()> supplier) {
    return addAuthenticator(
        std::make_shared<PasswordAuthenticator>(PasswordAuthenticator::promptOf(std::move(supplier))));
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPassword(std::string password) {
    return addAuthenticator(
        std::make_shared<PasswordAuthenticator>(PasswordAuthenticator::fixedPrompt(std::move(password))));
}

// The key file is parsed here, not at connect time, so an unreadable file is reported while the
// builder is being filled in.
SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPrivateKeyFile(const std::filesystem::path& path,
                                                                           std::shared_ptr<PassphrasePrompt> prompt) {
    std::shared_ptr<common::publickey::SshPrivateKeyFile> file;
    try {
        file = common::publickey::SshPrivateKeyFileFactory::parse(path);
    } catch (const IOException& e) {
        // Callers see an IllegalStateException with the parser's text; the I/O error itself
        // remains reachable as the nested exception.
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
    return addAuthenticator(std::make_shared<PrivateKeyFileAuthenticator>(path, std::move(file), std::move(prompt)));
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPolicies(
    std::vector<std::shared_ptr<common::policy::Policy>> policies) {
    // Cleared before the new policies are checked, so a null among them leaves the builder without
    // its former ones.
    policies_.clear();
    return addPolicies(std::move(policies));
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::addPolicies(
    std::vector<std::shared_ptr<common::policy::Policy>> policies) {
    for (auto& policy : policies) {
        if (!policy) throw common::util::IllegalArgumentException("policy must not be null");
        // Compares pointers, so two separate policies of the same type are both kept and reach the
        // context in the order they were added.
        if (std::find(policies_.begin(), policies_.end(), policy) == policies_.end())
            policies_.push_back(std::move(policy));
    }
    return *this;
}

std::shared_ptr<SshClient> SshClient::SshClientBuilder::build() {
    // The shared pointer must own the client before connecting, since doConnect() calls
    // weak_from_this(). If connecting throws, this pointer destroys the client on the way out.
    std::shared_ptr<SshClient> client(new SshClient(*this));
    client->connectAndAuthenticate(*this);
    return client;
}

// ---- SshClient --------------------------------------------------------------

// Holds the client weakly: the connection keeps its listeners for its life,
// and a client dropped by its owner must be free to go. The host-key list
// comes from the transport, which keeps the server's first KEXINIT, so only
// the end of the connection matters here.
class SshClient::ConnectionListener final : public common::events::EventListener {
public:
    explicit ConnectionListener(std::weak_ptr<SshClient> client) : client_(std::move(client)) {}
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != common::events::EventCodes::EVENT_DISCONNECTED) return;
        // The locked pointer keeps the client alive for the length of the call; if the client is
        // already gone, there is nothing to do.
        if (auto client = client_.lock()) client->disconnect();
    }

private:
    const std::weak_ptr<SshClient> client_;
};

// Only settles the settings and does no network work. The time-out is cut to whole milliseconds:
// 1,999,999 ns becomes 1, and 500,000 ns becomes 0, which doConnect() still passes to the engine
// as 1.
SshClient::SshClient(const SshClientBuilder& builder)
    : context_(std::make_shared<SshClientContext>()), host_(builder.getHostname().value_or(DEFAULT_HOST)),
      port_(builder.getPort().value_or(DEFAULT_PORT)),
      timeoutMs_(builder.getConnectTimeout()
                     ? std::chrono::duration_cast<std::chrono::milliseconds>(*builder.getConnectTimeout()).count()
                     : DEFAULT_CONNECT_TIMEOUT.count()) {
    // The user name and policies go into the context now because the engine is handed that same
    // context when connecting.
    context_->setUsername(builder.getUsername().value_or(DEFAULT_USERNAME));
    for (const auto& policy : builder.getPolicies()) context_->setPolicyOfDynamicType(policy);
}

SshClient::~SshClient() {
    // Null when doConnect() threw, in which case it has done its own clean-up.
    if (!connection_) return;
    try {
        if (isConnectionOpen()) close();
    } catch (...) {
        // Swallowed because an exception leaving a destructor would terminate the program.
        Log::debug("Closing the connection of a dropped client failed", std::current_exception());
    }
}

void SshClient::connectAndAuthenticate(const SshClientBuilder& builder) {
    connection_ = doConnect();
    {
        std::scoped_lock lock(mutex_);
        const auto transport = context_->getTransport();
        // A context without a transport gives an empty list.
        serverHostKeyAlgorithms_ = splitAtCommas(transport ? transport->keyExchange().getFirstRemotePublicKeys() : std::string());
    }
    // With no authenticators the client is returned connected but not authenticated, and
    // bindLocal() or bindRemote() then fail until the connection has its protocol.
    if (builder.getAuthenticators().empty()) return;

    try {
        // One whose method the server does not list yet waits until the others
        // have had their turn, as a partial success may list it then: under
        // "publickey,password" a password handed over first would be refused
        // and never tried again. The waiting ones run in any case, in order.
        std::vector<std::shared_ptr<ClientAuthenticator>> waiting;
        // The server's list is read again before each turn, so a partial success by one
        // authenticator can make a later one eligible at once.
        for (const auto& authenticator : builder.getAuthenticators()) {
            if (isAuthenticated()) break;
            // The result is ignored on purpose: a partial success also completes an authenticator
            // successfully, and only isAuthenticated() tells whether the server wants more.
            if (listedByServer(*authenticator)) (void)authenticate(authenticator, timeoutMs_);
            else waiting.push_back(authenticator);
        }
        for (const auto& authenticator : waiting) {
            if (isAuthenticated()) break;
            (void)authenticate(authenticator, timeoutMs_);
        }
    } catch (...) {
        // Reached for errors and for a cancelled authenticator, which authenticate() turns into an
        // exception; the connection must not outlive the failed build.
        close();
        throw;
    }
    if (!isAuthenticated()) {
        close();
        throw IOException("Authentication failed");
    }
}

std::shared_ptr<orvanta::ssh::Connection> SshClient::doConnect() {
    // One deadline covers the engine's connect and the waits below, so time spent in one is not
    // granted again to the next. A negative time-out counts as 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs_, 0));
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future;
    try {
        future = context_->getEngine()->connect(host_, port_, context_, millisecondsLeft(deadline));
    } catch (const common::net::UnknownHostException&) {
        // Rethrown with the host as the caller configured it, keeping the resolver's own exception
        // nested.
        std::throw_with_nested(common::net::UnknownHostException(host_));
    }
    const auto transport = context_->getTransport();

    // The connect future, or the transport's end before it (a closed socket, a
    // DISCONNECT, a failed negotiation or host key): whichever comes first.
    // The call's cancellation wakes the wait too; a cancelled connect leaves nothing behind.
    const auto any = std::make_shared<AnyOf>();
    any->watch(*future, any);
    if (transport) any->watch(*transport->getDisconnectFuture(), any);
    try {
        {
            // Registered only for this block, so a cancellation wakes the wait but finds no
            // callback once the wait is over.
            const common::util::Cancellation::Callback wake([any] { any->signal(); });
            any->waitUntil(deadline);
        }
        // The wait ends silently when cancelled, so cancellation has to be checked before the
        // futures are judged.
        common::util::Cancellation::throwIfCancelled();
        // The close handling completes the connect future just after the disconnect future.
        if (!future->isDone() && transport && transport->getDisconnectFuture()->isDone())
            future->waitFor(std::chrono::milliseconds(std::min<int64_t>(millisecondsLeft(deadline), 1000)));
    } catch (const common::util::CancelledException&) {
        if (transport) transport->kill();
        throw;
    }

    if (future->isDone() && future->isSuccess()) {
        auto connection = std::dynamic_pointer_cast<orvanta::ssh::Connection>(future->getConnection());
        // Falls back to the transport's connection when the future holds none or one of another
        // type.
        if (!connection && transport) connection = transport->getConnectionInstance();
        if (!connection) {
            if (transport) transport->kill();
            throw IOException(failedToConnect(host_, port_));
        }
        connection->addEventListener(std::make_shared<ConnectionListener>(weak_from_this()));
        return connection;
    }

    // Nothing of a failed connect may stay behind: no wait for a silent server.
    // The outcome is read first, since the kill fails the future with its own error.
    const bool timedOut = !future->isDone();
    if (transport) transport->kill();
    // A time-out has no error of its own and goes straight to the general message at the end.
    if (const auto error = timedOut ? nullptr : future->getLastError()) {
        // Thrown as a copy made here: the future's own error object is
        // released with the transport, on the transport's threads.
        try {
            // Rethrowing is the way to find the type behind an exception_ptr; the handlers below
            // then build the copy from what they caught.
            std::rethrow_exception(error);
        } catch (const IOException& e) {
            throw IOException(std::string(e.what()));
        } catch (const common::ssh::SshException& e) {
            // The reason and cause are carried over so that callers can still tell failures apart
            // by more than the text.
            throw common::ssh::SshException(std::string(e.what()), e.getReason(), common::util::causeOf(e));
        } catch (...) {
        }
    }
    // Serves time-outs, failures without a recorded error, and errors of types not handled above.
    throw IOException(failedToConnect(host_, port_));
}

// Decides only whether an authenticator runs now or after the others; a false result does not drop
// it.
bool SshClient::listedByServer(const ClientAuthenticator& authenticator) const {
    const auto authentication = context_->getAuthenticationClient();
    const auto methods = authentication ? authentication->getServerMethods() : std::nullopt;
    // Until the server has named its methods nothing can be ruled out, so every authenticator
    // counts as listed.
    if (!methods) return true;
    if (methods->count(authenticator.getName()) > 0) return true;
    // A password may be sent through keyboard-interactive instead.
    return dynamic_cast<const PasswordAuthenticator*>(&authenticator) != nullptr &&
           methods->count("keyboard-interactive") > 0;
}

// Runs one authenticator and blocks until it completes or the time-out passes. True means that
// this method was accepted, which can still be a partial success; a time-out returns false like a
// refusal.
bool SshClient::authenticate(const std::shared_ptr<ClientAuthenticator>& authenticator, int64_t timeoutMs) {
    Log::debug("Authenticating with {}", authenticator->getName());
    const auto authentication = context_->getAuthenticationClient();
    if (!authentication) throw IOException("SSH client has been disconnected!");
    authentication->addAuthentication(authenticator, true);
    authenticator->waitFor(std::chrono::milliseconds(timeoutMs));
    // Cancelling completes the authenticator as a plain failure, so the flag is needed to tell the
    // two apart. An authenticator not built on this base cannot report a cancellation here.
    const auto* simple = dynamic_cast<const SimpleClientAuthenticator*>(authenticator.get());
    const bool cancelled = simple && simple->isCancelled();
    const bool succeeded = authenticator->isDone() && authenticator->isSuccess();
    Log::debug("Authentication {}", cancelled ? "was cancelled" : succeeded ? "succeeded" : "failed");
    // Thrown rather than returned so that connectAndAuthenticate() stops instead of moving on to
    // the next authenticator.
    if (cancelled) throw common::ssh::SshException("Authentication cancelled.", common::ssh::SshException::CANCELLED);
    return succeeded;
}

std::shared_ptr<SessionChannelNG> SshClient::openSessionChannel(int64_t timeoutMs) {
    return openSessionChannel(connection_, timeoutMs);
}

std::shared_ptr<SessionChannelNG> SshClient::openSessionChannel(const std::shared_ptr<orvanta::ssh::Connection>& connection,
                                                                int64_t timeoutMs) {
    // The channel's constructor throws for a null connection or one without a context, so the line
    // below is not reached with null.
    auto channel = std::make_shared<SessionChannelNG>(connection);
    connection->openChannel(channel);
    // Closed on every way out but success (a time-out, a cancellation, an
    // error): closed before any confirmation, the channel keeps its id until
    // the server's CLOSE, and a late confirmation is answered with CLOSE.
    orvanta::ssh::ChannelCloseGuard<SessionChannelNG> opening(channel);
    const auto& future = channel->getOpenFuture();
    future->waitFor(std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)));
    // keep() hands the channel out and releases it from the guard; leaving any other way lets the
    // guard close it.
    if (future->isDone() && future->isSuccess()) return opening.keep();
    // Large enough: the fixed text takes 50 characters and a 64-bit number at most 20, plus the
    // terminator.
    char text[96];
    std::snprintf(text, sizeof text, "Session was not opened after %lld ms timeout threshold",
                  static_cast<long long>(timeoutMs));
    throw common::ssh::SshException(text, common::ssh::SshException::TIMEOUT);
}

namespace {

// The connection protocol exists only once the user is authenticated.
std::shared_ptr<ConnectionProtocolClient> connectionProtocolOf(const std::shared_ptr<orvanta::ssh::Connection>& connection) {
    // A null connection, a protocol not yet there and one of another type all end as null and give
    // the same error.
    auto protocol = connection ? std::dynamic_pointer_cast<ConnectionProtocolClient>(connection->getConnectionProtocol())
                               : nullptr;
    if (!protocol) throw common::ssh::SshException("Not connected.", common::ssh::SshException::BAD_API_USAGE);
    return protocol;
}

} // namespace

std::shared_ptr<common::forwarding::ForwardingHandle> SshClient::bindLocal(
    const std::shared_ptr<const common::forwarding::ForwardingRequest>& request) {
    return connectionProtocolOf(connection_)->bindLocal(request);
}

std::shared_ptr<common::forwarding::ForwardingHandle> SshClient::bindRemote(
    const std::shared_ptr<const common::forwarding::ForwardingRequest>& request) {
    return connectionProtocolOf(connection_)->bindRemote(request);
}

// The authenticated future stays successful after the connection ends, so the disconnect future
// has to be checked as well.
bool SshClient::isAuthenticated() const {
    if (!connection_) return false;
    const auto disconnected = connection_->getDisconnectFuture();
    const auto authenticated = connection_->getAuthenticatedFuture();
    return !(disconnected && disconnected->isDone()) && authenticated && authenticated->isDone() &&
           authenticated->isSuccess();
}

bool SshClient::isConnectionOpen() const {
    if (!connection_) return false;
    const auto disconnected = connection_->getDisconnectFuture();
    // A connection without a disconnect future counts as open.
    return !(disconnected && disconnected->isDone());
}

void SshClient::close() {
    if (connection_) connection_->disconnect();
}

// Does nothing once the connection has ended, so the listener and the owner may both call it.
void SshClient::disconnect() {
    if (!isConnectionOpen()) return;
    close();
}

std::vector<std::string> SshClient::getServerHostKeyAlgorithms() const {
    // Returns a copy made under the lock, which the caller can use freely afterwards.
    std::scoped_lock lock(mutex_);
    return serverHostKeyAlgorithms_;
}

std::string SshClient::getRemoteIdentification() const {
    return connection_ ? connection_->getRemoteIdentification() : std::string();
}

} // namespace client
