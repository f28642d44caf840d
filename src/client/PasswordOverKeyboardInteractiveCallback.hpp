#pragma once
// Answers keyboard-interactive prompts with the password of a password
// authenticator, but only a request that is plainly a password prompt: one
// prompt, not echoed. Anything else gets empty answers, so the password never
// lands in a field the server shows or reuses, and the method fails.
#include "client/KeyboardInteractiveAuthenticator.hpp"

#include <memory>

namespace client {

class PasswordAuthenticator;

class PasswordOverKeyboardInteractiveCallback : public KeyboardInteractiveCallback {
public:
    explicit PasswordOverKeyboardInteractiveCallback(std::shared_ptr<PasswordAuthenticator> password);

    void showPrompts(const std::string& name, const std::string& instruction,
                     std::span<KeyboardInteractivePrompt> prompts,
                     std::shared_ptr<KeyboardInteractivePromptCompletor> completor) override;

    const std::shared_ptr<PasswordAuthenticator>& getPasswordAuthenticator() const noexcept { return password_; }

private:
    const std::shared_ptr<PasswordAuthenticator> password_;
};

} // namespace client
