#pragma once
// The base of every authenticator: the success, failure and cancel bookkeeping.
#include "client/ClientAuthenticator.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace client {

class SimpleClientAuthenticator : public ClientAuthenticator {
public:
    bool processMessage(common::util::ByteArrayReader&) override { return false; }

    // A full success: no methods left.
    void success();
    // A partial success with the methods that can continue.
    void success(bool partial, std::vector<std::string> methods);
    void failure();
    void cancel();
    bool isCancelled() const noexcept { return cancelled_.load(); }
    // Empty after a full success; none before any.
    std::optional<std::vector<std::string>> getMethods() const;

private:
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> methods_; // under mutex_
};

} // namespace client
