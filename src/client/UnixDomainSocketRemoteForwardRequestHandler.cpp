/*
 * Asks the server to listen on a Unix socket path and withdraws that listener again. A start sends
 * the forward request and, once it is accepted, returns a handle that remembers the request, the
 * connection protocol and this handler. Closing the handle leads back to stopRemoteForward, which
 * sends the cancel request for the same path. Both directions turn I/O errors into SshException
 * and let a cancellation through unchanged.
 */
#include "client/UnixDomainSocketRemoteForwardRequestHandler.hpp"

#include "client/RemoteForwardGlobalRequest.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/GlobalRequest.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"

#include <exception>
#include <utility>

namespace client {
namespace {

using common::forwarding::ForwardingRequest;
using common::logger::Log;
using common::ssh::SshException;

// The request-specific data shared by the forward and cancel requests: the path as one string,
// with no port. Both must carry the same path for the server to match them.
std::vector<uint8_t> pathBody(const std::string& path) {
    common::util::ByteArrayWriter body;
    body.writeString(path);
    return body.toByteArray();
}

// Holds the connection protocol weakly, as the TCP handle does.
class RemoteUnixForwardingHandle final : public common::forwarding::ForwardingHandle {
public:
    // The weak reference means an open handle does not keep the connection protocol alive; the
    // handler is held strongly because close calls it.
    RemoteUnixForwardingHandle(std::shared_ptr<const ForwardingRequest> request,
                               const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol,
                               std::shared_ptr<UnixDomainSocketRemoteForwardRequestHandler> handler)
        : request_(std::move(request)), connectionProtocol_(connectionProtocol), handler_(std::move(handler)) {}

    std::string toString() const override { return "{REMOTE} : " + request_->toString(); }
    std::optional<std::string> boundPath() const override { return request_->bindPath(); }
    // A socket path has no port, so callers must be ready for an empty value.
    std::optional<int32_t> boundPort() const override { return std::nullopt; }
    const std::shared_ptr<const ForwardingRequest>& request() const override { return request_; }
    ForwardingRequest::ForwardingType type() const override { return ForwardingRequest::ForwardingType::REMOTE; }

    void close(bool /*flag*/) override {
        // The protocol is locked once and held for the whole call. The test below also has to
        // cover a null pointer, since the protocol is dereferenced right after it.
        const auto protocol = connectionProtocol_.lock();
        if (remoteForwardConnectionEnded(protocol)) return; // the server dropped the listener with the connection
        try {
            // The zeros fill the port parameters, which stopRemoteForward ignores.
            handler_->stopRemoteForward(request_->bindPath(), 0, request_->getDestinationPath().value_or(""), 0,
                                        *protocol);
        } catch (const SshException&) {
            // A connection that ended meanwhile took the server's listener with it.
            if (remoteForwardConnectionEnded(protocol)) return;
            // The SshException stays attached as the nested cause.
            std::throw_with_nested(common::util::IOException("Failed to close remote forward."));
        }
    }

private:
    const std::shared_ptr<const ForwardingRequest> request_;
    const std::weak_ptr<orvanta::ssh::ConnectionProtocol> connectionProtocol_;
    const std::shared_ptr<UnixDomainSocketRemoteForwardRequestHandler> handler_;
};

} // namespace

// The protocol of the request alone decides; the state of the connection plays no part.
bool UnixDomainSocketRemoteForwardRequestHandler::isHandled(
    const ForwardingRequest& request, const orvanta::ssh::ConnectionProtocol& /*connectionProtocol*/) const {
    return request.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS;
}

// The handler must itself be owned by a shared_ptr, because the handle is given
// shared_from_this(). Both request and connectionProtocol must be non-null.
std::shared_ptr<common::forwarding::ForwardingHandle> UnixDomainSocketRemoteForwardRequestHandler::startRemoteForward(
    const std::shared_ptr<const ForwardingRequest>& request,
    const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol, const Accepted& accepted) {
    const std::string& path = request->bindPath();
    std::shared_ptr<common::forwarding::ForwardingHandle> handle;
    try {
        // The first callback builds the handle from the captured request. The second withdraws the
        // listener by sending the cancel request; it captures the protocol weakly so that holding
        // the callback does not hold the connection, and it copies the path, which is otherwise a
        // reference into the request.
        handle = startRemoteForwardRequest(
            *connectionProtocol, "streamlocal-forward@openssh.com", pathBody(path),
            [request, connectionProtocol, self = shared_from_this()](const std::vector<uint8_t>&) {
                return std::make_shared<RemoteUnixForwardingHandle>(request, connectionProtocol, self);
            },
            accepted,
            [weakProtocol = std::weak_ptr<orvanta::ssh::ConnectionProtocol>(connectionProtocol),
             path](const std::vector<uint8_t>&) {
                const auto protocol = weakProtocol.lock();
                // With the connection gone there is no listener left to cancel.
                if (remoteForwardConnectionEnded(protocol)) return;
                protocol->sendGlobalRequest(std::make_shared<common::ssh::GlobalRequest>(
                    "cancel-streamlocal-forward@openssh.com", protocol->getConnection(), pathBody(path)));
            });
    } catch (const common::util::CancelledException&) {
        throw; // the caller's own words, not a failure of the forward
    } catch (const common::util::IOException&) {
        // The I/O error travels as the cause, so its detail is not lost behind the code.
        throw SshException(std::nullopt, SshException::INTERNAL_ERROR, std::current_exception());
    }
    // No handle means the forward did not come about; this turns it into an exception, so a normal
    // return always carries a handle.
    if (!handle)
        throw SshException("Remote domain socket forwarding on interface " + path + " failed",
                           SshException::FORWARDING_ERROR);
    // The asterisk stands in the log for a request without a destination path.
    Log::info("Remote domain socket forwarding is now active on remote interface {} forwarding to {}", path,
              request->getDestinationPath().value_or("*"));
    return handle;
}

// Only the path identifies the listener; the port and destination parameters are accepted and
// ignored.
void UnixDomainSocketRemoteForwardRequestHandler::stopRemoteForward(const std::string& bindPath, int32_t /*boundPort*/,
                                                                    const std::string& /*destinationPath*/,
                                                                    int32_t /*destinationPort*/,
                                                                    orvanta::ssh::ConnectionProtocol& connectionProtocol) {
    try {
        // A false result is raised as FORWARDING_ERROR, which keeps it distinct from the
        // INTERNAL_ERROR used below for I/O errors.
        if (!sendRemoteForwardRequest(connectionProtocol, "cancel-streamlocal-forward@openssh.com", pathBody(bindPath)))
            throw SshException("Cancel remote domain socket forwarding on interface " + bindPath + " failed",
                               SshException::FORWARDING_ERROR);
    } catch (const common::util::CancelledException&) {
        // Caught ahead of IOException so that a cancellation is not reported as an internal error.
        throw;
    } catch (const common::util::IOException&) {
        throw SshException(std::nullopt, SshException::INTERNAL_ERROR, std::current_exception());
    }
    Log::info("Remote domain socket forwarding cancelled on remote interface {}", bindPath);
}

} // namespace client
