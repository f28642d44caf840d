#pragma once
// The transport's own messages and tasks, seen by the transport's sources
// only: the identification line, the write callback that runs messageSent,
// the active service's task and the tasks of the end.
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteBuffer.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::ssh {

// The line goes out unframed; once written the exchange may start.
class TransportProtocol::IdentificationMessage final : public common::sshd::SshMessage {
public:
    explicit IdentificationMessage(std::shared_ptr<TransportProtocol> transport) : transport_(std::move(transport)) {}

    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
        const std::string& line = transport_->localIdentification_;
        buffer.put(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        return true;
    }
    void messageSent(uint64_t) override { transport_->identificationWritten(); }
    std::size_t heldBytes() const override { return transport_->localIdentification_.size(); }

private:
    const std::shared_ptr<TransportProtocol> transport_;
};

// Runs the message's messageSent once its bytes have left (inside the write
// event, under the socket connection's monitor).
class TransportProtocol::PacketWriteCallback final : public orvanta::nio::SocketWriteCallback {
public:
    PacketWriteCallback(std::shared_ptr<TransportProtocol> transport, std::shared_ptr<common::sshd::SshMessage> message,
                        uint64_t sequenceNumber)
        : transport_(std::move(transport)), message_(std::move(message)), sequenceNumber_(sequenceNumber) {}

    void completedWrite() override {
        if (!message_) return;
        try {
            message_->messageSent(sequenceNumber_);
        } catch (const common::ssh::SshException&) {
            common::logger::Log::error("Failed during messageSent", std::current_exception());
            transport_->disconnect(reasons::PROTOCOL_ERROR, reasons::INTERNAL_ERROR);
        }
    }

private:
    const std::shared_ptr<TransportProtocol> transport_;
    const std::shared_ptr<common::sshd::SshMessage> message_;
    const uint64_t sequenceNumber_;
};

class TransportProtocol::ActiveServiceTask final : public common::ssh::ConnectionAwareTask {
public:
    ActiveServiceTask(std::shared_ptr<Connection> connection, std::shared_ptr<TransportProtocol> transport,
                      std::shared_ptr<const std::vector<uint8_t>> message, int32_t id, uint64_t sequenceNumber,
                      std::size_t backlogBytes)
        : ConnectionAwareTask(std::move(connection)),
          transport_(std::move(transport)),
          message_(std::move(message)),
          id_(id),
          sequenceNumber_(sequenceNumber),
          backlogBytes_(backlogBytes) {}

    // Takes the message's bytes out of the backlog, once: when the task has
    // run, or when its queueing failed (a refused run keeps it queued for
    // the next pool, and it must not leave twice).
    void leaveBacklog() noexcept {
        if (!left_.exchange(true)) transport_->leaveBacklog(backlogBytes_);
    }

protected:
    void doTask() override {
        struct Taken { // out of the backlog whatever the service did
            ActiveServiceTask& task;
            ~Taken() { task.leaveBacklog(); }
        } taken{*this};
        transport_->processActiveServiceMessage(message_, id_, sequenceNumber_);
    }

private:
    const std::shared_ptr<TransportProtocol> transport_;
    const std::shared_ptr<const std::vector<uint8_t>> message_;
    const int32_t id_;
    const uint64_t sequenceNumber_;
    const std::size_t backlogBytes_;
    std::atomic<bool> left_{false};
};

class TransportProtocol::DisconnectedEventTask final : public common::ssh::ConnectionAwareTask {
public:
    DisconnectedEventTask(std::shared_ptr<Connection> connection, std::shared_ptr<TransportProtocol> transport)
        : ConnectionAwareTask(connection), connection_(std::move(connection)), transport_(std::move(transport)) {}

protected:
    void doTask() override {
        common::events::Event event(this, common::events::EventCodes::EVENT_DISCONNECTED, true);
        event.addAttribute("CONNECTION", connection_);
        const auto started = transport_->closing().disconnectStarted();
        if (started) event.addAttribute("OP_STARTED", *started);
        else event.addAttribute("OP_STARTED", nullptr);
        event.addAttribute("OP_FINISHED", std::chrono::system_clock::now());
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
        transport_->disconnected();
        transport_->onDisconnected();
    }

private:
    const std::shared_ptr<Connection> connection_;
    const std::shared_ptr<TransportProtocol> transport_;
};


// A plain task, run wrapped and bound to the connection.
// The end's clean-up: the queues asked to clean up, then the disconnected
// event; the clean-ups of all transports one at a time.
struct TransportProtocol::CloseCleanupTask {
    std::shared_ptr<TransportProtocol> transport;
    void operator()() const {
        std::scoped_lock lock(cleanupLock_);
        transport->cleanupOperations(
            std::make_shared<DisconnectedEventTask>(transport->getConnectionInstance(), transport));
    }
};

// The event of the peer's DISCONNECT.
struct TransportProtocol::RemoteDisconnectEventTask {
    std::string reason;
    std::shared_ptr<TransportProtocol> transport;
    void operator()() const {
        common::events::Event event(transport.get(), common::events::EventCodes::EVENT_RECEIVED_DISCONNECT, true);
        event.addAttribute("REASON", reason);
        event.addAttribute("CONNECTION", transport->getConnectionInstance());
        const auto started = transport->closing().disconnectStarted();
        if (started) event.addAttribute("OP_STARTED", *started);
        else event.addAttribute("OP_STARTED", nullptr);
        event.addAttribute("OP_FINISHED", std::chrono::system_clock::now());
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
    }
};

} // namespace orvanta::ssh
