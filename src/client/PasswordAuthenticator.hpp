#pragma once
// The "password" method (RFC 4252 section 8): the prompt is asked when the
// method's turn comes, and its answer goes out in one request. A password
// change is never offered, and PASSWD_CHANGEREQ is left to the protocol.
#include "client/SimpleClientAuthenticator.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace client {

class PasswordAuthenticator : public SimpleClientAuthenticator {
public:
    // Supplies the password, or none, each time get is called; it may run on
    // a tool handler's thread or on the transport's tasks. The caller wipes
    // the text once sent.
    class PasswordPrompt {
    public:
        virtual ~PasswordPrompt() = default;
        virtual std::optional<std::string> get() = 0;
    };

    // A prompt over a caller's supplier.
    static std::shared_ptr<PasswordPrompt> promptOf(std::function<std::optional<std::string>()> supplier);
    // A prompt that always answers the text; the text is wiped with the prompt.
    static std::shared_ptr<PasswordPrompt> fixedPrompt(std::string password);

    explicit PasswordAuthenticator(std::shared_ptr<PasswordPrompt> prompt);

    // Asks the prompt and posts the request; no password: cancel, nothing
    // sent. An authenticator that has already completed sends nothing (the
    // injected keyboard-interactive one may have settled it).
    void authenticate(TransportProtocolClient& transport, const std::string& username) override;
    std::string getName() const override { return "password"; }
    // Holding its own monitor.
    void done(bool success) override;

    const std::shared_ptr<PasswordPrompt>& getPasswordPrompt() const noexcept { return prompt_; }

private:
    const std::shared_ptr<PasswordPrompt> prompt_;
    std::recursive_mutex monitor_;
};

} // namespace client
