/*
 * Runs keyboard-interactive on behalf of a password authenticator: a callback built on that
 * authenticator answers the prompts, and done carries the outcome over to it before finishing this
 * one.
 */
#include "client/InjectedKeyboardInteractiveAuthenticator.hpp"

#include "client/AuthenticationProtocolClient.hpp"
#include "client/PasswordAuthenticator.hpp"
#include "client/PasswordOverKeyboardInteractiveCallback.hpp"

#include <utility>

namespace client {

// The base is built first and must get a copy of password, because the member after it moves the
// pointer away.
InjectedKeyboardInteractiveAuthenticator::InjectedKeyboardInteractiveAuthenticator(
    std::shared_ptr<PasswordAuthenticator> password, std::weak_ptr<AuthenticationProtocolClient> protocol)
    : KeyboardInteractiveAuthenticator(std::make_shared<PasswordOverKeyboardInteractiveCallback>(password)),
      password_(std::move(password)), protocol_(std::move(protocol)) {}

void InjectedKeyboardInteractiveAuthenticator::done(bool success) {
    std::scoped_lock lock(monitor_);
    if (success) {
        // The methods were recorded before done: a partial success passes on as one.
        const auto methods = getMethods();
        if (methods && !methods->empty()) password_->success(true, *methods);
        else password_->success();
    } else {
        const auto protocol = protocol_.lock();
        const auto methods = protocol ? protocol->getServerMethods() : std::nullopt;
        // A protocol that is gone or an unknown method list counts as no password to follow, so
        // the password authenticator fails at once.
        const bool passwordFollows = methods && methods->contains("password");
        if (!passwordFollows) password_->failure();
    }
    KeyboardInteractiveAuthenticator::done(success);
}

} // namespace client
