#pragma once
// "forwarded-tcpip": a connection that reached one of this side's remote TCP
// forwards, connected here to that forward's destination.
#include "orvanta/ssh/AbstractRemoteSocketForwardingChannel.hpp"

#include <cstdint>
#include <string>

namespace orvanta::ssh {

class RemoteForwardingChannel : public AbstractRemoteSocketForwardingChannel {
public:
    static constexpr const char* CHANNEL_TYPE = "forwarded-tcpip";

    explicit RemoteForwardingChannel(const std::shared_ptr<Connection>& connection);

    std::string targetToConnect() const override;
    const std::string& getOriginatingHost() const noexcept { return originatingHost_; }

protected:
    // The address and port that were connected pick the forward: its bind
    // address must equal the address exactly and its bound port (0 when it
    // has none) the port.
    OpenResult openChannel(std::optional<std::vector<uint8_t>> requestData) override;
    // Non-blocking TCP of the address's family, no-delay on.
    virtual std::shared_ptr<common::nio::SocketChannel> createSocketChannel(int family);

private:
    std::optional<std::string> hostToConnect_;
    int32_t portToConnect_ = 0;
    std::string originatingHost_;
};

} // namespace orvanta::ssh
