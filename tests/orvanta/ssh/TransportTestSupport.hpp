/*
 * Lets code that uses a transport or a key exchange be tested without sockets or real
 * cryptography. TestSshContext registers the factory of TestKeyExchange, and an exchange made from
 * it stores what init() receives, then takes its secret and hash from static presets when the
 * reply message arrives. Those presets therefore have to be set before that message. TestTransport
 * works on its own: it records calls, and its close() moves the state and the disconnect future
 * together. TestConnectionProtocol hands out the transport it was given and counts channel
 * openings.
 */
#pragma once
// Test doubles for the transport library: a context with one key-exchange
// method of its own, a transport behind the transport's view, and a
// connection protocol. Test code only.
#include "common/net/SocketAddress.hpp"
#include "common/ssh/AbstractRequestFuture.hpp"
#include "common/ssh/components/ComponentInstanceFactory.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Uuid.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/ProtocolEngine.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/ConnectionService.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"
#include "orvanta/ssh/SshTransport.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace transport_test {

// A method of fixed K and H: init posts nothing; a message with the id REPLY
// (31) is its reply, after which it posts NEWKEYS. K_S and the signature are
// whatever the test sets.
class TestKeyExchange final : public orvanta::ssh::SshKeyExchange {
public:
    static constexpr uint8_t REPLY = 31;

    // The same string as in Factory::getKeys(), so the name an exchange reports is the key it is
    // found under. Change both together.
    std::string getAlgorithm() const override { return "test-kex@zentrope.dev"; }
    int32_t getPriority() const override { return 1; }
    common::ssh::SecurityLevel getSecurityLevel() const override { return common::ssh::SecurityLevel::STRONG; }
    std::string getProvider() const override { return ""; }
    // Only stores its arguments for the test to inspect. The two host key arguments are dropped,
    // and nothing is sent.
    void init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport, const std::string& clientId,
              const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
              const std::vector<uint8_t>& serverKexInit, std::shared_ptr<common::ssh::components::SshPrivateKey>,
              std::shared_ptr<common::ssh::components::SshPublicKey>, bool firstPacketFollows,
              bool useFirstPacket) override;
    bool processMessage(const std::vector<uint8_t>& message) override;
    bool consumesMessage(int32_t id) const override { return id == REPLY; }
    void test() override {}
    // Copies the preset, so the identifications and KEXINIT payloads stored by init() have no
    // influence on the hash.
    void calculateExchangeHash() override { exchangeHash = fixedHash; }
    std::vector<uint8_t> getSecret() const override { return secret; }
    std::vector<uint8_t> getExchangeHash() const override { return exchangeHash; }
    std::string getHashAlgorithm() const override { return hashAlgorithm; }
    std::vector<uint8_t> getHostKey() const override { return hostKey; }
    std::vector<uint8_t> getSignature() const override { return signature; }

    // What the next made method starts with; set before the exchange.
    static inline std::vector<uint8_t> fixedSecret{0x5a, 0x01, 0x02, 0x03};
    // 32 bytes, the length of a SHA-256 digest, in step with the default hashAlgorithm. Being
    // static, a changed preset stays in force for later tests in the process until it is set back.
    static inline std::vector<uint8_t> fixedHash = std::vector<uint8_t>(32, 0x3c);
    // Off by default, as hostKey and signature start empty and give the transport nothing to
    // verify.
    static inline bool verifyHostKey = false; // ask the transport to verify K_S

    // Empty until the reply has been processed; exchangeHash likewise.
    std::vector<uint8_t> secret;
    std::vector<uint8_t> exchangeHash;
    std::string hashAlgorithm = "SHA-256";
    std::vector<uint8_t> hostKey;
    std::vector<uint8_t> signature;
    std::string clientId, serverId;
    std::vector<uint8_t> clientKexInit, serverKexInit;
    bool firstPacketFollows = false, useFirstPacket = false;
    // Weak, so that an exchange does not keep its transport alive. processMessage() copes with a
    // transport that has gone.
    std::weak_ptr<orvanta::ssh::SshKeyExchange::Transport> transport;

    class Factory final : public common::ssh::components::ComponentInstanceFactory<orvanta::ssh::SshKeyExchange> {
    public:
        // The table makes the instance, out of the test's reach, which is why the presets are
        // static members and not constructor arguments.
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override {
            return std::make_unique<TestKeyExchange>();
        }
        std::vector<std::string> getKeys() const override { return {"test-kex@zentrope.dev"}; }
    };
};

inline void TestKeyExchange::init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> t, const std::string& c,
                                  const std::string& s, const std::vector<uint8_t>& ic,
                                  const std::vector<uint8_t>& is, std::shared_ptr<common::ssh::components::SshPrivateKey>,
                                  std::shared_ptr<common::ssh::components::SshPublicKey>, bool follows, bool use) {
    transport = t;
    clientId = c;
    serverId = s;
    clientKexInit = ic;
    serverKexInit = is;
    firstPacketFollows = follows;
    useFirstPacket = use;
}

// False means the message is not for this method: it is empty or has another id. True means it was
// consumed, even if the transport is gone or the host key was refused.
inline bool TestKeyExchange::processMessage(const std::vector<uint8_t>& message) {
    if (message.empty() || message[0] != REPLY) return false;
    // Secret and hash are in place before the transport is called, since verifyHostKey() receives
    // this object and can read them through the getters.
    secret = fixedSecret;
    calculateExchangeHash();
    setHandledReply();
    auto t = transport.lock();
    if (!t) return true;
    // A refused key ends the exchange here without NEWKEYS. Reporting the refusal is left to the
    // transport.
    if (verifyHostKey && !t->verifyHostKey(*this)) return true;
    t->sendNewKeys();
    return true;
}

// A context whose key-exchange table holds the test method; it makes no engines.
class TestSshContext : public orvanta::ssh::SshContext {
public:
    // Virtual calls made during this constructor resolve to this class, so its
    // configureKeyExchanges() applies. An override in a derived class would not be reached from
    // here.
    explicit TestSshContext(std::shared_ptr<orvanta::nio::SshEngine> engine = nullptr) {
        if (engine) setEngine(std::move(engine));
        initializeTables();
    }

    // Throws so that an unintended connect is noticed. A derived context that does connect
    // overrides this.
    std::shared_ptr<orvanta::nio::ProtocolEngine> createEngine(
        std::shared_ptr<orvanta::nio::ConnectRequestFuture>) override {
        throw common::util::IllegalStateException("A test context makes no engines");
    }

protected:
    // The base version is not called, so this override adds the test method alone.
    void configureKeyExchanges() override {
        supportedKeyExchanges().add(std::make_shared<TestKeyExchange::Factory>());
    }
};

// A transport that records what it is asked to do and answers what the test set.
class TestTransport final : public orvanta::ssh::SshTransport {
public:
    // The addresses are only values; no socket is opened. remoteHost is separate from the numeric
    // address, so a test can give a host name while the address stays 127.0.0.1.
    explicit TestTransport(int32_t remotePort = 22, std::string remoteHost = "127.0.0.1")
        : uuid_(common::util::randomUuid()),
          remote_(common::net::SocketAddress::numeric("127.0.0.1", remotePort)),
          local_(common::net::SocketAddress::numeric("127.0.0.1", 40000)),
          remoteHost_(std::move(remoteHost)),
          authenticated_(std::make_shared<orvanta::ssh::AuthenticatedFuture>(uuid_)),
          disconnected_(std::make_shared<Future>()) {}

    std::string getUUID() const override { return uuid_; }
    common::net::SocketAddress getRemoteAddress() const override { return remote_; }
    common::net::SocketAddress getLocalAddress() const override { return local_; }
    std::string getRemoteHost() const override { return remoteHost_; }
    std::string getRemoteIdentification() const override {
        std::scoped_lock lock(mutex_);
        return identification_;
    }
    orvanta::ssh::TransportState getTransportState() const override { return state_.load(); }
    // Always null, so code under test has to cope with a transport that has no host key.
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() const override { return nullptr; }
    // Nothing in this class completes this future. It stays pending until the test or the code
    // under test does so.
    std::shared_ptr<orvanta::ssh::AuthenticatedFuture> getAuthenticatedFuture() const override {
        return authenticated_;
    }
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() const override {
        return disconnected_;
    }

    // Completes the disconnect future unless the test wants a DISCONNECT that never goes out.
    void disconnect(int32_t reason, const std::string& description) override {
        {
            // The lock covers the recording only. It is released before close(), so whatever the
            // completed future sets off can call disconnects() without a deadlock.
            std::scoped_lock lock(mutex_);
            disconnects_.emplace_back(reason, description);
        }
        // With the flag set, the state and the future stay as they were, and only kill() or
        // close() ends the transport. That lets a test exercise a caller's timeout.
        if (!hangOnDisconnect) close();
    }
    void kill() override {
        kills_++;
        close();
    }
    // Messages are counted and dropped; nothing is kept for a test to compare.
    void postMessage(std::shared_ptr<common::sshd::SshMessage>) override { posts_++; }
    void postMessage(std::shared_ptr<common::sshd::SshMessage>, bool) override { posts_++; }

    void setRemoteIdentification(std::string line) {
        std::scoped_lock lock(mutex_);
        identification_ = std::move(line);
    }
    // The state is stored before the future completes, so whoever the future wakes already sees
    // STATE_CLOSED. A repeated call finds the future done and leaves it alone.
    void close() {
        state_.store(orvanta::ssh::TransportState::STATE_CLOSED);
        if (!disconnected_->isDone()) disconnected_->done(true);
    }
    // Returns a copy in call order, which the caller can examine while further calls are recorded.
    std::vector<std::pair<int32_t, std::string>> disconnects() const {
        std::scoped_lock lock(mutex_);
        return disconnects_;
    }
    int kills() const { return kills_.load(); }

    bool hangOnDisconnect = false; // set before use

private:
    class Future final : public common::ssh::AbstractRequestFuture {};

    // Declared before authenticated_, whose initializer reads it: members are initialized in order
    // of declaration.
    const std::string uuid_;
    const common::net::SocketAddress remote_;
    const common::net::SocketAddress local_;
    const std::string remoteHost_;
    const std::shared_ptr<orvanta::ssh::AuthenticatedFuture> authenticated_;
    const std::shared_ptr<Future> disconnected_;
    std::atomic<orvanta::ssh::TransportState> state_{orvanta::ssh::TransportState::STATE_IDENTIFYING};
    std::atomic<int> kills_{0};
    std::atomic<int> posts_{0};
    // Guards identification_ and disconnects_; mutable because const getters lock it. The state
    // and the counters are atomics and need no lock.
    mutable std::mutex mutex_;
    std::string identification_;
    std::vector<std::pair<int32_t, std::string>> disconnects_;
};

class TestConnectionProtocol final : public orvanta::ssh::ConnectionService {
public:
    explicit TestConnectionProtocol(std::shared_ptr<orvanta::ssh::SshTransport> transport)
        : transport_(std::move(transport)) {}
    std::shared_ptr<orvanta::ssh::SshTransport> getTransport() const override { return transport_; }
    // The channel is neither kept nor answered, so it gets no confirmation or failure from here.
    void openChannel(const std::shared_ptr<orvanta::ssh::ChannelNG>&) override { opened++; }

    std::atomic<int> opened{0};

private:
    // A strong reference: the transport lives at least as long as this service. TestTransport does
    // not point back, so no cycle forms.
    const std::shared_ptr<orvanta::ssh::SshTransport> transport_;
};

} // namespace transport_test
