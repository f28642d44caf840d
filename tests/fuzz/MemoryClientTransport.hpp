#pragma once
// The client's transport with no socket, for the user-authentication fuzzers:
// what the service posts is written, then dropped.
#include "FuzzerFlags.hpp"
#include "InMemoryWire.hpp"
#include "client/KnownHosts.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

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

// libFuzzer's start-up hook for a fuzzer on a connection kept across inputs:
// libFuzzer's leak check after each input turned off, since a connection
// outlives the input that made it by design (the leak check at the exit
// stays), then the fuzzer's own flags.
inline int startOnReusedConnections(int* argc, char*** argv, std::initializer_list<const char*> flags = {}) {
    std::vector<const char*> all{"-detect_leaks=0"};
    all.insert(all.end(), flags.begin(), flags.end());
    return startWithFlags(argc, argv, all);
}

} // namespace fuzz_support
