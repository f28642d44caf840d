/*
 * Lets two parties act on one connection through a single transport reference. The exchange side
 * is the wide one: it starts and ends exchanges, borrows the locks, installs keys and compression,
 * and resets counters and sequence numbers. The method side is narrow: it posts messages, has the
 * host key verified, asks for new keys or disconnects. A method receives that narrow side from
 * methodTransport().
 */
#pragma once
// What the key exchange reaches of its transport: TransportKeyExchange's Host
// and the running method's SshKeyExchange::Transport, both answered from the
// transport's own state and calls. An adapter with no state of its own: it
// lives inside its transport, and the method holds it through an aliasing
// pointer that keeps the transport alive.
#include "orvanta/ssh/SshKeyExchange.hpp"
#include "orvanta/ssh/TransportKeyExchange.hpp"

namespace orvanta::ssh {

// A forward declaration is enough because the class stores only a reference; the .cpp file, which
// reaches into the transport, includes the full type.
class TransportProtocol;

class TransportKeyExchangeHost final : public TransportKeyExchange::Host, public SshKeyExchange::Transport {
public:
    // Only binds the reference and calls nothing on it, so it can run while the transport is still
    // being constructed.
    explicit TransportKeyExchangeHost(TransportProtocol& transport) : transport_(transport) {}
    // A copy would refer to the same transport without being tied to its lifetime. Deleting the
    // copy operations also leaves the class without implicit moves.
    TransportKeyExchangeHost(const TransportKeyExchangeHost&) = delete;
    TransportKeyExchangeHost& operator=(const TransportKeyExchangeHost&) = delete;

    // ---- TransportKeyExchange::Host --------------------------------------
    void startKeyExchange() override;
    void sendKeyExchangeMessage(std::shared_ptr<common::sshd::SshMessage> message) override;
    void sendIdentification() override;
    void sendDisconnect(int32_t reason, const std::string& description) override;
    void refuse(const char* description) override;
    void refuseHostKey(const std::exception_ptr& error) override;
    // Final for the connection: input is stopped and the transport killed, and an exception from
    // that kill is logged instead of reaching the caller.
    void keysFailed(const std::exception_ptr& error) override;
    std::recursive_mutex& outgoingLock() override;
    std::mutex& incomingLock() override;
    bool exchangeMayStart() const override;
    void exchangeStarted() override;
    bool exchangeRunning() const override;
    void exchangeEnded() override;
    bool firstExchangeComplete() const override;
    void keysExchanged(const std::shared_ptr<SshKeyExchange>& method) override;
    void clearKeyExchangeQueue() override;
    void resetExchangeCounters() override;
    void installDirectionKeys(PacketDirection direction, std::unique_ptr<common::ssh::components::SshCipher> cipher,
                              std::unique_ptr<common::ssh::components::SshHmac> mac) override;
    // Separate from installDirectionKeys, so compression can be put in place at another moment
    // than the cipher and MAC of the same direction.
    void installCompression(PacketDirection direction,
                            std::unique_ptr<common::ssh::compression::SshCompression> compression) override;
    uint64_t resetSequence(PacketDirection direction) override;
    bool limitReached(PacketDirection direction, uint64_t bytes, uint64_t packets) override;
    std::string localIdentificationLine() const override;
    std::string remoteIdentificationLine() const override;
    std::shared_ptr<common::config::AdaptiveConfiguration> configuration() const override;
    std::string remoteEndpoint() const override;
    std::shared_ptr<SshKeyExchange::Transport> methodTransport() override;
    const void* eventSource() const override;
    void describeConnection(common::events::Event& event) const override;

    // ---- SshKeyExchange::Transport ---------------------------------------
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange) override;
    SshContext& getContext() override;
    void disconnect(int32_t reason, const std::string& description) override;
    bool verifyHostKey(SshKeyExchange& method) override;
    void sendNewKeys() override;

private:
    // Cannot be null or rebound; it stays valid only while the transport lives.
    TransportProtocol& transport_;
};

} // namespace orvanta::ssh
