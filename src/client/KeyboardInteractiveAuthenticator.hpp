#pragma once
// The "keyboard-interactive" method (RFC 4256). Each INFO_REQUEST is read on
// the transport's message task and handed to the callback on the transport's
// "ExecutorOperationSupport.callbacks" queue; the callback answers through a
// completor, which sends the INFO_RESPONSE whenever it is called.
#include "client/SimpleClientAuthenticator.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace client {

// One prompt of an INFO_REQUEST and the answer the callback gives it; the
// answer is wiped when the prompt goes.
class KeyboardInteractivePrompt {
public:
    KeyboardInteractivePrompt(std::string prompt, bool echo) : prompt_(std::move(prompt)), echo_(echo) {}
    KeyboardInteractivePrompt(KeyboardInteractivePrompt&&) noexcept;
    KeyboardInteractivePrompt& operator=(KeyboardInteractivePrompt&&) = delete;
    KeyboardInteractivePrompt(const KeyboardInteractivePrompt&) = delete;
    KeyboardInteractivePrompt& operator=(const KeyboardInteractivePrompt&) = delete;
    ~KeyboardInteractivePrompt();

    const std::string& getPrompt() const noexcept { return prompt_; }
    bool getEcho() const noexcept { return echo_; }
    const std::optional<std::string>& getResponse() const noexcept { return response_; }
    // Wipes an earlier answer first.
    void setResponse(std::optional<std::string> response);

private:
    const std::string prompt_;
    const bool echo_;
    std::optional<std::string> response_;
};

class KeyboardInteractivePromptCompletor {
public:
    virtual ~KeyboardInteractivePromptCompletor() = default;
    // Sends the responses now; any thread, once (later calls do nothing).
    virtual void complete() = 0;
};

class KeyboardInteractiveCallback {
public:
    virtual ~KeyboardInteractiveCallback() = default;
    // Fills in the responses, then calls complete, now or later on any
    // thread. The prompts live as long as the completor.
    virtual void showPrompts(const std::string& name, const std::string& instruction,
                             std::span<KeyboardInteractivePrompt> prompts,
                             std::shared_ptr<KeyboardInteractivePromptCompletor> completor) = 0;
};

class KeyboardInteractiveAuthenticator : public SimpleClientAuthenticator,
                                         public std::enable_shared_from_this<KeyboardInteractiveAuthenticator> {
public:
    static constexpr int32_t SSH_MSG_USERAUTH_INFO_REQUEST = 60;
    static constexpr int32_t SSH_MSG_USERAUTH_INFO_RESPONSE = 61;

    explicit KeyboardInteractiveAuthenticator(std::shared_ptr<KeyboardInteractiveCallback> callback);

    // Keeps transport and user name, posts the request. IllegalStateException,
    // nothing sent, without a callback.
    void authenticate(TransportProtocolClient& transport, const std::string& username) override;
    std::string getName() const override { return "keyboard-interactive"; }
    // Takes INFO_REQUEST and queues the callback; false for any other id. A
    // negative prompt count or a prompt past the end of the message is an
    // error, and nothing is queued.
    bool processMessage(common::util::ByteArrayReader& message) override;

    const std::shared_ptr<KeyboardInteractiveCallback>& getCallback() const noexcept { return callback_; }

private:
    class Completor;
    class PromptTask;

    const std::shared_ptr<KeyboardInteractiveCallback> callback_;
    mutable std::mutex mutex_;
    std::weak_ptr<TransportProtocolClient> transport_; // under mutex_
    std::string username_;                             // under mutex_
};

} // namespace client
