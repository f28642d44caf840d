/*
 * Hands out in-memory key pairs one at a time: hasCredentialsRemaining moves the next pair into
 * current_, which getNextKey and getAuthenticatingKey then read, so it must run before them.
 */
#include "client/KeyPairAuthenticator.hpp"

namespace client {

using common::ssh::components::SshKeyPair;

KeyPairAuthenticator::KeyPairAuthenticator(std::vector<SshKeyPair> pairs)
    : remaining_(pairs.begin(), pairs.end()) {}

SshKeyPair KeyPairAuthenticator::getAuthenticatingKey() {
    std::scoped_lock lock(mutex_);
    return current_;
}

std::shared_ptr<common::ssh::components::SshPublicKey> KeyPairAuthenticator::getNextKey() {
    std::scoped_lock lock(mutex_);
    return current_.getPublicKey();
}

bool KeyPairAuthenticator::hasCredentialsRemaining() {
    std::scoped_lock lock(mutex_);
    // An empty queue leaves current_ as it was.
    if (remaining_.empty()) return false;
    current_ = std::move(remaining_.front());
    remaining_.pop_front();
    return true;
}

} // namespace client
