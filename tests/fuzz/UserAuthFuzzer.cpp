// The server's answers as the client's user-authentication service reads
// them, fed in memory to a fresh service over one transport with no socket:
// USERAUTH_FAILURE (its list and partial byte), SUCCESS, BANNER, PK_OK and
// any other id, with a public-key authenticator of a fixed Ed25519 pair
// handed over once "none" is answered. The input is a series of messages,
// each one length byte and that many bytes.
#include "client/AuthenticationProtocolClient.hpp"
#include "client/KeyPairAuthenticator.hpp"
#include "client/KnownHosts.hpp"
#include "client/NoneAuthenticator.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/ssh/SshException.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Writes what the service posts, then drops it.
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

struct Fixture {
    Fixture() {
        // Nothing of the machine's: no configuration file, no known_hosts file.
        common::util::ProcessSettings::set("zentrope.configName", "/dev/null");
        common::util::ProcessSettings::set(client::KnownHosts::FILE_SETTING, "/dev/null");
        context = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
        transport = std::make_shared<MemoryTransport>(context,
                                                      std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1"));
        transport->connectInMemory();
        transport->testSetSessionIdentifier(std::vector<uint8_t>(32, 7));
        pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519", 0);
    }
    std::shared_ptr<client::SshClientContext> context;
    std::shared_ptr<MemoryTransport> transport;
    common::ssh::components::SshKeyPair pair;
};

Fixture& fixture() {
    static Fixture* f = new Fixture(); // lives for the process, as the registry it joined
    return *f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& f = fixture();
    const auto auth = std::make_shared<client::AuthenticationProtocolClient>(f.transport, f.context, "fuzz");
    auth->start();
    bool handedOver = false;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const std::vector<uint8_t> message(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        if (message.empty()) continue;
        try {
            auth->processMessage(message);
            if (!handedOver && auth->getNoneAuthenticator()->isDone()) {
                handedOver = true;
                auth->addAuthentication(std::make_shared<client::KeyPairAuthenticator>(
                                            std::vector<common::ssh::components::SshKeyPair>{f.pair}),
                                        false);
            }
        } catch (const common::util::IOException&) { // a refusal is a correct answer
        } catch (const common::ssh::SshException&) {
        }
    }
    return 0;
}
