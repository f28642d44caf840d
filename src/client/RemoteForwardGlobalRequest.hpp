#pragma once
// The exchange every remote-forward request and cancel makes: the global
// request with want-reply and a wait of up to 60000 ms for the answer.
#include "orvanta/ssh/RemoteForwardRequestHandler.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::ssh { class ConnectionProtocol; }

namespace client {

inline constexpr std::chrono::milliseconds REMOTE_FORWARD_REPLY_WAIT{60000};

// The reply's data when the peer accepted; none when it refused or did not
// answer in time. I/O errors of the sending pass on.
std::optional<std::vector<uint8_t>> sendRemoteForwardRequest(orvanta::ssh::ConnectionProtocol& connectionProtocol,
                                                             const std::string& name, std::vector<uint8_t> body);

// Makes the handle of an accepted forward from the reply's data; may fail
// with an I/O error. It runs where the reply is processed, so it must not wait.
using RemoteForwardFromReply =
    std::function<std::shared_ptr<common::forwarding::ForwardingHandle>(const std::vector<uint8_t>& replyData)>;

// Asks the peer, with want-reply false, to drop a forward it accepted for a
// caller that had given up; given the acceptance's data. It runs where the
// reply is processed, so it must not wait.
using RemoteForwardUndo = std::function<void(const std::vector<uint8_t>& replyData)>;

// The handle of the forward when the peer accepted, null when it refused or
// did not answer in time. The handle is made, and given to accepted, while the
// reply is processed, before the peer's next message is dispatched; the error
// of making it, and I/O errors of the sending, pass on here. An acceptance
// that comes after the call gave up (time-out, cancellation), or that the
// call's cancellation overtook, is undone: nothing stays bound on the server
// for a caller that was told it failed.
std::shared_ptr<common::forwarding::ForwardingHandle> startRemoteForwardRequest(
    orvanta::ssh::ConnectionProtocol& connectionProtocol, const std::string& name, std::vector<uint8_t> body,
    RemoteForwardFromReply makeHandle, orvanta::ssh::RemoteForwardRequestHandler::Accepted accepted,
    RemoteForwardUndo undo);

// Whether the connection behind the protocol has ended: nothing can be
// cancelled there any more, and nobody would answer.
bool remoteForwardConnectionEnded(const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol);

} // namespace client
