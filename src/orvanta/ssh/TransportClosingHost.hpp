#pragma once
// What the closing reaches of its transport, socket and connection:
// TransportClosing's Host, answered from the transport's state. An adapter
// with no state of its own, living inside its transport.
#include "orvanta/ssh/TransportClosing.hpp"

namespace orvanta::ssh {

class TransportProtocol;

class TransportClosingHost final : public TransportClosing::Host {
public:
    explicit TransportClosingHost(TransportProtocol& transport) : transport_(transport) {}
    TransportClosingHost(const TransportClosingHost&) = delete;
    TransportClosingHost& operator=(const TransportClosingHost&) = delete;

    void postDisconnect(int32_t reason, const std::string& description) override;
    bool claimClose() override;
    void enterClosedState() override;
    bool isOpen() const override;
    bool hasConnection() const override;
    void connectionEnded(const std::optional<std::string>& reason) override;
    bool onSelectorThread() const override;
    bool engineClose() override;
    bool halfClose() override;
    void schedule(std::chrono::milliseconds delay, std::function<void()> task) override;
    void releaseSocket() override;
    void dropQueued() override;
    void stopService() override;
    void reportRemoteDisconnect(const std::string& description) override;
    void queueCleanup() override;
    std::string remoteHostForLog() const override;

private:
    TransportProtocol& transport_;
};

} // namespace orvanta::ssh
