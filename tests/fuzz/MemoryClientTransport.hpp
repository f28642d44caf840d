#pragma once
// The client's transport with no socket, for the user-authentication fuzzers:
// what the service posts is written, then dropped.
#include "InMemoryWire.hpp"
#include "client/KnownHosts.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"

#include <cstdint>
#include <memory>

namespace fuzz_support {

class MemoryTransport final : public client::TransportProtocolClient {
public:
    using TransportProtocolClient::TransportProtocolClient;
    void connectInMemory() { onConnected(); }
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message) override { write(*message); }
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool) override { write(*message); }

private:
    static void write(common::sshd::SshMessage& message) {
        common::util::ByteBuffer buffer(65536);
        message.writeMessageIntoBuffer(buffer);
    }
};

// A client context that reads nothing of the machine's: no configuration
// file, no known_hosts file.
inline std::shared_ptr<client::SshClientContext> makeClientContext() {
    common::util::ProcessSettings::set("zentrope.configName", "/dev/null");
    common::util::ProcessSettings::set(client::KnownHosts::FILE_SETTING, "/dev/null");
    auto context = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
    context->setMaximumPacketLength(MAXIMUM_PACKET);
    return context;
}

// A context and its connected transport.
struct ClientInMemory {
    ClientInMemory() {
        context = makeClientContext();
        transport = std::make_shared<MemoryTransport>(context,
                                                      std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1"));
        transport->connectInMemory();
    }
    std::shared_ptr<client::SshClientContext> context;
    std::shared_ptr<MemoryTransport> transport;
};

} // namespace fuzz_support
