#include "mcp/TorvaneService.hpp"

#include "common/util/CryptoProviders.hpp"
#include "common/util/Errors.hpp"

namespace mcp {

TorvaneService::TorvaneService(TorvaneDeviceStore store) : store_(std::move(store)) {}

void TorvaneService::ensureBouncyCastleProvider() {
    if (!common::util::ensureCryptoProviders({"default", "legacy"}))
        throw common::util::IllegalStateException("Failed to load Bouncy Castle provider");
}

} // namespace mcp
