#pragma once
// A transport for testing the services above it, with no socket and no
// packets: it records each posted message with its key-exchange flag and lets
// the test write it (writeMessage), tell it that it was sent (fireMessageSent)
// and hand payloads to the service as if they had arrived (inject). Test code only.
#include "common/net/SocketAddress.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Uuid.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/DisconnectRequestFuture.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/SshTransport.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace transport_test {

class FakeTransport final : public orvanta::ssh::SshTransport {
public:
    struct Posted {
        std::shared_ptr<common::sshd::SshMessage> message;
        bool keyExchange;
        bool general; // through the general form, which counts as activity
    };

    FakeTransport()
        : uuid_(common::util::randomUuid()),
          authenticated_(std::make_shared<orvanta::ssh::AuthenticatedFuture>(uuid_)),
          disconnected_(std::make_shared<orvanta::ssh::DisconnectRequestFuture>()) {}

    std::string getUUID() const override { return uuid_; }
    common::net::SocketAddress getRemoteAddress() const override {
        return common::net::SocketAddress::numeric("127.0.0.1", 22);
    }
    common::net::SocketAddress getLocalAddress() const override {
        return common::net::SocketAddress::numeric("127.0.0.1", 40000);
    }
    std::string getRemoteIdentification() const override { return "SSH-2.0-FakeServer"; }
    orvanta::ssh::TransportState getTransportState() const override { return state_.load(); }
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() const override { return nullptr; }
    std::shared_ptr<orvanta::ssh::AuthenticatedFuture> getAuthenticatedFuture() const override {
        return authenticated_;
    }
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() const override { return disconnected_; }

    void postMessage(std::shared_ptr<common::sshd::SshMessage> message) override { record(std::move(message), false, true); }
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange) override {
        record(std::move(message), keyExchange, false);
    }
    void disconnect(int32_t reason, const std::string& description) override {
        {
            std::scoped_lock lock(mutex_);
            disconnects_.emplace_back(reason, description);
        }
        close();
    }
    bool isSelectorThread() const override { return selectorThread_.load(); }
    // Makes every thread count as the socket's selector thread.
    void setSelectorThread(bool value) { selectorThread_.store(value); }
    void kill() override {
        kills_++;
        close();
    }

    // The service that inject hands payloads to.
    void setService(std::shared_ptr<orvanta::ssh::Service> service) {
        std::scoped_lock lock(mutex_);
        service_ = std::move(service);
    }
    // As the active-service task does: false when the service did not take it.
    bool inject(const std::vector<uint8_t>& payload) {
        std::shared_ptr<orvanta::ssh::Service> service;
        {
            std::scoped_lock lock(mutex_);
            service = service_;
        }
        if (!service) throw std::logic_error("no service to inject into");
        return service->processMessage(payload);
    }

    std::vector<Posted> posted() const {
        std::scoped_lock lock(mutex_);
        return posted_;
    }
    // The payload that the posted message writes, id first.
    std::vector<uint8_t> writeMessage(std::size_t index, std::size_t capacity = 65536) const {
        common::util::ByteBuffer buffer(capacity);
        posted().at(index).message->writeMessageIntoBuffer(buffer);
        buffer.flip();
        const auto bytes = buffer.remainingBytes();
        return {bytes.begin(), bytes.end()};
    }
    // Tells the posted message that it left in the packet with that number.
    void fireMessageSent(std::size_t index, uint64_t sequenceNumber) const {
        posted().at(index).message->messageSent(sequenceNumber);
    }
    std::vector<std::pair<int32_t, std::string>> disconnects() const {
        std::scoped_lock lock(mutex_);
        return disconnects_;
    }
    int kills() const { return kills_.load(); }
    void close() {
        state_.store(orvanta::ssh::TransportState::STATE_CLOSED);
        if (!disconnected_->isDone()) disconnected_->done(true);
    }

private:
    void record(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange, bool general) {
        std::scoped_lock lock(mutex_);
        posted_.push_back({std::move(message), keyExchange, general});
    }

    const std::string uuid_;
    const std::shared_ptr<orvanta::ssh::AuthenticatedFuture> authenticated_;
    const std::shared_ptr<orvanta::ssh::DisconnectRequestFuture> disconnected_;
    std::atomic<orvanta::ssh::TransportState> state_{orvanta::ssh::TransportState::STATE_CONNECTED};
    std::atomic<int> kills_{0};
    std::atomic<bool> selectorThread_{false};
    mutable std::mutex mutex_;
    std::vector<Posted> posted_;
    std::vector<std::pair<int32_t, std::string>> disconnects_;
    std::shared_ptr<orvanta::ssh::Service> service_;
};

} // namespace transport_test
