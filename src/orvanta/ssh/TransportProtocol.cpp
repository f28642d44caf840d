#include "orvanta/ssh/TransportProtocol.hpp"

#include "common/config/AdaptiveConfiguration.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/Log.hpp"
#include "common/nio/WriteOperationRequest.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/ExecutorOperationQueues.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/compression/SshCompression.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/SecureBytes.hpp"
#include "common/util/Uuid.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/IdleStateManager.hpp"
#include "orvanta/nio/MonotonicClock.hpp"
#include "orvanta/nio/SocketConnection.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"
#include "orvanta/ssh/DisconnectRequestFuture.hpp"
#include "orvanta/ssh/IdentificationReader.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/PacketDump.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iostream>
#include <typeinfo>
#include <utility>

namespace orvanta::ssh {
namespace {

using common::logger::Log;
using common::util::ByteBuffer;
using Clock = std::chrono::system_clock;

const int32_t ACTIVE_SERVICE_IN =
    common::ssh::ExecutorOperationQueues::generateUniqueQueue("TransportProtocol.activeService.in");

constexpr const char* FAIL_ON_UNIMPLEMENTED = "zentrope.failOnUnimplemented";

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The console of the process is standard error: standard output may carry MCP.
void printTrace(const std::exception_ptr& error) {
    std::cerr << common::logger::DefaultLoggerContext::formatError(error) << '\n' << std::flush;
}

void putUint32(std::vector<uint8_t>& out, uint64_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

std::string trimmed(std::string_view text) {
    const auto blank = [](unsigned char c) { return c <= ' '; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

} // namespace

std::mutex TransportProtocol::cleanupLock_;

int32_t TransportProtocol::activeServiceQueue() {
    return ACTIVE_SERVICE_IN;
}

// ---- Messages ------------------------------------------------------------

class TransportProtocol::IdentificationMessage final : public common::sshd::SshMessage {
public:
    explicit IdentificationMessage(std::shared_ptr<TransportProtocol> transport) : transport_(std::move(transport)) {}

    bool writeMessageIntoBuffer(ByteBuffer& buffer) override {
        const std::string& line = transport_->localIdentification_;
        buffer.put(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        return true;
    }
    void messageSent(uint64_t) override { transport_->identificationWritten(); }

private:
    const std::shared_ptr<TransportProtocol> transport_;
};

TransportProtocol::DisconnectMessage::DisconnectMessage(std::shared_ptr<TransportProtocol> transport, int32_t reason,
                                                        std::string description)
    : transport_(std::move(transport)), reason_(reason), description_(std::move(description)) {}

bool TransportProtocol::DisconnectMessage::writeMessageIntoBuffer(ByteBuffer& buffer) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(SSH_MSG_DISCONNECT)};
    putUint32(payload, static_cast<uint32_t>(reason_));
    putUint32(payload, description_.size()); // the UTF-8 bytes, not the characters
    payload.insert(payload.end(), description_.begin(), description_.end());
    putUint32(payload, 0); // no language tag
    buffer.put(payload);
    return true;
}

void TransportProtocol::DisconnectMessage::messageSent(uint64_t) {
    transport_->disconnectSent(reason_, description_);
}

TransportProtocol::IgnoreMessage::IgnoreMessage(std::shared_ptr<SshContext> context) : context_(std::move(context)) {}

bool TransportProtocol::IgnoreMessage::writeMessageIntoBuffer(ByteBuffer& buffer) {
    const int32_t configured = context_->getKeepAliveDataMaxLength();
    if (configured < 0)
        throw common::util::IllegalArgumentException("Negative keep-alive data length " + std::to_string(configured));
    const int32_t max = std::min(configured, KEEP_ALIVE_DATA_LIMIT);
    common::util::SecureBytes random(static_cast<std::size_t>(max) + 4);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw common::util::IllegalStateException("No random bytes for the keep-alive");
    // n = floor((max + 1) * r), r uniform in [0, 1) from the last 4 bytes.
    const uint64_t r = (uint64_t{random[max]} << 24) | (uint64_t{random[max + 1]} << 16) |
                       (uint64_t{random[max + 2]} << 8) | uint64_t{random[max + 3]};
    const auto n = static_cast<std::size_t>((r * (static_cast<uint64_t>(max) + 1)) >> 32);
    common::util::SecureBytes payload;
    payload.reserve(5 + n);
    payload.push_back(static_cast<uint8_t>(SSH_MSG_IGNORE));
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(n >> shift));
    payload.insert(payload.end(), random.begin(), random.begin() + static_cast<std::ptrdiff_t>(n));
    buffer.put(payload);
    return true;
}

void TransportProtocol::IgnoreMessage::messageSent(uint64_t) {
    std::string idleLog;
    if (auto transport = transport_.lock())
        if (auto service = transport->getActiveService()) idleLog = service->getIdleLog();
    Log::debug("Sent SSH_MSG_IGNORE {}", idleLog);
}

bool TransportProtocol::UnimplementedMessage::writeMessageIntoBuffer(ByteBuffer& buffer) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(SSH_MSG_UNIMPLEMENTED)};
    putUint32(payload, sequenceNumber_ & 0xFFFFFFFFu);
    buffer.put(payload);
    return true;
}

void TransportProtocol::UnimplementedMessage::messageSent(uint64_t) {
    Log::debug("Sent SSH_MSG_UNIMPLEMENTED");
}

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
            Log::error("Failed during messageSent", std::current_exception());
            transport_->disconnect(PROTOCOL_ERROR, "Internal error");
        }
    }

private:
    const std::shared_ptr<TransportProtocol> transport_;
    const std::shared_ptr<common::sshd::SshMessage> message_;
    const uint64_t sequenceNumber_;
};

// ---- Tasks ---------------------------------------------------------------

class TransportProtocol::ActiveServiceTask final : public common::ssh::ConnectionAwareTask {
public:
    ActiveServiceTask(std::shared_ptr<Connection> connection, std::shared_ptr<TransportProtocol> transport,
                      std::vector<uint8_t> message, int32_t id, uint64_t sequenceNumber)
        : ConnectionAwareTask(std::move(connection)),
          transport_(std::move(transport)),
          message_(std::move(message)),
          id_(id),
          sequenceNumber_(sequenceNumber) {}

protected:
    void doTask() override { transport_->processActiveServiceMessage(message_, id_, sequenceNumber_); }

private:
    const std::shared_ptr<TransportProtocol> transport_;
    const std::vector<uint8_t> message_;
    const int32_t id_;
    const uint64_t sequenceNumber_;
};

class TransportProtocol::DisconnectedEventTask final : public common::ssh::ConnectionAwareTask {
public:
    DisconnectedEventTask(std::shared_ptr<Connection> connection, std::shared_ptr<TransportProtocol> transport)
        : ConnectionAwareTask(connection), connection_(std::move(connection)), transport_(std::move(transport)) {}

protected:
    void doTask() override {
        common::events::Event event(this, common::events::EventCodes::EVENT_DISCONNECTED, true);
        event.addAttribute("CONNECTION", connection_);
        const auto started = transport_->disconnectStarted();
        if (started) event.addAttribute("OP_STARTED", *started);
        else event.addAttribute("OP_STARTED", nullptr);
        event.addAttribute("OP_FINISHED", Clock::now());
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
        transport_->disconnected();
        transport_->onDisconnected();
    }

private:
    const std::shared_ptr<Connection> connection_;
    const std::shared_ptr<TransportProtocol> transport_;
};

// A plain task, run wrapped and bound to the connection.
struct TransportProtocol::CloseCleanupTask {
    std::shared_ptr<TransportProtocol> transport;
    void operator()() const { transport->cleanup(); }
};

struct TransportProtocol::RemoteDisconnectEventTask {
    std::string reason;
    std::shared_ptr<TransportProtocol> transport;
    void operator()() const { transport->fireRemoteDisconnect(reason); }
};

// ---- Construction --------------------------------------------------------

TransportProtocol::TransportProtocol(std::shared_ptr<SshContext> context,
                                     std::shared_ptr<orvanta::nio::ConnectRequestFuture> future)
    : ExecutorOperationSupport("transport-protocol"),
      context_(std::move(context)),
      connectFuture_(std::move(future)),
      uuid_(common::util::randomUuid()),
      created_(Clock::now()),
      disconnectFuture_(std::make_shared<DisconnectRequestFuture>()),
      authenticatedFuture_(std::make_shared<AuthenticatedFuture>(uuid_)),
      lastActivity_(orvanta::nio::monotonicMillis()),
      lastServiceIdle_(orvanta::nio::monotonicMillis()),
      localIdentification_("SSH-2.0-"),
      identification_(std::make_unique<IdentificationReader>()),
      codec_(std::make_unique<PacketCodec>(context_ ? context_->getMaximumPacketLength() : 0)) {
    if (!context_) throw common::util::IllegalArgumentException("A transport needs a context");
    keepAliveMessage_ = std::make_shared<IgnoreMessage>(context_);
    configuration_ = common::config::AdaptiveConfiguration::getConfiguration();
}

TransportProtocol::~TransportProtocol() = default;

SshContext& TransportProtocol::getContext() {
    return *context_;
}

// ---- Connect -------------------------------------------------------------

void TransportProtocol::onSocketConnect(const std::shared_ptr<orvanta::nio::SocketConnection>& connection) {
    try {
        {
            std::scoped_lock lock(fieldsMutex_);
            socketConnection_ = connection;
            if (connection) {
                remoteAddress_ = connection->getRemoteAddress();
                localAddress_ = connection->getLocalAddress();
            }
        }
        Log::info("Connnection created {} on interface {}", getRemoteAddress().toString(),
                  getLocalAddress().toString());
        keepAliveMessage_->transport_ = weak_from_this();
        if (connection)
            connection->getIdleStates().registerListener(
                std::static_pointer_cast<orvanta::nio::IdleStateListener>(shared_from_this()));
        onConnected();
        if (!identificationSent_.load()) {
            common::events::Event event(this, common::events::EventCodes::EVENT_CONNECTED, true);
            event.addAttribute("CONNECTION", getConnectionInstance());
            event.addAttribute("OP_STARTED", created_);
            event.addAttribute("OP_FINISHED", Clock::now());
            common::events::EventServiceImplementation::getInstance().fireEvent(event);
            localIdentification_ += context_->getSoftwareVersionComments() + "\r\n";
            sendLocalIdentification();
        }
    } catch (...) {
        const auto error = std::current_exception();
        Log::debug("Connection set-up failed", error);
        try {
            closeSocket(); // first, so the waiter wakes to a closed socket
        } catch (...) {
            Log::debug("Close handling failed", std::current_exception());
        }
        if (connectFuture_) connectFuture_->failed(error);
    }
}

// ---- Identification ------------------------------------------------------

void TransportProtocol::sendLocalIdentification() {
    std::scoped_lock lock(monitor_);
    if (identificationQueued_ || closeHandled_) return;
    identificationQueued_ = true;
    postMessage(std::make_shared<IdentificationMessage>(shared_from_this()));
}

void TransportProtocol::identificationWritten() {
    Log::debug("Sent local identification string {}", trimmed(localIdentification_));
    identificationSent_.store(true);
    if (remoteVersionAccepted_.load()) sendKeyExchangeInit();
}

void TransportProtocol::negotiateProtocol(ByteBuffer& buffer) {
    if (remoteVersionAccepted_.load()) {
        processBinaryPackets(buffer);
        return;
    }
    try {
        if (!identification_->read(buffer)) return; // the partial line waits for more
        {
            const auto& line = identification_->getLine();
            std::scoped_lock lock(fieldsMutex_);
            remoteIdentification_.assign(line.begin(), line.end());
        }
        if (!startBinaryProtocol()) return;
        if (!identificationSent_.load()) return; // the rest is offered again after our line is written
        sendKeyExchangeInit();
    } catch (...) {
        Log::debug("Bad value in negotiation string!", std::current_exception());
        closeSocket();
        return;
    }
    processBinaryPackets(buffer);
}

bool TransportProtocol::startBinaryProtocol() {
    const auto remote = getRemoteAddress();
    const bool known = getConnectionInstance() != nullptr;
    Log::info("Connnection {}:{} identifies itself as {}", known ? remote.getHostString() : std::string(),
              known ? std::to_string(remote.getPort()) : std::string(), getRemoteIdentification());
    sendLocalIdentification();
    if (!identification_->isVersionAccepted()) {
        Log::debug("Remote client reported an invalid protocol version!");
        closeSocket();
        return false;
    }
    Log::debug("Remote client version OK");
    remoteVersionAccepted_.store(true);
    common::events::Event event(this, common::events::EventCodes::EVENT_NEGOTIATED_PROTOCOL, true);
    event.addAttribute("CONNECTION", getConnectionInstance());
    event.addAttribute("OP_STARTED", created_);
    event.addAttribute("OP_FINISHED", Clock::now());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
    return true;
}

void TransportProtocol::sendKeyExchangeInit() {}

void TransportProtocol::performKeyExchange(const std::vector<uint8_t>&) {}

// ---- Reading -------------------------------------------------------------

bool TransportProtocol::onSocketRead(ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::trace("Processing APPLICATION READ data");
    try {
        switch (getTransportState()) {
        case TransportState::STATE_IDENTIFYING:
            negotiateProtocol(buffer);
            return false;
        case TransportState::STATE_KEY_EXCHANGE:
        case TransportState::STATE_CONNECTED:
            return processBinaryPackets(buffer);
        case TransportState::STATE_CLOSED:
            return false;
        }
    } catch (...) {
        const auto error = std::current_exception();
        if (connectFuture_) connectFuture_->setLastError(error);
        Log::info("Read error from {} {}", remoteHostForLog(), messageOf(error));
        Log::debug("Connection closed on socket read", error);
        closeSocket();
    }
    return false;
}

bool TransportProtocol::isOpenState() const noexcept {
    return getTransportState() != TransportState::STATE_CLOSED;
}

bool TransportProtocol::processBinaryPackets(ByteBuffer& buffer) {
    bool writeRequested = false;
    for (;;) {
        if (!isOpenState()) break;
        {
            std::scoped_lock lock(incomingLock_);
            if (!codec_->canDecode(buffer)) break;
        }
        if (writeRequested) break;
        std::optional<DecodedPacket> packet;
        try {
            std::scoped_lock lock(incomingLock_);
            packet = codec_->decode(buffer);
        } catch (...) {
            transportError(std::current_exception());
            return true;
        }
        if (!packet) continue;
        try {
            processMessage(packet->payload, packet->sequenceNumber);
        } catch (const common::nio::WriteOperationRequest&) {
            writeRequested = true;
        } catch (...) {
            transportError(std::current_exception());
            return true;
        }
    }
    logLoopEnd(writeRequested);
    return writeRequested;
}

void TransportProtocol::logLoopEnd(bool writeRequested) {
    if (!Log::isTraceEnabled()) return;
    std::scoped_lock lock(incomingLock_);
    if (codec_->isExpectingNewPacket()) {
        Log::trace("Transport protocol is expecting another packet");
    } else {
        Log::trace("Transport protocol still has {} bytes of data to complete packet with {} bytes already "
                   "received requiresWrite={}",
                   codec_->getIncomingBytesNeeded(), codec_->getIncomingBytesReceived(),
                   writeRequested ? "true" : "false");
    }
}

void TransportProtocol::transportError(const std::exception_ptr& error) {
    printTrace(error);
    Log::info("Transport error {} {}", remoteHostForLog(), messageOf(error));
    Log::debug("Connection Error", error);
    try {
        std::rethrow_exception(error);
    } catch (const PacketLengthException& e) {
        disconnect(e.getReason(), e.getDescription()); // the peer learns why first
    } catch (...) {
    }
    if (isOpenState()) disconnect(PROTOCOL_ERROR, "The application encountered an error");
}

// ---- Dispatch ------------------------------------------------------------

void TransportProtocol::processMessage(const std::vector<uint8_t>& message, uint64_t sequenceNumber) {
    resetIdleState();
    if (message.empty()) throw common::util::IOException("Invalid transport protocol message");
    const int32_t id = static_cast<int8_t>(message[0]); // signed: 128 to 255 fall to the hook
    if (Log::isTraceEnabled()) {
        PacketDump::dump(message);
        Log::debug("Processing transport protocol message id {}", id);
    }
    switch (id) {
    case SSH_MSG_DISCONNECT:
        processDisconnect(message);
        return;
    case SSH_MSG_IGNORE:
        Log::debug("Received SSH_MSG_IGNORE");
        return;
    case SSH_MSG_UNIMPLEMENTED: {
        common::util::ByteArrayReader reader(message);
        reader.skip(1);
        Log::debug("Received SSH_MSG_UNIMPLEMENTED for sequence {}", reader.readInt());
        if (common::util::ProcessSettings::isTrue(FAIL_ON_UNIMPLEMENTED))
            throw common::util::IllegalStateException("SSH_MSG_UNIMPLEMENTED message returned by remote");
        return;
    }
    case SSH_MSG_DEBUG:
        Log::debug("Received SSH_MSG_DEBUG");
        return;
    case SSH_MSG_KEX_INIT:
        Log::debug("Received SSH_MSG_KEX_INIT");
        performKeyExchange(message);
        return;
    default:
        break;
    }
    if (processTransportMessage(id, message)) return;
    queueActiveService(message, id, sequenceNumber);
}

void TransportProtocol::processDisconnect(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader(message);
    reader.skip(5); // the id and the reason, which is not reported
    const std::string description = reader.readString(CHARSET_ENCODING);
    Log::debug("Recieved SSH_MSG_DISCONNECT {}", description);
    if (auto connection = getConnectionInstance()) {
        addTask(EXECUTOR_OPERATION_SUPPORT_EVENTS,
                std::make_shared<ConnectionTaskWrapper>(
                    connection, RemoteDisconnectEventTask{description, shared_from_this()}));
    }
    closeSocket();
}

void TransportProtocol::fireRemoteDisconnect(const std::string& reason) {
    common::events::Event event(this, common::events::EventCodes::EVENT_RECEIVED_DISCONNECT, true);
    event.addAttribute("REASON", reason);
    event.addAttribute("CONNECTION", getConnectionInstance());
    const auto started = disconnectStarted();
    if (started) event.addAttribute("OP_STARTED", *started);
    else event.addAttribute("OP_STARTED", nullptr);
    event.addAttribute("OP_FINISHED", Clock::now());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

void TransportProtocol::queueActiveService(const std::vector<uint8_t>& message, int32_t id, uint64_t sequenceNumber) {
    if (Log::isTraceEnabled()) Log::debug("Posting mesage id {} to active service for processing", id);
    addTask(ACTIVE_SERVICE_IN, std::make_shared<ActiveServiceTask>(getConnectionInstance(), shared_from_this(), message,
                                                                   id, sequenceNumber));
}

void TransportProtocol::processActiveServiceMessage(const std::vector<uint8_t>& message, int32_t id,
                                                    uint64_t sequenceNumber) {
    if (Log::isTraceEnabled()) Log::trace("Processing active service message id {}", id);
    try {
        const auto service = getActiveService();
        if (service && service->processMessage(message)) return;
        Log::debug("Unimplemented Message id={}", id);
        postMessage(std::make_shared<UnimplementedMessage>(sequenceNumber));
    } catch (const common::util::IOException& e) {
        disconnect(PROTOCOL_ERROR, e.what());
    } catch (const common::ssh::SshException& e) {
        disconnect(PROTOCOL_ERROR, e.what());
    }
}

void TransportProtocol::setActiveService(std::shared_ptr<Service> service) {
    std::scoped_lock lock(fieldsMutex_);
    activeService_ = std::move(service);
}

std::shared_ptr<Service> TransportProtocol::getActiveService() const {
    std::scoped_lock lock(fieldsMutex_);
    return activeService_;
}

void TransportProtocol::completeKeyExchange(const std::shared_ptr<SshKeyExchange>&) {
    firstKexComplete_.store(true);
    common::events::Event event(this, common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, true);
    event.addAttribute("CONNECTION", getConnectionInstance());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
    setTransportState(TransportState::STATE_CONNECTED);
}

void TransportProtocol::enablePostAuthCompression() {
    if (postAuthCompressionEnabled_.exchange(true)) return;
    {
        std::scoped_lock lock(outgoingLock_);
        if (delayedOutgoingCompression_)
            codec_->installCompression(PacketDirection::OUTGOING, std::move(delayedOutgoingCompression_));
    }
    std::scoped_lock lock(incomingLock_);
    if (delayedIncomingCompression_)
        codec_->installCompression(PacketDirection::INCOMING, std::move(delayedIncomingCompression_));
}

void TransportProtocol::installKeys(PacketDirection direction,
                                    std::unique_ptr<common::ssh::components::SshCipher> cipher,
                                    std::unique_ptr<common::ssh::components::SshHmac> mac,
                                    std::unique_ptr<common::ssh::compression::SshCompression> compression) {
    const auto install = [&](std::unique_ptr<common::ssh::compression::SshCompression>& delayed) {
        codec_->installKeys(direction, std::move(cipher), std::move(mac));
        delayed.reset();
        // The flag is read under the lock enablePostAuthCompression takes before
        // it looks at the held object, so none is left behind.
        if (compression && compression->isDelayedUntilAuthenticated() && !postAuthCompressionEnabled_.load()) {
            delayed = std::move(compression);
            codec_->installCompression(direction, nullptr);
        } else {
            codec_->installCompression(direction, std::move(compression));
        }
    };
    if (direction == PacketDirection::OUTGOING) {
        std::scoped_lock lock(outgoingLock_);
        install(delayedOutgoingCompression_);
    } else {
        std::scoped_lock lock(incomingLock_);
        install(delayedIncomingCompression_);
    }
}

std::vector<uint8_t> TransportProtocol::getBytes(const std::string& text, const std::string& charsetName) {
    const auto charset = common::util::CharsetCodec::forName(charsetName);
    if (!charset) throw common::util::IllegalStateException("System does not support " + charsetName);
    std::vector<uint8_t> bytes(text.size());
    bytes.resize(common::util::CharsetCodec::encodeInto(text, *charset, bytes.data()));
    return bytes;
}

// ---- Writing -------------------------------------------------------------

void TransportProtocol::postMessage(std::shared_ptr<common::sshd::SshMessage> message) {
    if (message.get() != keepAliveMessage_.get() && !dynamic_cast<DisconnectMessage*>(message.get()))
        resetIdleState(); // keep-alives and disconnects are no activity
    postMessage(std::move(message), false);
}

void TransportProtocol::postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange) {
    if (!message) throw common::util::IllegalArgumentException("No message");
    if (Log::isTraceEnabled()) {
        const auto& held = *message;
        Log::debug("Posting message {} to queue", common::events::Event::typeName(typeid(held)));
    }
    {
        std::scoped_lock lock(outgoingLock_);
        // The close empties the queues after the state changed: what comes later is dropped here.
        if (!isOpenState()) return;
        (keyExchange && firstKexComplete_.load() ? keyExchangeQueue_ : outgoingQueue_).push_back(std::move(message));
    }
    if (auto socket = socketConnection()) socket->flagWrite();
}

bool TransportProtocol::wantsToWrite() {
    std::scoped_lock lock(outgoingLock_);
    if (getTransportState() == TransportState::STATE_KEY_EXCHANGE && firstKexComplete_.load())
        return !keyExchangeQueue_.empty();
    return !outgoingQueue_.empty() || !keyExchangeQueue_.empty();
}

std::size_t TransportProtocol::queuedMessages() {
    std::scoped_lock lock(outgoingLock_);
    return outgoingQueue_.size() + keyExchangeQueue_.size();
}

std::shared_ptr<common::sshd::SshMessage> TransportProtocol::takeMessage(ByteBuffer& buffer, bool& held) {
    held = false;
    if (outgoingQueue_.empty() && keyExchangeQueue_.empty()) return nullptr;
    auto& queue = getTransportState() == TransportState::STATE_KEY_EXCHANGE && firstKexComplete_.load()
                      ? keyExchangeQueue_
                      : outgoingQueue_;
    if (queue.empty()) {
        held = true; // a re-key holds the general queue back
        return nullptr;
    }
    auto message = queue.front();
    message->writeMessageIntoBuffer(buffer);
    queue.pop_front();
    return message;
}

std::shared_ptr<orvanta::nio::SocketWriteCallback> TransportProtocol::onSocketWrite(ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::debug("Processing APPLICATION WRITE event");
    std::shared_ptr<common::sshd::SshMessage> message;
    uint64_t sequenceNumber = 0;
    try {
        std::scoped_lock lock(outgoingLock_);
        sequenceNumber = codec_->getOutgoingSequence();
        bool held = false;
        message = takeMessage(buffer, held);
        if (held) return nullptr;
        // Only the identification line goes out unframed, whatever the state.
        if (message && !dynamic_cast<IdentificationMessage*>(message.get())) {
            buffer.flip();
            sequenceNumber = codec_->encode(buffer);
        }
    } catch (...) {
        writeFailed(std::current_exception());
        return nullptr;
    }
    return std::make_shared<PacketWriteCallback>(shared_from_this(), std::move(message), sequenceNumber);
}

void TransportProtocol::writeFailed(const std::exception_ptr& error) {
    printTrace(error);
    Log::info("Write error from {} {}", remoteHostForLog(), messageOf(error));
    Log::debug("Connection closed on socket write", error);
    closeSocket();
}

// ---- Closing -------------------------------------------------------------

void TransportProtocol::disconnect(int32_t reason, const std::string& description) {
    {
        std::scoped_lock lock(fieldsMutex_);
        disconnectStarted_ = Clock::now();
    }
    Log::info("Disconnect {} {}", remoteHostForLog(), description);
    postMessage(std::make_shared<DisconnectMessage>(shared_from_this(), reason, description));
}

void TransportProtocol::disconnect(int32_t reason) {
    disconnect(reason, "Failure");
}

void TransportProtocol::disconnectSent(int32_t reason, const std::string& description) {
    Log::debug("Sent SSH_MSG_DISCONNECT reason={} {}", reason, description);
    closeSocket();
}

void TransportProtocol::closeSocket() {
    if (auto socket = socketConnection()) socket->closeConnection(true);
    else onSocketClose(); // in memory, or the socket already let go
}

void TransportProtocol::kill() {
    std::exception_ptr failure;
    try {
        if (auto socket = socketConnection()) socket->closeConnection(true);
    } catch (...) {
        failure = std::current_exception();
    }
    onSocketClose();
    if (failure) std::rethrow_exception(failure);
}

void TransportProtocol::onSocketClose() {
    {
        std::scoped_lock lock(monitor_);
        if (closeHandled_) return;
        closeHandled_ = true;
    }
    const auto connection = getConnectionInstance();
    Log::info("Connection closed {}", remoteHostForLog());
    {
        std::scoped_lock lock(fieldsMutex_);
        if (!disconnectStarted_) disconnectStarted_ = Clock::now();
    }
    Log::debug("Performing internal disconnect {}", uuid_);
    setTransportState(TransportState::STATE_CLOSED);
    disconnectFuture_->done(true);

    // Each side let go of the other, so a closed connection frees both.
    std::shared_ptr<orvanta::nio::SocketConnection> socket;
    {
        std::scoped_lock lock(fieldsMutex_);
        socket.swap(socketConnection_);
    }
    if (socket) {
        try {
            socket->getIdleStates().remove(this);
        } catch (const common::util::IllegalStateException&) {
            // never had a selector thread
        }
    }
    // Queued messages, and what they hold, go now rather than with the transport.
    std::deque<std::shared_ptr<common::sshd::SshMessage>> dropped;
    std::deque<std::shared_ptr<common::sshd::SshMessage>> droppedKeyExchange;
    {
        std::scoped_lock lock(outgoingLock_);
        dropped.swap(outgoingQueue_);
        droppedKeyExchange.swap(keyExchangeQueue_);
    }
    dropped.clear();
    droppedKeyExchange.clear();

    if (const auto service = getActiveService()) {
        Log::debug("Stopping the active service");
        try {
            service->stop();
        } catch (...) {
            Log::debug("The active service failed to stop", std::current_exception());
        }
    }
    Log::debug("Logging off user");
    Log::debug("Submitting transport cleanup to executor service");
    if (!connection) return; // closed before onConnected: nothing to report
    addTask(EXECUTOR_OPERATION_SUPPORT_EVENTS,
            std::make_shared<ConnectionTaskWrapper>(connection, CloseCleanupTask{shared_from_this()}));
}

void TransportProtocol::cleanup() {
    std::scoped_lock lock(cleanupLock_);
    cleanupOperations(std::make_shared<DisconnectedEventTask>(getConnectionInstance(), shared_from_this()));
}

// ---- State and fields ----------------------------------------------------

void TransportProtocol::setTransportState(TransportState next) {
    using enum TransportState;
    const TransportState current = transportState_.load();
    const bool ok = next == current || next == STATE_CLOSED // CLOSED is terminal
                    || (current == STATE_IDENTIFYING && next == STATE_KEY_EXCHANGE) ||
                    (current == STATE_KEY_EXCHANGE && next == STATE_CONNECTED) ||
                    (current == STATE_CONNECTED && next == STATE_KEY_EXCHANGE);
    if (!ok || (current == STATE_CLOSED && next != STATE_CLOSED))
        throw common::ssh::SshException("Illegal transport state change from " +
                                             std::to_string(static_cast<int32_t>(current)) + " to " +
                                             std::to_string(static_cast<int32_t>(next)),
                                         common::ssh::SshException::INTERNAL_ERROR);
    transportState_.store(next);
}

bool TransportProtocol::isConnected() {
    return isOpenState();
}

bool TransportProtocol::idle() {
    return !isOpenState();
}

void TransportProtocol::resetIdleState() {
    if (Log::isTraceEnabled()) Log::trace("Resetting idle state");
    lastActivity_.store(orvanta::nio::monotonicMillis());
    if (context_->getIdleConnectionTimeoutSeconds() < 1) return;
    if (auto socket = socketConnection()) {
        try {
            socket->getIdleStates().reset(this);
        } catch (const common::util::IllegalStateException&) {
            // never had a selector thread
        }
    }
}

void TransportProtocol::setConnection(std::shared_ptr<Connection> connection) {
    std::scoped_lock lock(fieldsMutex_);
    connection_ = std::move(connection);
}

std::shared_ptr<Connection> TransportProtocol::getConnectionInstance() const {
    std::scoped_lock lock(fieldsMutex_);
    return connection_;
}

std::shared_ptr<common::ssh::SshConnection> TransportProtocol::getConnection() {
    return getConnectionInstance();
}

std::shared_ptr<orvanta::nio::SocketConnection> TransportProtocol::socketConnection() const {
    std::scoped_lock lock(fieldsMutex_);
    return socketConnection_;
}

std::optional<std::chrono::system_clock::time_point> TransportProtocol::disconnectStarted() const {
    std::scoped_lock lock(fieldsMutex_);
    return disconnectStarted_;
}

std::string TransportProtocol::remoteHostForLog() const {
    return getConnectionInstance() ? getRemoteAddress().getHostString() : std::string();
}

common::net::SocketAddress TransportProtocol::getRemoteAddress() const {
    std::scoped_lock lock(fieldsMutex_);
    return remoteAddress_;
}

common::net::SocketAddress TransportProtocol::getLocalAddress() const {
    std::scoped_lock lock(fieldsMutex_);
    return localAddress_;
}

std::string TransportProtocol::getRemoteHost() const {
    if (connectFuture_ && !connectFuture_->getHost().empty()) return connectFuture_->getHost();
    return getRemoteAddress().getHostString();
}

std::string TransportProtocol::getRemoteIdentification() const {
    std::scoped_lock lock(fieldsMutex_);
    return trimmed(remoteIdentification_);
}

std::string TransportProtocol::getRawRemoteIdentification() const {
    std::scoped_lock lock(fieldsMutex_);
    return remoteIdentification_;
}

std::shared_ptr<AuthenticatedFuture> TransportProtocol::getAuthenticatedFuture() const {
    return authenticatedFuture_;
}

std::shared_ptr<common::ssh::AbstractRequestFuture> TransportProtocol::getDisconnectFuture() const {
    return disconnectFuture_;
}

} // namespace orvanta::ssh
