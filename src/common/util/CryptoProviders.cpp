#include "common/util/CryptoProviders.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace common::util {
namespace {

std::mutex& providerMutex() {
    static std::mutex mutex;
    return mutex;
}

// The providers loaded here, handed back at exit just before OpenSSL's own
// clean-up (registered earlier, so run later) frees its provider store; a
// provider still held then would be reported as a leak.
std::vector<OSSL_PROVIDER*>& loadedProviders() {
    static auto* loaded = new std::vector<OSSL_PROVIDER*>();
    return *loaded;
}

void unloadProviders() {
    std::scoped_lock lock(providerMutex());
    auto& loaded = loadedProviders();
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) OSSL_PROVIDER_unload(*it);
    loaded.clear();
}

} // namespace

bool ensureCryptoProviders(std::initializer_list<const char*> names) noexcept {
    std::scoped_lock lock(providerMutex());
    // Loading one provider by hand stops the default one from loading by itself,
    // so callers that need it name it first.
    for (const char* name : names) {
        if (OSSL_PROVIDER_available(nullptr, name)) continue;
        OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name);
        if (!provider) {
            ERR_clear_error();
            return false;
        }
        auto& loaded = loadedProviders();
        if (loaded.empty()) std::atexit(unloadProviders);
        loaded.push_back(provider);
    }
    return true;
}

} // namespace common::util
