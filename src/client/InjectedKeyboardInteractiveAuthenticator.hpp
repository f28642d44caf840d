#pragma once
// The keyboard-interactive authenticator the user-authentication service puts
// in front of, or in place of, a password authenticator when the server
// offers keyboard-interactive. The caller waits on the password
// authenticator, so this one passes its outcome on to it.
#include "client/KeyboardInteractiveAuthenticator.hpp"

#include <memory>
#include <mutex>

namespace client {

class AuthenticationProtocolClient;
class PasswordAuthenticator;

class InjectedKeyboardInteractiveAuthenticator final : public KeyboardInteractiveAuthenticator {
public:
    InjectedKeyboardInteractiveAuthenticator(std::shared_ptr<PasswordAuthenticator> password,
                                             std::weak_ptr<AuthenticationProtocolClient> protocol);

    // Success: the password authenticator succeeds with it. Failure: when the
    // server's methods still name "password", the password authenticator
    // queued behind runs on its own; otherwise it fails too.
    void done(bool success) override;

    const std::shared_ptr<PasswordAuthenticator>& getPasswordAuthenticator() const noexcept { return password_; }

private:
    const std::shared_ptr<PasswordAuthenticator> password_;
    const std::weak_ptr<AuthenticationProtocolClient> protocol_;
    std::recursive_mutex monitor_;
};

} // namespace client
