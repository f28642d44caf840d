/*
 * Gets a password from a prompt and posts it in a single authentication request. The prompt wraps
 * either a supplier function or a fixed text. authenticate asks it, copies the answer into a
 * PasswordRequest, whose fields sit in wiping memory, and wipes the answer before the request is
 * posted.
 */
#include "client/PasswordAuthenticator.hpp"

#include "client/AuthenticationMessage.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"

#include <utility>

namespace client {

namespace {

using common::util::SecureBytes;
using common::util::secureWipe;

// Overwrites the characters before clear, which by itself only resets the length and would leave
// the password in memory.
void wipe(std::string& text) noexcept {
    secureWipe(text.data(), text.size());
    text.clear();
}

class SupplierPrompt final : public PasswordAuthenticator::PasswordPrompt {
public:
    explicit SupplierPrompt(std::function<std::optional<std::string>()> supplier) : supplier_(std::move(supplier)) {}
    // Calling an empty std::function would throw, so a missing supplier counts as no password, and
    // authenticate then cancels.
    std::optional<std::string> get() override { return supplier_ ? supplier_() : std::nullopt; }

private:
    const std::function<std::optional<std::string>()> supplier_;
};

class FixedPrompt final : public PasswordAuthenticator::PasswordPrompt {
public:
    explicit FixedPrompt(std::string password) : password_(std::move(password)) {}
    ~FixedPrompt() override { wipe(password_); }
    // Hands out a copy, so the caller can wipe its answer and a later get still yields the
    // password.
    std::optional<std::string> get() override { return password_; }

private:
    std::string password_;
};

// USERAUTH_REQUEST "password": the head, FALSE, the password. The fields are
// held in wiping memory and never logged; the packet dump hides message 50.
class PasswordRequest final : public AuthenticationMessage {
public:
    PasswordRequest(std::string username, const std::string& password)
        : AuthenticationMessage(std::move(username), "ssh-connection", "password") {
        fields_.push_back(0);
        const uint64_t n = password.size();
        // Writes the length as a big-endian uint32 ahead of the text: a password of 258 bytes
        // gives 0, 0, 1, 2.
        for (int shift = 24; shift >= 0; shift -= 8) fields_.push_back(static_cast<uint8_t>(n >> shift));
        fields_.insert(fields_.end(), password.begin(), password.end());
    }
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
        AuthenticationMessage::writeMessageIntoBuffer(buffer);
        buffer.put(std::span<const uint8_t>(fields_));
        return true;
    }

private:
    SecureBytes fields_;
};

} // namespace

std::shared_ptr<PasswordAuthenticator::PasswordPrompt>
PasswordAuthenticator::promptOf(std::function<std::optional<std::string>()> supplier) {
    return std::make_shared<SupplierPrompt>(std::move(supplier));
}

std::shared_ptr<PasswordAuthenticator::PasswordPrompt> PasswordAuthenticator::fixedPrompt(std::string password) {
    return std::make_shared<FixedPrompt>(std::move(password));
}

PasswordAuthenticator::PasswordAuthenticator(std::shared_ptr<PasswordPrompt> prompt) : prompt_(std::move(prompt)) {
    if (!prompt_) throw common::util::IllegalArgumentException("password prompt must not be null");
}

void PasswordAuthenticator::authenticate(TransportProtocolClient& transport, const std::string& username) {
    if (isDone()) return;
    auto password = prompt_->get();
    if (!password) {
        cancel();
        return;
    }
    std::shared_ptr<PasswordRequest> request;
    // Building the request can throw, on a failed allocation for instance, and the plain answer
    // must be wiped on that path too.
    try {
        request = std::make_shared<PasswordRequest>(username, *password);
    } catch (...) {
        wipe(*password);
        throw;
    }
    wipe(*password);
    transport.postMessage(std::move(request));
}

void PasswordAuthenticator::done(bool success) {
    // The mutex is recursive, so if the base's done leads back here on the same thread, it does
    // not deadlock.
    std::scoped_lock lock(monitor_);
    SimpleClientAuthenticator::done(success);
}

} // namespace client
