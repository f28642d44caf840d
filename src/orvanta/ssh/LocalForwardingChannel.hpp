#pragma once
// "direct-tcpip": the channel of one socket accepted by a local TCP forward.
#include "orvanta/ssh/AbstractLocalSocketForwardingChannel.hpp"

#include <cstdint>
#include <string>

namespace orvanta::ssh {

class LocalForwardingChannel : public AbstractLocalSocketForwardingChannel {
public:
    static constexpr const char* CHANNEL_TYPE = "direct-tcpip";

    LocalForwardingChannel(const std::shared_ptr<Connection>& connection,
                           std::shared_ptr<common::nio::SocketChannel> socket, std::string hostToConnect,
                           int32_t portToConnect);

    std::string targetToConnect() const override { return hostToConnect_ + ":" + std::to_string(portToConnect_); }
    const std::string& getOriginatingHost() const noexcept { return originatingHost_; }

protected:
    // Host and port to connect, then the accepted socket's remote address and port.
    std::optional<std::vector<uint8_t>> createChannel() override;

private:
    const std::string hostToConnect_;
    const int32_t portToConnect_;
    std::string originatingHost_; // set when the payload is built
};

} // namespace orvanta::ssh
