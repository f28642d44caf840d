#include "mcp/TorvaneService.hpp"

#include "common/util/Errors.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

namespace mcp {

TorvaneService::TorvaneService(TorvaneDeviceStore store) : store_(std::move(store)) {}

void TorvaneService::ensureBouncyCastleProvider() {
    static std::mutex mutex;
    std::scoped_lock lock(mutex);
    // Loading one provider by hand stops the default one from loading by itself,
    // so both are loaded, default first. They stay loaded until the process ends.
    for (const char* name : {"default", "legacy"}) {
        if (OSSL_PROVIDER_available(nullptr, name)) continue;
        if (!OSSL_PROVIDER_load(nullptr, name)) {
            ERR_clear_error();
            throw common::util::IllegalStateException("Failed to load Bouncy Castle provider");
        }
    }
}

} // namespace mcp
