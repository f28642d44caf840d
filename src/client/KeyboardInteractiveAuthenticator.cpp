/*
 * Runs the client side of keyboard-interactive authentication. authenticate stores the transport
 * and posts the opening request; processMessage then parses a prompt request in full, gives the
 * prompts to a Completor and queues a PromptTask that shows them to the callback. The callback
 * fills in the responses and calls complete, which sends them in prompt order. The transport and
 * the authenticator are held weakly, so later steps first check that they still exist. A callback
 * that throws, or an answer that cannot be sent, fails the authentication and disconnects.
 */
#include "client/KeyboardInteractiveAuthenticator.hpp"

#include "client/AuthenticationMessage.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"

#include <atomic>
#include <utility>
#include <vector>

namespace client {

using common::logger::Log;

namespace {


// Wipes the whole capacity and not just the size, as an earlier, longer value may have left bytes
// beyond the present end.
void wipe(std::string& text) noexcept {
    common::util::secureWipe(text.data(), text.capacity()); // a short text lives in the object, moved or not
    text.clear();
}

// Appends n as four bytes, high byte first, dropping bits above the 32nd: 258 becomes 00 00 01 02.
void putUint32(common::util::SecureBytes& out, uint64_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

// USERAUTH_REQUEST "keyboard-interactive": the head, an empty language tag
// and empty submethods.
class KeyboardInteractiveRequest final : public AuthenticationMessage {
public:
    explicit KeyboardInteractiveRequest(std::string username)
        : AuthenticationMessage(std::move(username), "ssh-connection", "keyboard-interactive") {}
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
        AuthenticationMessage::writeMessageIntoBuffer(buffer);
        // Two uint32 lengths of zero, four bytes each, which is how two empty strings look on the
        // wire.
        static constexpr uint8_t EMPTY_STRINGS[8] = {};
        buffer.put(std::span<const uint8_t>(EMPTY_STRINGS));
        return true;
    }
};

class InfoResponse final : public orvanta::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(uint64_t sequenceNumber) override {
        ByteArrayMessage::messageSent(sequenceNumber);
        Log::debug("SSH_MSG_USERAUTH_INFO_RESPONSE sent");
    }
};

} // namespace

// A vector that grows moves its prompts through here. A moved-from optional stays engaged, so the
// test in the body still holds and the old place is wiped; a short answer's characters could
// otherwise remain there.
KeyboardInteractivePrompt::KeyboardInteractivePrompt(KeyboardInteractivePrompt&& other) noexcept
    : prompt_(other.prompt_), echo_(other.echo_), response_(std::move(other.response_)) {
    if (other.response_) wipe(*other.response_);
}

KeyboardInteractivePrompt::~KeyboardInteractivePrompt() {
    if (response_) wipe(*response_);
}

void KeyboardInteractivePrompt::setResponse(std::optional<std::string> response) {
    if (response_) wipe(*response_);
    response_ = std::move(response);
    // The parameter is still engaged after the move and may hold a short answer's characters.
    if (response) wipe(*response);
}

// Owns the prompts of one INFO_REQUEST and sends their answers once. Holds
// the authenticator and the transport weakly: a callback that keeps it past
// the connection keeps nothing else alive.
class KeyboardInteractiveAuthenticator::Completor final : public KeyboardInteractivePromptCompletor {
public:
    Completor(std::weak_ptr<KeyboardInteractiveAuthenticator> authenticator,
              std::weak_ptr<TransportProtocolClient> transport, std::vector<KeyboardInteractivePrompt> prompts)
        : authenticator_(std::move(authenticator)), transport_(std::move(transport)), prompts_(std::move(prompts)) {}

    // prompts_ is not resized after construction, so a span handed out here keeps pointing at its
    // elements.
    std::span<KeyboardInteractivePrompt> prompts() noexcept { return prompts_; }

    void complete() override {
        // The exchange lets one of several racing calls through. The flag is set before the send,
        // so a send that failed is not tried again.
        if (completed_.exchange(true)) return;
        try {
            send();
        } catch (const common::util::IOException&) {
            failed(std::current_exception());
        }
    }

    // The callback could not answer, or the answer could not go out.
    void failed(const std::exception_ptr& error) {
        Log::error("Error during showPrompts", error);
        // Each pointer is locked on its own, so an authenticator that is gone does not keep the
        // transport from being disconnected.
        if (auto authenticator = authenticator_.lock()) authenticator->failure();
        if (auto transport = transport_.lock()) transport->disconnect(orvanta::ssh::reasons::AUTH_CANCELLED_BY_USER, orvanta::ssh::reasons::AUTH_CANCELLED);
    }

private:
    void send() {
        const auto transport = transport_.lock();
        if (!transport) throw common::util::IOException("SSH client has been disconnected!");
        common::util::SecureBytes payload{static_cast<uint8_t>(SSH_MSG_USERAUTH_INFO_RESPONSE)};
        // The server pairs answers with prompts by position, so a prompt without a response still
        // goes out, as length 0. With no prompts at all the payload is five bytes, the id 61 and a
        // count of 0.
        putUint32(payload, prompts_.size());
        for (const auto& prompt : prompts_) {
            const auto& response = prompt.getResponse();
            putUint32(payload, response ? response->size() : 0);
            if (response) payload.insert(payload.end(), response->begin(), response->end());
        }
        transport->postMessage(std::make_shared<InfoResponse>(payload));
    }

    const std::weak_ptr<KeyboardInteractiveAuthenticator> authenticator_;
    const std::weak_ptr<TransportProtocolClient> transport_;
    std::vector<KeyboardInteractivePrompt> prompts_;
    std::atomic<bool> completed_{false};
};

// One INFO_REQUEST's turn at the callback, on the callbacks queue.
class KeyboardInteractiveAuthenticator::PromptTask final : public common::ssh::ConnectionAwareTask {
public:
    PromptTask(std::shared_ptr<common::ssh::SshConnection> connection,
               std::shared_ptr<KeyboardInteractiveCallback> callback, std::string name, std::string instruction,
               std::shared_ptr<Completor> completor)
        : ConnectionAwareTask(std::move(connection)), callback_(std::move(callback)), name_(std::move(name)),
          instruction_(std::move(instruction)), completor_(std::move(completor)) {}

protected:
    void doTask() override {
        try {
            // The completor goes along as a shared pointer, so the callback may keep it and answer
            // after this task has returned.
            callback_->showPrompts(name_, instruction_, completor_->prompts(), completor_);
        } catch (...) {
            // Nobody would answer the server: end it as a failed answer does.
            completor_->failed(std::current_exception());
        }
    }

private:
    const std::shared_ptr<KeyboardInteractiveCallback> callback_;
    const std::string name_;
    const std::string instruction_;
    const std::shared_ptr<Completor> completor_;
};

KeyboardInteractiveAuthenticator::KeyboardInteractiveAuthenticator(
    std::shared_ptr<KeyboardInteractiveCallback> callback)
    : callback_(std::move(callback)) {}

void KeyboardInteractiveAuthenticator::authenticate(TransportProtocolClient& transport, const std::string& username) {
    if (!callback_) throw common::util::IllegalStateException("No keyboard-interactive callback");
    {
        // Stored before the request is posted, because the server's answer may be processed on
        // another thread before postMessage returns, and processMessage needs transport_.
        std::scoped_lock lock(mutex_);
        transport_ = std::static_pointer_cast<TransportProtocolClient>(transport.shared_from_this());
        username_ = username;
    }
    transport.postMessage(std::make_shared<KeyboardInteractiveRequest>(username));
}

bool KeyboardInteractiveAuthenticator::processMessage(common::util::ByteArrayReader& message) {
    // Reading the id consumes it, so after a false result the reader stands one byte further on.
    if (message.read() != SSH_MSG_USERAUTH_INFO_REQUEST) return false;
    Log::debug("SSH_MSG_USERAUTH_INFO_REQUEST received");
    std::string name = message.readString();
    std::string instruction = message.readString();
    (void)message.readString(); // language tag
    // A wire value of 0xFFFFFFFF becomes -1 and is refused; values up to 2147483647 go on to the
    // loop.
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(message.readInt()));
    if (count < 0)
        throw common::util::IOException("Invalid number of keyboard-interactive prompts " + std::to_string(count));
    // The count bounds the loop only: each prompt is read before it is kept,
    // so a count beyond the message fails at its end.
    std::vector<KeyboardInteractivePrompt> prompts;
    for (int32_t i = 0; i < count; ++i) {
        std::string text = message.readString();
        // A prompt's text may end exactly where the message does; that is made an error before the
        // flag is read.
        if (message.available() == 0) throw common::util::EOFException("Keyboard-interactive prompt without echo flag");
        const bool echo = message.readBoolean();
        prompts.emplace_back(std::move(text), echo);
    }
    std::shared_ptr<TransportProtocolClient> transport;
    {
        std::scoped_lock lock(mutex_);
        // The strong pointer is taken under the mutex and used after its release, so addTask does
        // not run with mutex_ held.
        transport = transport_.lock();
    }
    if (!transport) throw common::util::IOException("SSH client has been disconnected!");
    auto completor = std::make_shared<Completor>(weak_from_this(), transport, std::move(prompts));
    // The callback is only queued here, so one that waits for a user does not hold up the reading
    // of messages.
    transport->addTask(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS,
                       std::make_shared<PromptTask>(transport->getConnectionInstance(), callback_, std::move(name),
                                                    std::move(instruction), std::move(completor)));
    return true;
}

} // namespace client
