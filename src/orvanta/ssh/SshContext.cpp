/*
 * Builds the algorithm tables of an SSH context, hands its settings out under a lock and runs the
 * worker pool that all contexts share. Construction leaves the tables empty pointers;
 * initializeTables must follow before a table accessor or a compression preference setter is used,
 * as these throw until then. Two kinds of lock are in play: each context's own mutex for its
 * names, listener and engine, and one process-wide mutex for the pool. Pools are swapped under the
 * pool's mutex but stopped after it is released.
 */
#include "orvanta/ssh/SshContext.hpp"

#include "common/events/EventListener.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/ssh/ExecutorService.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/compression/NoneCompression.hpp"
#include "common/ssh/compression/SshCompression.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "common/zlib/OpenSSHZLibCompression.hpp"
#include "common/zlib/ZLibCompression.hpp"
#include "orvanta/nio/DefaultSocketConnectionFactory.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"

#include <algorithm>
#include <utility>

namespace orvanta::ssh {
namespace {

using common::ssh::ExecutorService;
using common::ssh::compression::SshCompressionFactory;

// The mutex guards the pointer, not the work of the executor. A null executor means that the next
// getExecutorService has to make one.
struct Pool {
    std::mutex mutex;
    std::shared_ptr<ExecutorService> executor;
};

// Never destroyed: workers and shutdown hooks may reach it while statics go.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

// Stops that pool, and forgets it when it is still the process's pool. The
// pool is the process's while the hook is one engine's: work that other
// engines' connections queued before the stop still runs, and their next
// work goes to the next pool.
void stop(const std::weak_ptr<ExecutorService>& which) {
    // The hook holds the pool weakly, so a pool that was replaced and released by its users is
    // already gone here and there is nothing to stop.
    std::shared_ptr<ExecutorService> executor = which.lock();
    if (!executor) return;
    {
        auto& p = pool();
        std::scoped_lock lock(p.mutex);
        // A hook can outlive its pool's turn: if pool A was replaced by pool B, A's hook stops A
        // and must leave B in place.
        if (p.executor == executor) p.executor.reset();
    }
    executor->shutdown();
}

// The compression providers built into the program, in their order.
std::vector<std::shared_ptr<const SshCompressionFactory>> compressionProviders() {
    return {std::make_shared<common::zlib::ZLibCompression::ZLibCompressionFactory>(),
            std::make_shared<common::zlib::OpenSSHZLibCompression::OpenSSHZLibCompressionFactory>(),
            std::make_shared<common::ssh::compression::NoneCompression::NoneCompressionFactory>()};
}

// Installs the components before handing out the registry, so that the default constructor's
// delegation already passes on a filled one.
common::ssh::components::ComponentManager& installedRegistry() {
    common::publickey::installComponents();
    return common::ssh::components::ComponentManager::getInstance();
}

// Throws before the calling setter has changed anything, which is why the setters call it first.
void requireCompression(const SshContext::CompressionTable& table, const std::string& name) {
    if (!table.contains(name)) throw common::util::IOException(name + " is not supported");
}

} // namespace

SshContext::SshContext() : SshContext(installedRegistry(), common::ssh::SecurityLevel::WEAK) {}

// The tables can't be made here: configureKeyExchanges is pure virtual, and a derived override is
// not reachable while this base constructor runs. The manager is kept by reference and must
// outlive the context.
SshContext::SshContext(common::ssh::components::ComponentManager& manager, common::ssh::SecurityLevel level)
    : componentManager_(manager), securityLevel_(level) {
    // The registry the tables are copied from is the process's, whatever was given.
    common::publickey::installComponents();
    setProxyType(orvanta::nio::ProxyType::NONE);
    setSocketConnectionFactory(std::make_shared<orvanta::nio::DefaultSocketConnectionFactory>());
    setSocketOptionKeepAlive(false);
    setSocketOptionTcpNoDelay(false);
}

SshContext::~SshContext() = default;

void SshContext::initializeTables() {
    // The key-exchange table stands for the whole set. It is assigned first, so a second call is
    // refused even when the first one threw partway.
    if (keyExchanges_) throw common::util::IllegalStateException("The context's tables are already made");
    using common::ssh::components::ComponentManager;
    keyExchanges_ = std::make_unique<Table<SshKeyExchange>>(&componentManager_);
    configureKeyExchanges();
    // The level is applied after the table is filled, so that it covers the methods the derived
    // class just added.
    keyExchanges_->configureSecurityLevel(securityLevel_);

    auto& registry = ComponentManager::getInstance();
    // Each direction gets its own clone, so restricting it to this context's level leaves the
    // registry's table, and other contexts, as they were.
    ciphersCS_ = registry.supportedSsh2CiphersCS().clone();
    ciphersCS_->configureSecurityLevel(securityLevel_);
    ciphersSC_ = registry.supportedSsh2CiphersSC().clone();
    ciphersSC_->configureSecurityLevel(securityLevel_);
    macsCS_ = registry.supportedHMacsCS().clone();
    macsCS_->configureSecurityLevel(securityLevel_);
    macsSC_ = registry.supportedHMacsSC().clone();
    macsSC_->configureSecurityLevel(securityLevel_);
    publicKeys_ = registry.supportedPublicKeys().clone();
    publicKeys_->configureSecurityLevel(securityLevel_);

    // Both tables are filled as locals and moved into the members only once every provider was
    // added. On a failure the members stay null and their accessors throw, rather than show half a
    // list.
    auto compressionsCS = std::make_unique<CompressionTable>(&componentManager_);
    auto compressionsSC = std::make_unique<CompressionTable>(&componentManager_);
    auto none = std::make_shared<const common::ssh::compression::NoneCompression::NoneCompressionFactory>();
    compressionsCS->add(none);
    compressionsSC->add(none);
    try {
        for (const auto& factory : compressionProviders()) {
            compressionsCS->add(factory);
            compressionsSC->add(factory);
        }
    } catch (...) {
        // An exception without a message is reported by its type name, so the IOException always
        // carries some text.
        const auto message = common::util::messageOf(std::current_exception());
        throw common::util::IOException(message ? *message : common::util::typeNameOf(std::current_exception()));
    }
    compressionsCS_ = std::move(compressionsCS);
    compressionsSC_ = std::move(compressionsSC);

    // Reverses the constructor's false values; reached only when all tables were made.
    setSocketOptionKeepAlive(true);
    setSocketOptionTcpNoDelay(true);
}

void SshContext::throwTablesMissing() {
    throw common::util::IllegalStateException("The context's tables have not been made");
}

std::string SshContext::getPreferredCipherCS() const {
    std::scoped_lock lock(mutex_);
    return preferredCipherCS_;
}
void SshContext::setPreferredCipherCS(std::string name) {
    std::scoped_lock lock(mutex_);
    preferredCipherCS_ = std::move(name);
}
std::string SshContext::getPreferredCipherSC() const {
    std::scoped_lock lock(mutex_);
    return preferredCipherSC_;
}
void SshContext::setPreferredCipherSC(std::string name) {
    std::scoped_lock lock(mutex_);
    preferredCipherSC_ = std::move(name);
}
std::string SshContext::getPreferredMacCS() const {
    std::scoped_lock lock(mutex_);
    return preferredMacCS_;
}
void SshContext::setPreferredMacCS(std::string name) {
    std::scoped_lock lock(mutex_);
    preferredMacCS_ = std::move(name);
}
std::string SshContext::getPreferredMacSC() const {
    std::scoped_lock lock(mutex_);
    return preferredMacSC_;
}
void SshContext::setPreferredMacSC(std::string name) {
    std::scoped_lock lock(mutex_);
    preferredMacSC_ = std::move(name);
}
std::string SshContext::getPreferredCompressionCS() const {
    std::scoped_lock lock(mutex_);
    return preferredCompressionCS_;
}
void SshContext::setPreferredCompressionCS(std::string name) {
    // Runs before mutex_ is taken, so the context's lock is not held during the table lookup.
    // Before initializeTables the accessor itself throws IllegalStateException.
    requireCompression(supportedCompressionsCS(), name);
    std::scoped_lock lock(mutex_);
    preferredCompressionCS_ = std::move(name);
}
std::string SshContext::getPreferredCompressionSC() const {
    std::scoped_lock lock(mutex_);
    return preferredCompressionSC_;
}
void SshContext::setPreferredCompressionSC(std::string name) {
    requireCompression(supportedCompressionsSC(), name);
    std::scoped_lock lock(mutex_);
    preferredCompressionSC_ = std::move(name);
}
// No lock is needed, since this field is const.
std::string SshContext::getPreferredPublicKey() const { return preferredPublicKey_; }
std::string SshContext::getPreferredKeyExchange() const {
    std::scoped_lock lock(mutex_);
    return preferredKeyExchange_;
}
void SshContext::setPreferredKeyExchange(std::string name) {
    std::scoped_lock lock(mutex_);
    preferredKeyExchange_ = std::move(name);
}

void SshContext::setKeyExchangeTransferLimit(int64_t bytes) {
    // The bound itself is allowed: 1024000 is stored, 1023999 throws.
    if (bytes < MINIMUM_TRANSFER_LIMIT)
        throw common::util::IllegalArgumentException(
            "The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)");
    keyExchangeTransferLimit_.store(bytes);
}

void SshContext::setKeyExchangePacketLimit(int32_t packets) {
    // 100 is accepted and 99 throws. The value is widened to 64 bits when stored.
    if (packets < MINIMUM_PACKET_LIMIT)
        throw common::util::IllegalArgumentException(
            "The minimum number of packets allowed between key exchanges is 100");
    keyExchangePacketLimit_.store(packets);
}

// Works on a copy taken under the lock, so the stored text keeps its original form. "My-App 1.0"
// is returned as "My_App_1.0". The SSH identification line uses "-" and the blank as separators,
// so neither may appear inside this part.
std::string SshContext::getSoftwareVersionComments() const {
    std::string comments;
    {
        std::scoped_lock lock(mutex_);
        comments = softwareVersionComments_;
    }
    if (!sanitiseSoftwareVersionComments_) return comments;
    std::replace(comments.begin(), comments.end(), ' ', '_');
    std::replace(comments.begin(), comments.end(), '-', '_');
    return comments;
}

void SshContext::setSoftwareVersionComments(std::string comments) {
    std::scoped_lock lock(mutex_);
    softwareVersionComments_ = std::move(comments);
}

// With "ssh-ed25519" preferred, the names a, ssh-ed25519, b give "ssh-ed25519,a,b". If the
// preferred name is absent it is not added and the order stays as given; no names give an empty
// string.
std::string SshContext::listPublicKeys(const std::vector<std::string>& names) const {
    // The preferred name first, the others in their order.
    std::string list;
    const auto append = [&list](const std::string& name) {
        if (!list.empty()) list += ',';
        list += name;
    };
    for (const auto& name : names)
        if (name == preferredPublicKey_) append(name);
    for (const auto& name : names)
        if (name != preferredPublicKey_) append(name);
    return list;
}

std::string SshContext::getSupportedPublicKeys() {
    return listPublicKeys(supportedPublicKeys().toArray());
}

// The returned pointer shares ownership, so a listener stays alive for its caller even if another
// thread replaces it meanwhile.
std::shared_ptr<common::events::EventListener> SshContext::getConnectionEventListener() const {
    std::scoped_lock lock(mutex_);
    return connectionListener_;
}

void SshContext::setConnectionEventListener(std::shared_ptr<common::events::EventListener> listener) {
    std::scoped_lock lock(mutex_);
    connectionListener_ = std::move(listener);
}

std::shared_ptr<orvanta::nio::SshEngine> SshContext::getEngine() const {
    std::scoped_lock lock(mutex_);
    return engine_;
}

// Affects only pools made later: a pool that already exists keeps the shutdown hook it was
// registered with.
void SshContext::setEngine(std::shared_ptr<orvanta::nio::SshEngine> engine) {
    std::scoped_lock lock(mutex_);
    engine_ = std::move(engine);
}

std::shared_ptr<ExecutorService> SshContext::getExecutorService() {
    // Read before the pool's mutex is taken, so the context's lock and the pool's are never held
    // together here. Only the context whose call makes the pool decides where the hook goes; later
    // callers get the same pool whatever their engine.
    const auto engine = getEngine();
    auto& p = pool();
    std::scoped_lock lock(p.mutex); // concurrent first calls share one pool and one hook
    if (p.executor) return p.executor;
    auto executor = std::make_shared<ExecutorService>(ExecutorService::DEFAULT_IDLE_TIME);
    // A weak pointer, because a hook that owned the executor would keep a replaced pool alive
    // until shutdown.
    auto shutdown = [weak = std::weak_ptr(executor)] { stop(weak); };
    // The engine runs its shutdown tasks from a copy, unlocked: no lock order with the pool's.
    if (engine) engine->addShutdownHook(std::move(shutdown));
    else common::util::ShutdownHooks::add(std::move(shutdown));
    // Published only after the hook is registered. If registration throws, the pool stays unset
    // and the next call starts afresh.
    p.executor = executor;
    return executor;
}

// A null executor is allowed: the old pool is stopped and the next getExecutorService makes a new
// one.
void SshContext::useExecutorService(std::shared_ptr<ExecutorService> executor) {
    std::shared_ptr<ExecutorService> before;
    {
        auto& p = pool();
        std::scoped_lock lock(p.mutex);
        before = std::exchange(p.executor, std::move(executor));
    }
    // Called outside the lock, so other threads can already fetch the new pool while the old one
    // stops.
    if (before) before->shutdown();
}

void SshContext::shutdownExecutorService() {
    std::shared_ptr<ExecutorService> executor;
    {
        auto& p = pool();
        std::scoped_lock lock(p.mutex);
        // Taking the pointer out under the lock means that of two concurrent calls only one gets
        // the pool to stop; the other finds null and does nothing.
        executor = std::exchange(p.executor, nullptr);
    }
    // Uses shutdownNow, where the registered hook and useExecutorService use shutdown, which lets
    // queued work finish.
    if (executor) executor->shutdownNow();
}

} // namespace orvanta::ssh
