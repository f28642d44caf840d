/*
 * Sets up the settings and tables of one client connection, then links its transport to its
 * user-authentication service. The constructor fills the tables first and reads the configuration
 * second, because the preferred algorithms are ordered against those tables. Later createEngine
 * records the transport, and the first keysExchanged builds the authentication service on it and
 * starts it. Both are kept as weak pointers under clientMutex_, so their getters may return null.
 * The key-exchange factories that pass their test are shared by the whole process behind a lock of
 * their own.
 */
#include "client/SshClientContext.hpp"

#include "client/AuthenticationProtocolClient.hpp"
#include "client/DefaultClientChannelFactory.hpp"
#include "client/DefaultRemoteForwardRequestHandler.hpp"
#include "client/LocalClientForwardingFactory.hpp"
#include "client/UnixDomainSocketClientForwardingFactory.hpp"
#include "client/UnixDomainSocketRemoteForwardRequestHandler.hpp"
#include "client/SshKeyExchangeClient.hpp"
#include "client/SshKeyExchangeClientFactory.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/config/AdaptiveConfiguration.hpp"
#include "common/util/Errors.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/ForwardingManager.hpp"
#include "orvanta/ssh/GlobalRequestHandler.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace client {
namespace {

using common::logger::Log;

// The verified table of the process, made by the first context.
// The factories that passed their test, in provider order: every context
// adds them to its own table, which copies the verified table.
struct VerifiedKeyExchanges {
    // Held for the whole first test run, so contexts built at the same time wait for its result
    // instead of testing again.
    std::mutex mutex;
    // Unset until the first run ends. A list with no entries still counts as tested, so a process
    // where no method passes does not repeat the tests for the next context.
    std::optional<std::vector<std::shared_ptr<const SshKeyExchangeClientFactory>>> factories;
};

VerifiedKeyExchanges& verified() {
    static auto* v = new VerifiedKeyExchanges; // workers may reach it while statics go
    return *v;
}

// A name list split at commas, blanks around each name dropped, empty names skipped.
std::vector<std::string> nameList(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further comma, find gives npos, which min turns into the end of the text;
        // start then becomes size + 1 and ends the loop. "a, ,b" is cut into "a", " " and "b" and
        // gives the names "a" and "b"; an empty text gives no names.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string name = text.substr(start, comma - start);
        const auto first = name.find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            const auto last = name.find_last_not_of(" \t\r\n");
            names.push_back(name.substr(first, last - first + 1));
        }
        start = comma + 1;
    }
    return names;
}

std::string messageOf(const std::exception_ptr& error) {
    return common::util::messageOf(error).value_or("unknown error");
}

} // namespace

SshClientContext::SshClientContext()
    : SshClientContext(orvanta::nio::SshEngine::getDefaultInstance(), common::ssh::SecurityLevel::WEAK) {}

SshClientContext::SshClientContext(std::shared_ptr<orvanta::nio::SshEngine> engine, common::ssh::SecurityLevel level)
    : SshContext(common::ssh::components::ComponentManager::getInstance(), level),
      channelFactory_(std::make_shared<DefaultClientChannelFactory>()),
      forwardingManager_(std::make_shared<orvanta::ssh::ForwardingManager>()) {
    // Runs in this constructor's body, not in the base's: a virtual call made while the base is
    // being built would not reach this class's configureKeyExchanges, and clientMutex_, which that
    // method locks, would not exist yet.
    initializeTables();
    // Remote forwards: the TCP handler is asked first, each takes only its protocol.
    forwardingManager_->addRemoteForwardRequestHandler(std::make_shared<DefaultRemoteForwardRequestHandler>());
    forwardingManager_->addRemoteForwardRequestHandler(
        std::make_shared<UnixDomainSocketRemoteForwardRequestHandler>());
    // With a null engine the base class keeps whatever it set up itself.
    if (engine) setEngine(std::move(engine));
    configureContext(*common::config::AdaptiveConfiguration::getConfiguration());
    // Local forwarding providers: each goes to the front, so the Unix-socket one is asked first.
    forwardingManager_->addForwardingFactory(std::make_shared<LocalClientForwardingFactory>());
    forwardingManager_->addForwardingFactory(std::make_shared<UnixDomainSocketClientForwardingFactory>());
}

SshClientContext::~SshClientContext() = default;

orvanta::ssh::ConnectionManager& SshClientContext::getConnectionManager() {
    // Created on first use and never deleted, so code that runs while statics are destroyed can
    // still use it.
    static auto* manager = new orvanta::ssh::ConnectionManager("client");
    return *manager;
}

void SshClientContext::configureContext(common::config::AdaptiveConfiguration& configuration) {
    // The readers differ for an absent key: text gives an empty optional, so the setter is
    // skipped, while integer and flag give back the current value, which is then set again.
    auto text = [&](const char* key) { return configuration.getProperty(key, std::nullopt); };
    auto integer = [&](const char* key, int32_t current) { return configuration.getInt(key, current); };
    auto flag = [&](const char* key, bool current) { return configuration.getBoolean(key, current); };

    if (auto comments = text("SoftwareVersionComments")) setSoftwareVersionComments(*comments);
    setIdleConnectionTimeoutSeconds(integer("IdleConnectionTimeout", getIdleConnectionTimeoutSeconds()));
    setReplyTimeoutSeconds(integer("ReplyTimeout", getReplyTimeoutSeconds()));
    setIdleAuthenticationTimeoutSeconds(integer("IdleAuthenticationTimeout", getIdleAuthenticationTimeoutSeconds()));
    setKeepAliveInterval(integer("KeepAliveInterval", getKeepAliveInterval()));
    setKeepAliveDataMaxLength(integer("KeepAliveDataMaxLength", getKeepAliveDataMaxLength()));
    setSendIgnorePacketOnIdle(flag("SendIgnorePacketOnIdle", isSendIgnorePacketOnIdle()));
    setMaximumPacketLength(integer("MaximumPacketLength", getMaximumPacketLength()));
    setKeyExchangeTransferLimit(configuration.getLong("MaxNumBytesBeforeRekey", getKeyExchangeTransferLimit()));
    setKeyExchangePacketLimit(integer("MaxNumPacketsBeforeRekey", static_cast<int32_t>(getKeyExchangePacketLimit())));
    setMinDHGroupExchangeKeySize(integer("MinDHGroupExchangeKeySize", getMinDHGroupExchangeKeySize()));
    setPreferredDHGroupExchangeKeySize(
        integer("PreferredDHGroupExchangeKeySize", getPreferredDHGroupExchangeKeySize()));
    setMaxDHGroupExchangeKeySize(integer("MaxDHGroupExchangeKeySize", getMaxDHGroupExchangeKeySize()));
    setChannelLimit(integer("ChannelLimit", getChannelLimit()));
    setSHA1SignaturesSupported(flag("SHA1SignaturesSupported", isSHA1SignaturesSupported()));
    setCompressionLevel(integer("CompressionLevel", getCompressionLevel()));

    if (auto ciphers = text("Ciphers")) {
        // One list serves both directions, but each direction is ordered by its own table.
        const auto names = nameList(*ciphers);
        setPreferredCipherCS(supportedCiphersCS().order(names));
        setPreferredCipherSC(supportedCiphersSC().order(names));
    }
    if (auto macs = text("Macs")) {
        const auto names = nameList(*macs);
        setPreferredMacCS(supportedMacsCS().order(names));
        setPreferredMacSC(supportedMacsSC().order(names));
    }
    if (auto kex = text("Kex")) setPreferredKeyExchange(supportedKeyExchanges().order(nameList(*kex)));
    if (auto compressions = text("Compressions")) {
        const auto names = nameList(*compressions);
        // Only the first name counts, for both directions: "zlib, none" sets "zlib". A value
        // without names, such as ",", sets an empty string.
        const std::string first = names.empty() ? std::string() : names.front();
        setPreferredCompressionCS(first);
        setPreferredCompressionSC(first);
    }
    setPreferKeyboardInteractiveOverPassword(
        flag("PreferKeyboardInteractive", isPreferKeyboardInteractiveOverPassword()));
}

void SshClientContext::configureKeyExchanges() {
    std::scoped_lock lock(clientMutex_);
    auto& v = verified();
    // The lock order is clientMutex_, then the process lock. The tests below run under both, so
    // they must not call a method of this context that locks clientMutex_, such as getUsername:
    // std::mutex is not recursive.
    std::scoped_lock processLock(v.mutex);
    if (!v.factories) {
        Log::info("Initializing client key exchanges");
        std::vector<std::shared_ptr<const SshKeyExchangeClientFactory>> passed;
        for (const auto& factory : SshKeyExchangeClientFactory::providers())
            if (testClientKeyExchangeAlgorithm(*factory)) passed.push_back(factory);
        // Stored only after the loop, so an exception on the way leaves the list unset and the
        // next context starts the tests afresh.
        v.factories = std::move(passed);
    }
    auto& table = supportedKeyExchanges();
    for (const auto& factory : *v.factories) table.add(factory);
}

bool SshClientContext::testClientKeyExchangeAlgorithm(const SshKeyExchangeClientFactory& factory) {
    const std::string name = factory.getKeys().front();
    // An exception from the creation, the type check, the digest check or the test itself ends in
    // the catch-all and counts as "not supported", so one failing method does not keep the others
    // out.
    try {
        auto created = factory.create();
        auto* method = dynamic_cast<SshKeyExchangeClient*>(created.get());
        if (!method) throw common::util::IllegalStateException(name + " is not a client key exchange");
        // The exchange hash is made with this digest, so a method whose digest is missing is
        // turned down before its own test runs.
        if (!getComponentManager().supportedDigests().contains(method->getHashAlgorithm()))
            throw common::util::IllegalStateException("Hash algorithm " + method->getHashAlgorithm() +
                                                      " is not supported");
        method->test();
        const std::string provider = method->getProvider();
        Log::info("   " + name + " (client) will be supported using JCE Provider " +
                  (provider.empty() ? std::string("null") : provider));
        return true;
    } catch (...) {
        Log::info("   " + name + " (client) will not be supported: " + messageOf(std::current_exception()));
        return false;
    }
}

std::shared_ptr<orvanta::nio::ProtocolEngine> SshClientContext::createEngine(
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future) {
    // shared_from_this needs a shared_ptr that already owns the context, so this cannot be called
    // from the constructor.
    auto transport = std::make_shared<TransportProtocolClient>(shared_from_this(), std::move(future));
    std::scoped_lock lock(clientMutex_);
    // Stored weakly: the context does not keep the transport alive, the receiver of the returned
    // pointer must. A second call replaces the transport recorded here.
    transport_ = transport;
    return transport;
}

void SshClientContext::keysExchanged(bool firstExchange) {
    if (!firstExchange) return;
    std::shared_ptr<TransportProtocolClient> transport;
    std::shared_ptr<AuthenticationProtocolClient> authentication;
    {
        std::scoped_lock lock(clientMutex_);
        transport = transport_.lock();
        if (!transport) return;
        // The user name is read here, so setUsername has to come before the first exchange ends; a
        // name set later is not passed to this service.
        authentication = std::make_shared<AuthenticationProtocolClient>(transport, shared_from_this(), username_);
        authentication_ = authentication;
    }
    // Both calls are made with clientMutex_ released, so that a call back into a getter that locks
    // it cannot deadlock. The local pointer keeps the service alive meanwhile, as authentication_
    // is only weak.
    authentication->initialize();
    transport->startService(authentication);
}

std::string SshClientContext::getSupportedPublicKeys() {
    const std::string list = listPublicKeys(supportedPublicKeys().toArray());
    // Before createEngine has run, or once the transport is gone, the list is returned in the
    // table's own order. getTransport has released the lock again before the transport reorders
    // the list.
    const auto transport = getTransport();
    return transport ? transport->orderHostKeyAlgorithms(list) : list;
}

std::string SshClientContext::getUsername() const {
    std::scoped_lock lock(clientMutex_);
    return username_;
}

void SshClientContext::setUsername(std::string username) {
    std::scoped_lock lock(clientMutex_);
    username_ = std::move(username);
}

bool SshClientContext::isPreferKeyboardInteractiveOverPassword() const {
    std::scoped_lock lock(clientMutex_);
    return preferKeyboardInteractive_;
}

void SshClientContext::setPreferKeyboardInteractiveOverPassword(bool prefer) {
    std::scoped_lock lock(clientMutex_);
    preferKeyboardInteractive_ = prefer;
}

std::shared_ptr<orvanta::ssh::GlobalRequestHandler> SshClientContext::getGlobalRequestHandler(
    const std::string& name) const {
    // A lock separate from clientMutex_; a name without an entry gives null.
    std::scoped_lock lock(globalRequestHandlersMutex_);
    const auto found = globalRequestHandlers_.find(name);
    return found == globalRequestHandlers_.end() ? nullptr : found->second;
}

std::shared_ptr<TransportProtocolClient> SshClientContext::getTransport() const {
    std::scoped_lock lock(clientMutex_);
    // Gives an owning pointer, so the transport cannot vanish while the caller uses it.
    return transport_.lock();
}

std::shared_ptr<AuthenticationProtocolClient> SshClientContext::getAuthenticationClient() const {
    std::scoped_lock lock(clientMutex_);
    return authentication_.lock();
}

void SshClientContext::resetKeyExchangesForTests() {
    auto& v = verified();
    std::scoped_lock lock(v.mutex);
    // Drops only the process-wide list; the tables of contexts already built are not touched.
    v.factories.reset();
}

} // namespace client
