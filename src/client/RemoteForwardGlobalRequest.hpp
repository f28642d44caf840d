#pragma once
// The exchange every remote-forward request and cancel makes: the global
// request with want-reply and a wait of up to 60000 ms for the answer.
#include <chrono>
#include <cstdint>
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

// Whether the connection behind the protocol has ended: nothing can be
// cancelled there any more, and nobody would answer.
bool remoteForwardConnectionEnded(const std::shared_ptr<orvanta::ssh::ConnectionProtocol>& connectionProtocol);

} // namespace client
