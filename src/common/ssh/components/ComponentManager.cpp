/*
 * Creates the process-wide algorithm registry on first use and fills its tables. A maker has to be
 * installed before the first getInstance call; that call runs it, lets init build the tables, and
 * publishes the result only once it is complete. Later calls read one atomic pointer and take no
 * lock. If creation fails nothing is published, so the next call tries again.
 */
#include "common/ssh/components/ComponentManager.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"

namespace common::ssh::components {

using common::logger::Log;

namespace {

// The published registry is read without a lock by every caller; the creation
// lock is taken only until the first registry is complete. The lock is
// reentrant and the registry being filled is visible to the filling thread
// alone, so a factory that asks for the registry while it is built gets it.
struct Instance {
    // Null until a registry is complete. The release store and the acquire loads pair up, so a
    // reader that sees the pointer also sees the filled tables.
    std::atomic<ComponentManager*> published{nullptr};
    std::recursive_mutex creationLock;
    // Borrowed from the unique_ptr in getInstance, so it must be cleared before that pointer is
    // destroyed or gives up the registry.
    ComponentManager* filling = nullptr;          // under creationLock
    ComponentManager::Maker maker = nullptr;      // under creationLock
    // Replaced registries are kept, because references handed out earlier may still be in use.
    std::vector<ComponentManager*> retired;       // under creationLock; tests only
};

Instance& instance() {
    static auto* state = new Instance(); // never freed: readers may run during exit
    return *state;
}

} // namespace

ComponentManager::ComponentManager() : disabled_{"ssh-dss"} {}

ComponentManager::~ComponentManager() = default;

ComponentManager& ComponentManager::getInstance() {
    auto& state = instance();
    if (ComponentManager* ready = state.published.load(std::memory_order_acquire)) [[likely]]
        return *ready;
    std::scoped_lock lock(state.creationLock);
    // Another thread may have finished the registry while this one waited for the lock.
    if (ComponentManager* ready = state.published.load(std::memory_order_acquire)) return *ready;
    // Only the filling thread can get here, as it holds the lock until it is done. It receives a
    // registry whose later tables may not exist yet.
    if (state.filling) return *state.filling; // asked again while being filled
    std::unique_ptr<ComponentManager> manager;
    try {
        // Thrown inside the try, so callers get the runtime_error below with this explanation
        // nested in it.
        if (!state.maker)
            throw SshException("No algorithm registry is installed: call common::publickey::installComponents()",
                               SshException::INTERNAL_ERROR);
        manager = state.maker();
        if (!manager)
            throw SshException("The installed maker made no algorithm registry", SshException::INTERNAL_ERROR);
        state.filling = manager.get();
        manager->init();
    } catch (...) {
        // Leaving the function destroys the half-built registry, and a pointer left here would
        // dangle on the next call.
        state.filling = nullptr;
        std::throw_with_nested(std::runtime_error("Unable to locate a cryptographic provider"));
    }
    state.filling = nullptr;
    ComponentManager* ready = manager.release(); // lives for the process
    state.published.store(ready, std::memory_order_release);
    return *ready;
}

void ComponentManager::install(Maker maker) {
    auto& state = instance();
    std::scoped_lock lock(state.creationLock);
    // Affects only a registry created later; one already published stays in place.
    state.maker = maker;
}

void ComponentManager::resetInstanceForTests() {
    auto& state = instance();
    std::scoped_lock lock(state.creationLock);
    // With the pointer null again, the next getInstance runs the maker anew.
    if (ComponentManager* old = state.published.exchange(nullptr, std::memory_order_acq_rel))
        state.retired.push_back(old);
}

// Runs once per registry, under the creation lock. Each table gets this registry as its manager,
// which it asks about disabled names. The two directions have separate cipher and MAC tables, so
// each can be narrowed or ordered by itself. An exception from any step ends the creation attempt
// in getInstance.
void ComponentManager::init() {
    Log::info("Initializing SSH2 server->client ciphers");
    ciphersSC_ = std::make_unique<ComponentFactory<SshCipher>>(this);
    ciphersSC_->addUnlisted("none"); // identity before NEWKEYS, never offered
    initializeSsh2CipherFactory(*ciphersSC_);

    Log::info("Initializing SSH2 client->server ciphers");
    ciphersCS_ = std::make_unique<ComponentFactory<SshCipher>>(this);
    ciphersCS_->addUnlisted("none");
    initializeSsh2CipherFactory(*ciphersCS_);

    Log::info("Initializing SSH2 server->client HMACs");
    macsSC_ = std::make_unique<ComponentFactory<SshHmac>>(this);
    macsSC_->addUnlisted("none");
    initializeHmacFactory(*macsSC_);

    Log::info("Initializing SSH2 client->server HMACs");
    macsCS_ = std::make_unique<ComponentFactory<SshHmac>>(this);
    macsCS_->addUnlisted("none");
    initializeHmacFactory(*macsCS_);

    Log::info("Initializing public keys");
    publicKeys_ = std::make_unique<ComponentFactory<SshPublicKey>>(this);
    initializePublicKeyFactory(*publicKeys_);

    Log::info("Initializing digests");
    digests_ = std::make_unique<ComponentFactory<Digest>>(this);
    initializeDigestFactory(*digests_);

    // The number drawn is discarded; the call makes the generator work now, so an exception from
    // it surfaces here and not in a later key exchange.
    Log::info("Initializing Secure Random Number Generator");
    (void)getRND().nextInt();
}

void ComponentManager::throwTableMissing() {
    throw common::util::IllegalStateException("The algorithm registry is not filled yet");
}

bool ComponentManager::isSwitchedOff(const std::string& name) const {
    // The key is the prefix plus the SSH name, as in "disable.aes128-ctr". What the setting
    // contains is not examined here.
    if (!common::util::ProcessSettings::get("disable." + name)) return false;
    Log::debug("   {} WILL NOT be supported because it has been explicitly disabled by a system property", name);
    return true;
}

void ComponentManager::logOffByDefault(const std::string& name) const {
    // Only writes the log line; leaving the algorithm out is up to the caller.
    Log::debug("   {} WILL NOT be supported because it has been disabled by default by the vendor. "
               "It may be re-enabled programatically.",
               name);
}

} // namespace common::ssh::components
