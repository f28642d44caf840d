#pragma once
// The device-enrolment service that the enrolment tools and certificate sign-in use.
#include "mcp/TorvaneDeviceStore.hpp"

namespace mcp {

// Shared by concurrent tool calls for the whole run.
class TorvaneService {
public:
    explicit TorvaneService(TorvaneDeviceStore store);

    // Makes the cryptography library's algorithms available process-wide: the
    // default provider and, after it, the legacy one (Blowfish, RC4 and the like).
    // Loads only what is missing; IllegalStateException when a provider cannot be loaded.
    static void ensureBouncyCastleProvider();

    const TorvaneDeviceStore& store() const noexcept { return store_; }

private:
    TorvaneDeviceStore store_;
};

} // namespace mcp
