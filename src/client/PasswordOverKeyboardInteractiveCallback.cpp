#include "client/PasswordOverKeyboardInteractiveCallback.hpp"

#include "client/PasswordAuthenticator.hpp"
#include "common/util/Errors.hpp"

#include <utility>

namespace client {

PasswordOverKeyboardInteractiveCallback::PasswordOverKeyboardInteractiveCallback(
    std::shared_ptr<PasswordAuthenticator> password)
    : password_(std::move(password)) {
    if (!password_) throw common::util::IllegalArgumentException("password authenticator must not be null");
}

void PasswordOverKeyboardInteractiveCallback::showPrompts(const std::string&, const std::string&,
                                                          std::span<KeyboardInteractivePrompt> prompts,
                                                          std::shared_ptr<KeyboardInteractivePromptCompletor> completor) {
    // Only a lone hidden prompt reads as a password prompt; an instruction
    // line from PAM comes as a request of its own, with no prompt.
    if (prompts.size() == 1 && !prompts.front().getEcho())
        prompts.front().setResponse(password_->getPasswordPrompt()->get());
    else
        for (auto& prompt : prompts) prompt.setResponse(std::string());
    completor->complete();
}

} // namespace client
