#pragma once
// The client against peers on loopback: an engine and a client context made
// for one test, the connect future, the host-key settings pointed at a
// known_hosts file of the session's own, and the process log in a file of the
// test's own (from the transport's live tests).
#include "client/KnownHosts.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/events/EventCodes.hpp"
#include "common/ssh/SshException.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/live/PeerTransportSupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace client_peer_test {

using namespace std::chrono_literals;

// server-sig-algs of sshd 9.2's EXT_INFO, with the default and the legacy configuration.
inline const std::set<std::string> SSHD_SIGNATURES{"ssh-ed25519",
                                                   "sk-ssh-ed25519@openssh.com",
                                                   "ecdsa-sha2-nistp256",
                                                   "ecdsa-sha2-nistp384",
                                                   "ecdsa-sha2-nistp521",
                                                   "sk-ecdsa-sha2-nistp256@openssh.com",
                                                   "webauthn-sk-ecdsa-sha2-nistp256@openssh.com",
                                                   "ssh-dss",
                                                   "ssh-rsa",
                                                   "rsa-sha2-256",
                                                   "rsa-sha2-512"};

// A user that exists here, so that servers answer "none" as for any account.
inline std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// Everything a channel stream gives until its end.
inline std::string readAll(orvanta::ssh::ChannelNG::ChannelInputStream& stream) {
    std::string out;
    std::vector<uint8_t> buffer(32768);
    while (true) {
        const auto n = stream.read(buffer, 0, buffer.size());
        if (n < 0) break;
        out.append(buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// The message and reason of the future's error, when it is an SshException.
struct FutureError {
    std::string message;
    std::optional<int32_t> reason;
};
inline FutureError errorOf(const orvanta::nio::ConnectRequestFuture& future) {
    FutureError out;
    const auto error = future.getLastError();
    if (!error) return out;
    try {
        std::rethrow_exception(error);
    } catch (const common::ssh::SshException& e) {
        out.message = e.what();
        out.reason = e.getReason();
    } catch (const std::exception& e) {
        out.message = e.what();
    } catch (...) {
    }
    return out;
}

// An engine and one client context; the transport is killed and the engine
// stopped at the end. The context reads the settings in force when it is made.
class ClientSession {
public:
    ClientSession() {
        engine = orvanta::nio::SshEngine::create();
        engine->startup({});
        context = std::make_shared<client::SshClientContext>(engine, common::ssh::SecurityLevel::WEAK);
        context->setUsername(localUser());
    }
    ~ClientSession() {
        if (transport_) transport_->kill();
        engine->shutdownNow(false, 0);
    }
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Connects and waits until the connect future is done (or 30 s passed).
    orvanta::nio::ConnectRequestFuture& connect(uint16_t port) {
        start(port);
        future->waitFor(30000ms);
        return *future;
    }
    // Starts the connect; the transport is made inside it, and kept here since
    // the context may let go of it once it closed.
    void start(uint16_t port) {
        future = engine->connect("127.0.0.1", port, context, 10000);
        transport_ = context->getTransport();
    }
    // The known_hosts file of this session (it need not exist), and the policy
    // of the next connect; both settings are put back when the session ends.
    std::filesystem::path knownHostsFile() const { return hostKeys_.path() / "known_hosts"; }
    void useKnownHosts(const std::filesystem::path& file, const std::string& policy = "strict") {
        hostKeySettings_.set(client::KnownHosts::FILE_SETTING, file.string());
        hostKeySettings_.set(client::KnownHosts::POLICY_SETTING, policy);
    }
    // "strict" against the session's file, made by ssh-keyscan for the port
    // (only the key types given, as in ssh-keyscan -t); recordAs names the
    // lines for another port (a relay's). Empty when done, else why not.
    std::string trustKeyscan(uint16_t port, const std::string& types = "", uint16_t recordAs = 0) {
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(port) +
                                                 (types.empty() ? "" : " -t " + types) + " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) return "ssh-keyscan found no key on port " + std::to_string(port);
        std::string lines = *out;
        if (recordAs) {
            const std::string from = "[127.0.0.1]:" + std::to_string(port), to = "[127.0.0.1]:" + std::to_string(recordAs);
            for (std::size_t at = 0; (at = lines.find(from, at)) != std::string::npos; at += to.size())
                lines.replace(at, from.size(), to);
        }
        testsupport::writeFile(knownHostsFile(), lines);
        useKnownHosts(knownHostsFile());
        return "";
    }
    std::shared_ptr<client::TransportProtocolClient> transport() const { return transport_; }
    std::shared_ptr<orvanta::ssh::Connection> connection() const {
        return std::dynamic_pointer_cast<orvanta::ssh::Connection>(future ? future->getConnection() : nullptr);
    }
    // Until the transport has run its close handling.
    bool closed() const {
        const auto t = transport();
        return t && testsupport::eventually(
                        [&] { return t->getTransportState() == orvanta::ssh::TransportState::STATE_CLOSED; }, 15s);
    }

    std::shared_ptr<orvanta::nio::SshEngine> engine;
    std::shared_ptr<client::SshClientContext> context;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future;

private:
    testsupport::ScratchDirectory hostKeys_;
    testsupport::SettingsScope hostKeySettings_;
    std::shared_ptr<client::TransportProtocolClient> transport_;
};

// One client-initiated re-key in the middle of a connection whose connect
// succeeded: started through the transport's test hook with a burst of IGNOREs
// behind it. Passes once the completion event fired again, the burst has gone
// out, and the connection is still open. A row of a table calls it in one line:
//   EXPECT_TRUE(client_peer_test::rekeyOnce(session));
inline testing::AssertionResult rekeyOnce(ClientSession& session, std::chrono::milliseconds wait = 20s) {
    const auto transport = session.transport();
    const auto connection = session.connection();
    if (!transport || !connection) return testing::AssertionFailure() << "no connection to re-key";
    const auto events = std::make_shared<transport_test::EventRecorder>();
    connection->addEventListener(events);
    struct Detach {
        std::shared_ptr<orvanta::ssh::Connection> connection;
        std::shared_ptr<transport_test::EventRecorder> events;
        ~Detach() { connection->removeEventListener(events); }
    } detach{connection, events};
    transport->testStartKeyExchange();
    transport->testPostIgnores(20, 1024);
    const auto completed = [&] {
        return events->count(common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) > 0;
    };
    if (!testsupport::eventually(completed, wait))
        return testing::AssertionFailure() << "the re-key did not complete";
    if (!testsupport::eventually([&] { return transport->queuedMessages() == 0; }, wait))
        return testing::AssertionFailure() << "the IGNOREs after the re-key were not written";
    if (!transport->isConnected()) return testing::AssertionFailure() << "the connection ended";
    return testing::AssertionSuccess();
}

} // namespace client_peer_test
