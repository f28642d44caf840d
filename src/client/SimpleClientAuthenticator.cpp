/*
 * Records how an authentication attempt ended and then completes the future that waiters block on.
 * The methods or the cancelled flag are stored before done() runs, so a woken waiter already sees
 * them.
 */
#include "client/SimpleClientAuthenticator.hpp"

#include "common/logger/Log.hpp"

#include <utility>

namespace client {

using common::logger::Log;

void SimpleClientAuthenticator::success() {
    {
        std::scoped_lock lock(mutex_);
        // Engages the optional with an empty list, which getMethods() keeps distinct from holding
        // no value.
        methods_.emplace();
    }
    Log::debug("{} authentication succeeded", getName());
    done(true);
}

void SimpleClientAuthenticator::success(bool partial, std::vector<std::string> methods) {
    {
        std::scoped_lock lock(mutex_);
        methods_ = std::move(methods);
    }
    Log::debug("{} authentication succeeded partial={}", getName(), partial ? "true" : "false");
    done(true);
}

void SimpleClientAuthenticator::failure() {
    Log::debug("{} authentication failed", getName());
    done(false);
}

void SimpleClientAuthenticator::cancel() {
    cancelled_.store(true);
    Log::debug("{} authentication cancelled", getName());
    done(false);
}

std::optional<std::vector<std::string>> SimpleClientAuthenticator::getMethods() const {
    std::scoped_lock lock(mutex_);
    return methods_;
}

} // namespace client
