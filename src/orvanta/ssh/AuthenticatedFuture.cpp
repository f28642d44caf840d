/*
 * Lets one of several competing completions through: the atomic exchange picks it, and only that
 * caller reaches the base class.
 */
#include "orvanta/ssh/AuthenticatedFuture.hpp"

#include "common/logger/Log.hpp"

namespace orvanta::ssh {

void AuthenticatedFuture::done(bool success) {
    if (claimed_.exchange(true)) return;
    if (success) common::logger::Log::debug("Authenticated connection {}", transportUuid_);
    else common::logger::Log::debug("Authentication failed {}", transportUuid_);
    AbstractRequestFuture::done(success);
}

} // namespace orvanta::ssh
