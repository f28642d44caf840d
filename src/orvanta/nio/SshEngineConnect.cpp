// Outgoing connections and proxy handshakes; this build does not have them yet.
#include "orvanta/nio/SshEngine.hpp"

#include "common/util/Errors.hpp"

namespace orvanta::nio {

std::shared_ptr<ConnectRequestFuture> SshEngine::connect(const std::string&, int32_t, std::shared_ptr<ProtocolContext>,
                                                         int64_t) {
    throw common::util::IOException("not available in this build");
}

std::shared_ptr<ProtocolEngine> SshEngine::registerClientConnection(std::shared_ptr<ProtocolContext>,
                                                                    std::shared_ptr<common::nio::SocketChannel>,
                                                                    std::shared_ptr<ConnectRequestFuture>) {
    throw common::util::IOException("not available in this build");
}

std::shared_ptr<common::nio::SocketChannel> SshEngine::processOpenSocket(std::shared_ptr<common::nio::SocketChannel>,
                                                                         ProtocolContext&, const std::string&, int32_t) {
    throw common::util::IOException("not available in this build");
}

} // namespace orvanta::nio
