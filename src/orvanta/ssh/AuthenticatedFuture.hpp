#pragma once
// Completed when user authentication ends: with success once the connection
// protocol has started, without when authentication fails or the connection
// closes first. Each transport makes one.
#include "common/ssh/AbstractRequestFuture.hpp"

#include <atomic>
#include <string>

namespace orvanta::ssh {

class AuthenticatedFuture : public common::ssh::AbstractRequestFuture {
public:
    // The transport's id names it in the log.
    explicit AuthenticatedFuture(std::string transportUuid) : transportUuid_(std::move(transportUuid)) {}

    // The first completion logs "Authenticated connection {}" or "Authentication
    // failed {}" at DEBUG and completes the future; later ones do nothing, so
    // the success of authentication and a close racing it cannot both count.
    void done(bool success) override;

    const std::string& getTransportUuid() const noexcept { return transportUuid_; }

private:
    const std::string transportUuid_;
    std::atomic<bool> claimed_{false};
};

} // namespace orvanta::ssh
