#pragma once
// The per-context registry of forwards. Each client context makes one; it
// holds no forwards and no factories yet.

namespace orvanta::ssh {

class ForwardingManager {
public:
    ForwardingManager() = default;
    ForwardingManager(const ForwardingManager&) = delete;
    ForwardingManager& operator=(const ForwardingManager&) = delete;
};

} // namespace orvanta::ssh
