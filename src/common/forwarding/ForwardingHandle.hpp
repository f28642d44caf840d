#pragma once
// The handle of an active forward: the bound port or path, the request it was
// started from, and the close that stops it.
#include "common/forwarding/ForwardingRequest.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace common::forwarding {

// Called from the caller's thread and from the connection's event thread.
class ForwardingHandle {
public:
    // Run by the wrapping handle after its delegate's close, with the wrapper.
    using CloseAction = std::function<void(const std::shared_ptr<ForwardingHandle>& wrapper)>;

    virtual ~ForwardingHandle() = default;

    virtual std::string toString() const = 0;
    // close(true); every caller passes true.
    void close() { close(true); }
    // The socket path the forward actually listens on.
    virtual std::optional<std::string> boundPath() const = 0;
    // The port the forward actually listens on.
    virtual std::optional<int32_t> boundPort() const = 0;
    // Stops the forward; may fail with an I/O error. The flag is not used.
    virtual void close(bool flag) = 0;
    virtual const std::shared_ptr<const ForwardingRequest>& request() const = 0;
    virtual ForwardingRequest::ForwardingType type() const = 0;

    // Whether starting other would listen on this forward's endpoint: judged
    // by the port actually bound; a Unix-socket side without a bind path
    // (a temporary socket) conflicts with nothing.
    bool conflicts(const ForwardingRequest& other) const;

    // The handle the forwarding manager hands out: everything from the
    // delegate; close closes the delegate, then runs the action also when that
    // failed, then passes the delegate's failure on.
    static std::shared_ptr<ForwardingHandle> wrap(std::shared_ptr<ForwardingHandle> delegate, CloseAction action);
};

} // namespace common::forwarding
