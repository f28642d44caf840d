#include "common/ssh/components/jce/JCEProvider.hpp"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace common::ssh::components::jce {

using common::logger::Log;

namespace {

constexpr const char* FROZEN_TEXT = "Leaving provider configuration as running a native build.";

using common::util::takeOpenSslError;

// The text of a failure for which the library queued nothing.
constexpr common::util::OpenSslErrorText PROVIDER_ERROR{.whenEmpty = "unknown error"};

// The provider table is read whenever a library object is made (per packet for
// AES-GCM), so readers take no lock: a change publishes a new immutable map and
// keeps the old ones, which a reader may still be looking at, for the process.
using ProviderTable = std::map<std::string, std::string>;

struct ProviderTables {
    std::mutex writeLock;
    std::atomic<const ProviderTable*> current{new ProviderTable()};
    std::vector<const ProviderTable*> retired;
};

ProviderTables& providerTables() {
    static auto* tables = new ProviderTables(); // never freed: readers may run during exit
    return *tables;
}

// Written only while the registry is built (under its creation lock); the lock
// here keeps a reader on another thread from seeing a half-written string.
struct AlgorithmNames {
    std::mutex lock;
    std::string ecdsa = "EC";
    std::string rsaOaepSha256 = "RSA/None/OAEPWithSHA256AndMGF1Padding";
    std::string rsaOaepSha1 = "RSA/None/OAEPWithSHA1AndMGF1Padding";
    std::optional<std::string> bcProvider;
    JCEProvider::BcState bcEnabled = JCEProvider::BcState::NOT_SET;
};

AlgorithmNames& algorithmNames() {
    static auto* names = new AlgorithmNames();
    return *names;
}

// Whether OpenSSL can make a key-pair generator under the name.
bool knowsKeyPairGenerator(const std::string& name) {
    const common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, name.c_str(), nullptr));
    const bool known = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1;
    ERR_clear_error();
    return known;
}

// Whether OpenSSL can serve an RSA/<mode>/OAEPWith<digest>AndMGF1Padding
// transformation: RSA encryption and the digest named in it.
bool knowsOaepTransformation(const std::string& transformation) {
    static constexpr std::string_view PREFIX = "RSA/None/OAEPWith";
    static constexpr std::string_view SUFFIX = "AndMGF1Padding";
    if (transformation.size() <= PREFIX.size() + SUFFIX.size()
        || transformation.compare(0, PREFIX.size(), PREFIX) != 0
        || transformation.compare(transformation.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
        return false;
    const std::string digest =
        transformation.substr(PREFIX.size(), transformation.size() - PREFIX.size() - SUFFIX.size());
    const common::util::EvpMdPtr md(EVP_MD_fetch(nullptr, digest.c_str(), nullptr));
    const common::util::EvpPkeyCtxPtr rsa(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const bool known = md && rsa;
    ERR_clear_error();
    return known;
}

template <class Probe>
void settle(std::string& value, std::initializer_list<const char*> candidates, Probe probe,
            const char* failure) {
    for (const char* candidate : candidates) {
        if (probe(candidate)) {
            value = candidate;
            return;
        }
    }
    Log::error(failure);
}

// The providers loaded here, handed back just before OpenSSL's own clean-up
// (registered earlier, so run later) frees its provider store.
std::vector<OSSL_PROVIDER*>& loadedProviders() {
    static auto* loaded = new std::vector<OSSL_PROVIDER*>();
    return *loaded;
}

void unloadProviders() {
    auto& loaded = loadedProviders();
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) OSSL_PROVIDER_unload(*it);
    loaded.clear();
}

bool ensureProvider(const char* name) {
    if (OSSL_PROVIDER_available(nullptr, name)) return true;
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name);
    if (!provider) return false;
    loadedProviders().push_back(provider);
    return true;
}

} // namespace

void JCEProvider::loadProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading one provider by hand stops "default" from loading by itself,
        // so both are loaded, default first. Someone else may have loaded them
        // already: then nothing is done.
        if (!ensureProvider("default"))
            throw common::util::IllegalStateException("OpenSSL default provider cannot be loaded: "
                                                       + takeOpenSslError(PROVIDER_ERROR));
        if (!ensureProvider("legacy")) {
            const std::string reason = takeOpenSslError(PROVIDER_ERROR);
            Log::warn("OpenSSL legacy provider cannot be loaded: {}", reason);
        }
        if (!loadedProviders().empty()) std::atexit(unloadProviders);
        ERR_clear_error();
    });
}

std::optional<std::string> JCEProvider::getProviderForAlgorithm(const std::string& name) {
    // Every library object is asked for through here, so this is where the
    // providers are sure to be loaded (a once-flag check after the first time).
    // Should "default" be missing, the fetch that follows reports it.
    try {
        loadProviders();
    } catch (const common::util::IllegalStateException&) {
    }
    const ProviderTable* table = providerTables().current.load(std::memory_order_acquire);
    if (table->empty()) return std::nullopt;
    const auto found = table->find(name);
    if (found == table->end()) return std::nullopt;
    return found->second;
}

std::string JCEProvider::getFetchProperties(const std::string& name) {
    const auto provider = getProviderForAlgorithm(name);
    return provider ? "provider=" + *provider : std::string();
}

void JCEProvider::initializeProviderForAlgorithm(const std::string& name, const std::string& provider) {
    if (isFrozen()) {
        Log::warn(FROZEN_TEXT);
        return;
    }
    auto& tables = providerTables();
    std::scoped_lock lock(tables.writeLock);
    const ProviderTable* old = tables.current.load(std::memory_order_relaxed);
    auto* next = new ProviderTable(*old);
    (*next)[name] = provider;
    tables.current.store(next, std::memory_order_release);
    tables.retired.push_back(old);
}

JCEProvider::KeyFactoryPtr JCEProvider::getKeyFactory(const std::string& algorithm) {
    const auto provider = getProviderForAlgorithm(algorithm);
    if (provider) Log::trace("Getting key factory algorithm {} from provider {}", algorithm, *provider);
    else Log::trace("Getting key factory algorithm {} from default provider", algorithm);
    const std::string properties = provider ? "provider=" + *provider : std::string();
    KeyFactoryPtr keyFactory(
        EVP_KEYMGMT_fetch(nullptr, algorithm.c_str(), properties.empty() ? nullptr : properties.c_str()));
    if (!keyFactory)
        throw SshException(takeOpenSslError(algorithm + " KeyFactory not available", PROVIDER_ERROR),
                           SshException::JCE_ERROR);
    return keyFactory;
}

JCEProvider::SignaturePtr JCEProvider::getSignature(const std::string& algorithm) {
    const auto provider = getProviderForAlgorithm(algorithm);
    if (provider) Log::trace("Getting signature algorithm {} from provider {}", algorithm, *provider);
    else Log::trace("Getting signature algorithm {} from default provider", algorithm);
    const std::string properties = provider ? "provider=" + *provider : std::string();
    SignaturePtr signature(
        EVP_SIGNATURE_fetch(nullptr, algorithm.c_str(), properties.empty() ? nullptr : properties.c_str()));
    if (!signature)
        throw SshException(takeOpenSslError(algorithm + " Signature not available", PROVIDER_ERROR),
                           SshException::JCE_ERROR);
    return signature;
}

void JCEProvider::SecureRandom::nextBytes(std::span<uint8_t> bytes) const {
    // RAND_bytes takes an int count: draw large requests in pieces.
    constexpr std::size_t PIECE = 1 << 20;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(PIECE, bytes.size() - done);
        if (RAND_bytes(bytes.data() + done, static_cast<int>(n)) != 1)
            throw SshException(takeOpenSslError("RAND_bytes", PROVIDER_ERROR), SshException::JCE_ERROR);
        done += n;
    }
}

int32_t JCEProvider::SecureRandom::nextInt() const {
    uint8_t bytes[4];
    nextBytes(bytes);
    return static_cast<int32_t>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16)
                                | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]});
}

const JCEProvider::SecureRandom& JCEProvider::getSecureRandom() {
    // Stateless over OpenSSL's own generator, which seeds itself on first use
    // and is safe for concurrent draws.
    static const SecureRandom source = [] {
        loadProviders();
        if (RAND_status() != 1)
            throw common::util::IllegalStateException(takeOpenSslError("No secure random source", PROVIDER_ERROR));
        return SecureRandom();
    }();
    return source;
}

bool JCEProvider::hasBCProvider() {
    auto& names = algorithmNames();
    std::scoped_lock lock(names.lock);
    return names.bcProvider.has_value();
}

JCEProvider::BcState JCEProvider::getBcEnabled() {
    auto& names = algorithmNames();
    std::scoped_lock lock(names.lock);
    return names.bcEnabled;
}

JCEProvider::BC_FLAVOR JCEProvider::configureBC() {
    // Bouncy Castle is a Java provider: no edition of it exists for OpenSSL.
    throw common::util::IllegalStateException("Bouncycastle, BCFIPS or SpongyCastle is not installed");
}

void JCEProvider::enableBouncyCastle() {
    if (isFrozen()) {
        Log::warn(FROZEN_TEXT);
        return;
    }
    configureBC();
    throw common::util::IllegalStateException("Bouncycastle JCE provider cannot be found on the classpath");
}

void JCEProvider::disableBouncyCastle() {
    auto& names = algorithmNames();
    std::scoped_lock lock(names.lock);
    settle(names.ecdsa, {"ECDSA", "EC"}, knowsKeyPairGenerator,
           "Unable to determine correct Elliptic Curve algorithm name ");
    settle(names.rsaOaepSha256,
           {"RSA/None/OAEPWithSHA-256AndMGF1Padding", "RSA/None/OAEPWithSHA256AndMGF1Padding"},
           knowsOaepTransformation,
           "Unable to determine correct JCE algorithm name for RSA/None/OAEPWithSHA256AndMGF1Padding");
    settle(names.rsaOaepSha1, {"RSA/None/OAEPWithSHA-1AndMGF1Padding", "RSA/None/OAEPWithSHA1AndMGF1Padding"},
           knowsOaepTransformation,
           "Unable to determine correct JCE algorithm name for RSA/None/OAEPWithSHA1AndMGF1Padding");
    // A provider is never installed here (configureBC cannot make one), so
    // there is nothing to remove from the library or the table.
    names.bcEnabled = BcState::OFF;
}

std::string JCEProvider::getEcdsaAlgorithmName() {
    auto& names = algorithmNames();
    std::scoped_lock lock(names.lock);
    return names.ecdsa;
}

std::string JCEProvider::getRsaOaepSha256AlgorithmName() {
    auto& names = algorithmNames();
    std::scoped_lock lock(names.lock);
    return names.rsaOaepSha256;
}

std::string JCEProvider::getRsaOaepSha1AlgorithmName() {
    auto& names = algorithmNames();
    std::scoped_lock lock(names.lock);
    return names.rsaOaepSha1;
}

std::string JCEProvider::getProviderName(const OSSL_PROVIDER* provider) {
    return provider ? OSSL_PROVIDER_get0_name(provider) : "null";
}

} // namespace common::ssh::components::jce
