/*
 * Starts and stops TCP remote forwards by sending global requests and judging their replies.
 * startRemoteForward passes startRemoteForwardRequest two callbacks, one that turns the reply into
 * a handle and one that withdraws the forward again; the handle later comes back through close
 * into stopRemoteForward. The reply decides the bound port, and the handle keeps that port for its
 * cancel request. I/O errors leave as SshException with the original as cause, while a
 * cancellation passes through unchanged.
 */
#include "client/DefaultRemoteForwardRequestHandler.hpp"

#include "client/RemoteForwardGlobalRequest.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/GlobalRequest.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"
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

// The body that start and cancel share. The server finds the listener to cancel by this address
// and port, so both requests must encode them alike.
std::vector<uint8_t> tcpipBody(const std::string& address, int32_t port) {
    common::util::ByteArrayWriter body;
    body.writeString(address);
    body.writeInt(port);
    return body.toByteArray();
}

// The port the server bound: the reply's when it carries one (port 0 asked),
// else the one asked for.
int32_t boundPortOf(const std::vector<uint8_t>& reply, int32_t asked) {
    // With port 0 asked and a reply that holds 40123, the result is 40123; with port 8080 asked
    // and an empty reply it stays 8080.
    if (reply.empty()) return asked;
    common::util::ByteArrayReader reader(reply);
    return static_cast<int32_t>(reader.readInt());
}

// Holds the connection protocol weakly: the connection keeps this handle in
// its property map, and a handle outliving its connection sends nothing.
class RemoteTcpForwardingHandle final : public common::forwarding::ForwardingHandle {
public:
    // The address and destination fields are read through request_, because the parameter has been
    // moved from by then. Members initialise in the order of their declaration, so request_ must
    // stay declared first.
    RemoteTcpForwardingHandle(std::shared_ptr<const ForwardingRequest> request,
                              const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol,
                              std::shared_ptr<DefaultRemoteForwardRequestHandler> handler, int32_t boundPort)
        : request_(std::move(request)),
          bindAddress_(request_->bindAddress()),
          destinationHost_(request_->destinationAddress()),
          connectionProtocol_(connectionProtocol),
          handler_(std::move(handler)),
          boundPort_(boundPort),
          destinationPort_(request_->destinationPort()) {}

    std::string toString() const override {
        return "{REMOTE} : " + request_->toString() + " = " + std::to_string(boundPort_);
    }
    // A TCP listener has a port and no socket path.
    std::optional<std::string> boundPath() const override { return std::nullopt; }
    std::optional<int32_t> boundPort() const override { return boundPort_; }
    const std::shared_ptr<const ForwardingRequest>& request() const override { return request_; }
    ForwardingRequest::ForwardingType type() const override { return ForwardingRequest::ForwardingType::REMOTE; }

    void close(bool /*flag*/) override {
        // The lock keeps the protocol alive for the whole request. A null result goes to
        // remoteForwardConnectionEnded too, which has to report it as ended, since the pointer is
        // dereferenced below.
        const auto protocol = connectionProtocol_.lock();
        if (remoteForwardConnectionEnded(protocol)) return; // the server dropped the listener with the connection
        try {
            handler_->stopRemoteForward(bindAddress_, boundPort_, destinationHost_, destinationPort_, *protocol);
        } catch (const SshException&) {
            // A connection that ended meanwhile took the server's listener with it.
            if (remoteForwardConnectionEnded(protocol)) return;
            // The SshException is nested in the IOException, so a caller that catches the outer
            // one can still reach the reason.
            std::throw_with_nested(common::util::IOException("Failed to close remote forward."));
        }
    }

private:
    const std::shared_ptr<const ForwardingRequest> request_;
    const std::string bindAddress_;
    const std::string destinationHost_;
    const std::weak_ptr<orvanta::ssh::ConnectionProtocol> connectionProtocol_;
    // Strong, so that the handler lives as long as a handle that may still need it to cancel.
    const std::shared_ptr<DefaultRemoteForwardRequestHandler> handler_;
    const int32_t boundPort_;
    const int32_t destinationPort_;
};

} // namespace

bool DefaultRemoteForwardRequestHandler::isHandled(const ForwardingRequest& request,
                                                   const orvanta::ssh::ConnectionProtocol& /*connectionProtocol*/) const {
    return request.protocol() == ForwardingRequest::Protocol::TCP;
}

std::shared_ptr<common::forwarding::ForwardingHandle> DefaultRemoteForwardRequestHandler::startRemoteForward(
    const std::shared_ptr<const ForwardingRequest>& request,
    const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol, const Accepted& accepted) {
    const std::string& address = request->bindAddress();
    const int32_t port = request->bindPort();
    std::shared_ptr<common::forwarding::ForwardingHandle> handle;
    try {
        // shared_from_this needs a handler that is owned by a shared_ptr; without one it throws
        // std::bad_weak_ptr, which neither clause below catches.
        handle = startRemoteForwardRequest(
            *connectionProtocol, "tcpip-forward", tcpipBody(address, port),
            [request, connectionProtocol, self = shared_from_this(), port](const std::vector<uint8_t>& reply) {
                return std::make_shared<RemoteTcpForwardingHandle>(request, connectionProtocol, self,
                                                                   boundPortOf(reply, port));
            },
            accepted,
            [weakProtocol = std::weak_ptr<orvanta::ssh::ConnectionProtocol>(connectionProtocol), address,
             port](const std::vector<uint8_t>& reply) {
                // This callback gets the reply as well, so it cancels the port the server chose
                // and not the 0 that may have been asked for. It holds the protocol weakly and
                // sends nothing once the connection has ended.
                const auto protocol = weakProtocol.lock();
                if (remoteForwardConnectionEnded(protocol)) return;
                protocol->sendGlobalRequest(std::make_shared<common::ssh::GlobalRequest>(
                    "cancel-tcpip-forward", protocol->getConnection(), tcpipBody(address, boundPortOf(reply, port))));
            });
    } catch (const common::util::CancelledException&) {
        throw; // the caller's own words, not a failure of the forward
    } catch (const common::util::IOException&) {
        // No message is set here; the I/O error travels as the cause and says what went wrong.
        throw SshException(std::nullopt, SshException::INTERNAL_ERROR, std::current_exception());
    }
    // A null handle stands for a request that was refused or not answered; I/O errors have already
    // left through the clauses above.
    if (!handle)
        throw SshException("Remote forwarding on interface " + address + ":" + std::to_string(port) + " failed",
                           SshException::FORWARDING_ERROR);
    Log::info("Remote forwarding is now active on remote interface {}", request->toString());
    return handle;
}

// Cancels by address and bound port alone. The destination was not part of the start request
// either, so the server cannot tell forwards apart by it, and the two parameters go unused.
void DefaultRemoteForwardRequestHandler::stopRemoteForward(const std::string& bindAddress, int32_t boundPort,
                                                           const std::string& /*destinationHost*/,
                                                           int32_t /*destinationPort*/,
                                                           orvanta::ssh::ConnectionProtocol& connectionProtocol) {
    const std::string where = bindAddress + ":" + std::to_string(boundPort);
    try {
        if (!sendRemoteForwardRequest(connectionProtocol, "cancel-tcpip-forward", tcpipBody(bindAddress, boundPort)))
            throw SshException("Cancel remote forwarding on interface " + where + " failed",
                               SshException::FORWARDING_ERROR);
    } catch (const common::util::CancelledException&) {
        // Caught ahead of the I/O clause, so that a cancellation reaches the caller as it is and
        // not wrapped as INTERNAL_ERROR.
        throw;
    } catch (const common::util::IOException&) {
        throw SshException(std::nullopt, SshException::INTERNAL_ERROR, std::current_exception());
    }
    Log::info("Remote forwarding cancelled on remote interface {}", where);
}

} // namespace client
