/*
 * Wraps an active forward so that closing it also runs an action, and decides whether a new
 * request would clash with a forward already listening. Apart from close and toString, the wrapper
 * passes each call straight to its delegate. conflicts relies on the virtual request and
 * boundPort, so it works the same on a wrapper and on its delegate.
 */
#include "common/forwarding/ForwardingHandle.hpp"

#include <exception>
#include <utility>

namespace common::forwarding {
namespace {

// Holds only its two references.
class WrappingHandle final : public ForwardingHandle, public std::enable_shared_from_this<WrappingHandle> {
public:
    WrappingHandle(std::shared_ptr<ForwardingHandle> delegate, CloseAction action)
        : delegate_(std::move(delegate)), action_(std::move(action)) {}

    std::string toString() const override {
        return std::string("{") + ForwardingRequest::name(delegate_->type()) + "} : " +
               delegate_->request()->toString() + " = " + std::to_string(delegate_->boundPort().value_or(0));
    }
    std::optional<std::string> boundPath() const override { return delegate_->boundPath(); }
    std::optional<int32_t> boundPort() const override { return delegate_->boundPort(); }
    const std::shared_ptr<const ForwardingRequest>& request() const override { return delegate_->request(); }
    ForwardingRequest::ForwardingType type() const override { return delegate_->type(); }

    void close(bool /*flag*/) override {
        std::exception_ptr failure;
        try {
            delegate_->close(true);
        } catch (...) {
            // Held back so that the action still runs before the caller sees the failure.
            failure = std::current_exception();
        }
        // The temporary shared_ptr keeps this wrapper alive through the action, even if the action
        // drops the last other reference.
        if (action_) action_(shared_from_this());
        if (failure) std::rethrow_exception(failure);
    }

private:
    const std::shared_ptr<ForwardingHandle> delegate_;
    const CloseAction action_;
};

} // namespace

bool ForwardingHandle::conflicts(const ForwardingRequest& other) const {
    const ForwardingRequest& own = *request();
    if (own.protocol() != other.protocol()) return false;
    if (own.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS) {
        // A temporary socket has a fresh path of its own.
        if (!own.getBindPath() || !other.getBindPath()) return false;
        return own.bindPath() == other.bindPath();
    }
    // A request for port 0 does not clash with a forward bound to 40001, since 40001 != 0.
    if (boundPort().value_or(0) != other.bindPort()) return false;
    return own.bindAll() || other.bindAll() || own.bindAddress() == other.bindAddress();
}

std::shared_ptr<ForwardingHandle> ForwardingHandle::wrap(std::shared_ptr<ForwardingHandle> delegate,
                                                         CloseAction action) {
    return std::make_shared<WrappingHandle>(std::move(delegate), std::move(action));
}

} // namespace common::forwarding
