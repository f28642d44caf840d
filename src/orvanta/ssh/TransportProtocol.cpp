/*
 * Drives one SSH connection over a non-blocking socket, from the connect to the close. Once the
 * socket is up, both sides swap identification lines, then key exchange starts, and from there
 * bytes read are decoded into packets and dispatched by message id to the closing, key-exchange or
 * active-service code. Outgoing messages enter a queue under outgoingLock_ and are encoded under
 * the same lock when the socket can write, either from the selector or directly from the posting
 * thread. The transport state, the stop flag for input and two separate read pauses (outgoing
 * queue and active-service backlog) decide what is read and sent at a given moment. Failures are
 * recorded in the connect future before the close starts, so a waiting connect reports the real
 * cause.
 */
#include "orvanta/ssh/TransportProtocol.hpp"

#include "common/config/AdaptiveConfiguration.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/nio/WriteOperationRequest.hpp"
#include "common/ssh/ExecutorOperationQueues.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/BlockingWaits.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/Uuid.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/IdleStateManager.hpp"
#include "orvanta/nio/MonotonicClock.hpp"
#include "orvanta/nio/SocketConnection.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/AdmittedMessages.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionWire.hpp"
#include "orvanta/ssh/IdentificationReader.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/PacketDump.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"
#include "orvanta/ssh/TransportClosingHost.hpp"
#include "orvanta/ssh/TransportKeyExchangeHost.hpp"
#include "orvanta/ssh/TransportMessages.hpp"
#include "orvanta/ssh/TransportSupport.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <typeinfo>
#include <utility>

namespace orvanta::ssh {
namespace {

using common::logger::Log;
using common::util::ByteBuffer;
using Clock = std::chrono::system_clock;

// Drawn once at static initialisation, so transports in this process use the same queue number;
// processMessage asks whether this queue is running before it handles a message directly.
const int32_t ACTIVE_SERVICE_IN =
    common::ssh::ExecutorOperationQueues::generateUniqueQueue("TransportProtocol.activeService.in");

// Name of the process setting that turns an UNIMPLEMENTED reply from the peer from a log line into
// an error.
constexpr const char* FAIL_ON_UNIMPLEMENTED = "zentrope.failOnUnimplemented";

// Used for log lines, which need some text even when the exception carries no message.
std::string messageOf(const std::exception_ptr& error) {
    return common::util::messageOf(error).value_or("unknown error");
}

using transport_support::printTrace;
using transport_support::putUint32;
using transport_support::trimmed;

} // namespace

// Static, hence one lock for the whole process and not one per transport.
std::mutex TransportProtocol::cleanupLock_;

int32_t TransportProtocol::activeServiceQueue() {
    return ACTIVE_SERVICE_IN;
}

// ---- Construction --------------------------------------------------------

TransportProtocol::TransportProtocol(std::shared_ptr<SshContext> context,
                                     std::shared_ptr<orvanta::nio::ConnectRequestFuture> future,
                                     orvanta::nio::ClockFunction clock)
    : ExecutorOperationSupport("transport-protocol"),
      context_(std::move(context)),
      connectFuture_(std::move(future)),
      uuid_(common::util::randomUuid()),
      created_(Clock::now()),
      authenticatedFuture_(std::make_shared<AuthenticatedFuture>(uuid_)),
      clock_(clock ? std::move(clock) : orvanta::nio::ClockFunction(orvanta::nio::monotonicMillis)),
      timers_(*this, clock_()),
      localIdentification_("SSH-2.0-"),
      identification_(std::make_unique<IdentificationReader>()),
      codec_(std::make_unique<PacketCodec>(context_ ? context_->getMaximumPacketLength() : 0)),
      kexHost_(std::make_unique<TransportKeyExchangeHost>(*this)),
      kex_(*kexHost_, context_),
      closingHost_(std::make_unique<TransportClosingHost>(*this)),
      closing_(*closingHost_, connectFuture_, uuid_) {
    // The initialiser list has already run by now, which is why the codec initialiser tolerates a
    // null context and takes 0 as its packet length: the null has to get as far as this throw.
    if (!context_) throw common::util::IllegalArgumentException("A transport needs a context");
    // One instance is kept for the life of the transport because postMessage recognises a
    // keep-alive by comparing pointers with it. A second, equal IgnoreMessage would count as
    // activity.
    keepAliveMessage_ = std::make_shared<IgnoreMessage>(context_);
    configuration_ = common::config::AdaptiveConfiguration::getConfiguration();
}

// Defaulted here, where the types owned through the unique_ptr members are complete.
TransportProtocol::~TransportProtocol() = default;

SshContext& TransportProtocol::getContext() {
    return *context_;
}

// ---- Key exchange: the hooks an override may extend --------------------------

void TransportProtocol::sendKeyExchangeInit() { kex_.sendKexInit(); }
// Reached from processMessage for each admitted KEXINIT, so an override sees the initial exchange
// and the re-keys alike.
void TransportProtocol::performKeyExchange(const std::vector<uint8_t>& message) { kex_.takeKexInit(message); }
bool TransportProtocol::verifyHostKey(SshKeyExchange& method) { return kex_.verifyHostKey(method); }
std::shared_ptr<common::ssh::components::SshPublicKey> TransportProtocol::getHostKey() const {
    return kex_.getHostKey();
}

// Before onSocketConnect has added the software version the stored text is just "SSH-2.0-" with no
// line end, so the CR LF is removed only if present.
std::string TransportProtocol::getLocalIdentificationLine() const {
    std::string line = localIdentification_;
    if (line.ends_with("\r\n")) line.resize(line.size() - 2);
    return line;
}

// Takes off at most one CR and leaves other trailing characters alone, unlike
// getRemoteIdentification, which trims the line for display.
std::string TransportProtocol::getRemoteIdentificationLine() const {
    std::string line = getRawRemoteIdentification(); // the LF is not kept
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

// Turns whatever the host key check threw into an SshException with reason KEY_EXCHANGE_FAILED,
// keeping the first error as its cause, and then ends the connection. The order of the steps below
// matters: stop input, record the error, post the DISCONNECT, fail the future.
void TransportProtocol::hostKeyRefused(const std::exception_ptr& error) {
    Log::error("Could not verify host key", error);
    std::exception_ptr failure;
    try {
        std::rethrow_exception(error);
    } catch (const common::ssh::SshException& e) {
        // An SshException that already has the right reason is passed on unwrapped; one with
        // another reason is wrapped with the same text, so a waiter can rely on the reason code.
        failure = e.getReason() == common::ssh::SshException::KEY_EXCHANGE_FAILED
                      ? error
                      : std::make_exception_ptr(common::ssh::SshException(
                            std::string(e.what()), common::ssh::SshException::KEY_EXCHANGE_FAILED, error));
    } catch (const std::exception& e) {
        failure = std::make_exception_ptr(
            common::ssh::SshException(std::string(e.what()), common::ssh::SshException::KEY_EXCHANGE_FAILED, error));
    } catch (...) {
        // Something that is not a std::exception has no text to reuse, so the fixed refusal text
        // stands in.
        failure = std::make_exception_ptr(common::ssh::SshException(
            std::string(reasons::HOST_KEY_REFUSAL), common::ssh::SshException::KEY_EXCHANGE_FAILED, error));
    }
    // Nothing more is read on the word of an unproven server, its NEWKEYS included.
    inputStopped_.store(true);
    // The DISCONNECT is posted before the waiter wakes, so the close that
    // follows gives it its time; the error is recorded first, so it stands
    // should the socket close before the future fails.
    if (connectFuture_) connectFuture_->setLastError(failure);
    disconnect(reasons::HOST_KEY_NOT_VERIFIABLE, reasons::HOST_KEY_REFUSAL);
    if (connectFuture_) connectFuture_->failed(failure);
}

// Ends the connection over a message the protocol does not allow here. The flag goes up first, so
// the loop in processBinaryPackets stops before it decodes the next packet, even if the close
// takes a while. The future is only given the cause, not failed, at this point.
void TransportProtocol::refuseMessage(const char* description) {
    inputStopped_.store(true);
    if (connectFuture_)
        connectFuture_->setLastError(std::make_exception_ptr(
            common::ssh::SshException(description, common::ssh::SshException::PROTOCOL_VIOLATION)));
    disconnect(reasons::PROTOCOL_ERROR, description);
}

// ---- Connect -------------------------------------------------------------

void TransportProtocol::onSocketConnect(const std::shared_ptr<orvanta::nio::SocketConnection>& connection) {
    // Set-up runs in three steps: register the socket unless a close came first, run the
    // onConnected hook, then queue our identification line. The close flag is tested again after
    // the hook because no lock is held while it runs.
    try {
        bool closed;
        {
            // Under the close claim: a close handled before the socket came
            // has not seen it, and a later one finds it.
            std::scoped_lock claim(closeClaimLock_);
            // closeClaimLock_ is taken before referencesLock_. Keep that order wherever both are
            // needed, or two threads can block each other.
            closed = closeHandled_;
            std::scoped_lock lock(referencesLock_);
            if (!closed) socketConnection_ = connection;
            // The addresses are stored even when the transport is already closed, so later log
            // lines can still name the peer.
            if (connection) {
                remoteAddress_ = connection->getRemoteAddress();
                localAddress_ = connection->getLocalAddress();
            }
        }
        if (closed) {
            // Killed (a cancelled connect) before the engine handed the socket over.
            Log::debug("The transport closed before its socket was registered: closing it");
            if (connection) connection->closeConnection(false);
            return;
        }
        Log::info("Connnection created {} on interface {}", getRemoteAddress().toString(),
                  getLocalAddress().toString());
        // Set here and not in the constructor, because weak_from_this() yields nothing until a
        // shared_ptr owns the transport. A weak reference also avoids a cycle, as the transport
        // itself holds this message.
        keepAliveMessage_->transport_ = weak_from_this();
        if (connection)
            connection->getIdleStates().registerListener(
                std::static_pointer_cast<orvanta::nio::IdleStateListener>(shared_from_this()));
        onConnected();
        {
            std::unique_lock claim(closeClaimLock_);
            // closeHandled_ is read under the claim lock, but the lock is released before the
            // clean-up is queued, so that call does not run with the claim held.
            if (closeHandled_) {
                // Killed while the connection was being made: the close may
                // have found no connection to clean up, so it is queued here.
                claim.unlock();
                closing_.queueCloseCleanup();
                return;
            }
        }
        if (!identificationSent_.load()) {
            common::events::Event event(this, common::events::EventCodes::EVENT_CONNECTED, true);
            event.addAttribute("CONNECTION", getConnectionInstance());
            event.addAttribute("OP_STARTED", created_);
            event.addAttribute("OP_FINISHED", Clock::now());
            common::events::EventServiceImplementation::getInstance().fireEvent(event);
            // Must come before sendLocalIdentification, which queues the line. For a version text
            // of "Demo_1" the result is "SSH-2.0-Demo_1" followed by CR LF.
            localIdentification_ += context_->getSoftwareVersionComments() + "\r\n";
            sendLocalIdentification();
        }
    } catch (...) {
        const auto error = std::current_exception();
        Log::debug("Connection set-up failed", error);
        // Recorded before closeSocket, and the future is failed only after it; a failure inside
        // the close is logged and does not stop the waiter from being woken.
        if (connectFuture_) connectFuture_->setLastError(error); // the close fails the future with it
        try {
            closing_.closeSocket(); // first, so the waiter wakes to a closed socket
        } catch (...) {
            Log::debug("Close handling failed", std::current_exception());
        }
        if (connectFuture_) connectFuture_->failed(error);
    }
}

// ---- Identification ------------------------------------------------------

void TransportProtocol::sendLocalIdentification() {
    // Called both after the connect and when the peer's line arrives, so the flag lets only the
    // first call queue the line. postMessage runs with the claim held, so outgoingLock_ and
    // referencesLock_ nest inside closeClaimLock_ here.
    std::scoped_lock lock(closeClaimLock_);
    if (identificationQueued_ || closeHandled_) return;
    identificationQueued_ = true;
    postMessage(std::make_shared<IdentificationMessage>(shared_from_this()));
}

// Key exchange needs both our line written and the peer's version accepted. Each side sets its own
// flag before it reads the other's: this method stores identificationSent_ and then looks at
// remoteVersionAccepted_, while negotiateProtocol does it the other way round. Whichever comes
// second therefore sees both, and the KEXINIT is not missed.
void TransportProtocol::identificationWritten() {
    Log::debug("Sent local identification string {}", trimmed(localIdentification_));
    identificationSent_.store(true);
    if (remoteVersionAccepted_.load()) sendKeyExchangeInit();
}

void TransportProtocol::negotiateProtocol(ByteBuffer& buffer) {
    // The state stays STATE_IDENTIFYING for a time after the peer's line was accepted, so later
    // reads still arrive here and must go on to the packet decoder and not to the line reader.
    if (remoteVersionAccepted_.load()) {
        processBinaryPackets(buffer);
        return;
    }
    try {
        if (!identification_->read(buffer)) return; // the partial line waits for more
        {
            const auto& line = identification_->getLine();
            std::scoped_lock lock(referencesLock_);
            // Written under referencesLock_ because the getters may copy the string from other
            // threads.
            remoteIdentification_.assign(line.begin(), line.end());
        }
        // False means the version was refused and the socket is already being closed, so the rest
        // of the buffer is left alone.
        if (!startBinaryProtocol()) return;
        if (!identificationSent_.load()) return; // the rest is offered again after our line is written
        sendKeyExchangeInit();
    } catch (...) {
        Log::debug("Bad value in negotiation string!", std::current_exception());
        // Nothing can be said to the peer in packets yet, so a bad line ends the socket directly
        // and no DISCONNECT is tried.
        closing_.closeSocket();
        return;
    }
    // One read may bring the identification line and the first packets together. The line reader
    // stops after the line, and what is left in the buffer is decoded at once.
    processBinaryPackets(buffer);
}

// Checks the peer's version and marks it accepted. It returns false after closing the socket, and
// the caller must then stop.
bool TransportProtocol::startBinaryProtocol() {
    const auto remote = getRemoteAddress();
    // Host and port appear in the log line only once a Connection has been set; until then both
    // are printed as empty text.
    const bool known = getConnectionInstance() != nullptr;
    Log::info("Connnection {}:{} identifies itself as {}", known ? remote.getHostString() : std::string(),
              known ? std::to_string(remote.getPort()) : std::string(), getRemoteIdentification());
    // Queued before the version check, so our line is posted even to a peer that is then refused.
    // If onSocketConnect already queued it, this does nothing.
    sendLocalIdentification();
    if (!identification_->isVersionAccepted()) {
        Log::debug("Remote client reported an invalid protocol version!");
        closing_.closeSocket();
        return false;
    }
    Log::debug("Remote client version OK");
    // Set before the event is fired and before the caller looks at identificationSent_;
    // identificationWritten relies on that order.
    remoteVersionAccepted_.store(true);
    common::events::Event event(this, common::events::EventCodes::EVENT_NEGOTIATED_PROTOCOL, true);
    event.addAttribute("CONNECTION", getConnectionInstance());
    event.addAttribute("OP_STARTED", created_);
    event.addAttribute("OP_FINISHED", Clock::now());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
    return true;
}

// ---- Reading -------------------------------------------------------------

bool TransportProtocol::onSocketRead(ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::trace("Processing APPLICATION READ data");
    if (closing_.isDraining()) { // our DISCONNECT is out: what still comes is dropped
        // Moving the position to the limit marks the bytes as consumed, so the buffer does not
        // fill up with input nobody will decode while we drain.
        buffer.position(buffer.limit());
        return false;
    }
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
        // Recorded before the socket closes, so a connect still waiting gets this error and not
        // just the news of a closed socket.
        if (connectFuture_) connectFuture_->setLastError(error);
        Log::info("Read error from {} {}", remoteHostForLog(), messageOf(error));
        Log::debug("Connection closed on socket read", error);
        closing_.closeSocket();
    }
    return false;
}

// Open means anything but STATE_CLOSED, so this already holds while the identification lines are
// being exchanged.
bool TransportProtocol::isOpenState() const noexcept {
    return getTransportState() != TransportState::STATE_CLOSED;
}

// Decodes and processes packets until the buffer holds no complete one, the transport closes,
// input is stopped, or a handler asks for a write. The result is true for a requested write and
// also after an error was handed to transportError. Bytes not yet decoded stay in the buffer.
bool TransportProtocol::processBinaryPackets(ByteBuffer& buffer) {
    bool writeRequested = false;
    for (;;) {
        // Tested again before each packet, since processing the previous one may have closed the
        // transport or refused the peer. A packet behind a refused one must not be decoded.
        if (!isOpenState() || inputStopped_.load()) break;
        {
            // The lock covers only the codec calls. It is free while processMessage runs, so a
            // handler may take its time or use other locks without holding up other users of the
            // codec.
            std::scoped_lock lock(incomingLock_);
            if (!codec_->canDecode(buffer)) break;
        }
        // A handler asked for a write before more input is processed, so the next packet stays
        // undecoded in the buffer.
        if (writeRequested) break;
        std::optional<DecodedPacket> packet;
        try {
            std::scoped_lock lock(incomingLock_);
            packet = codec_->decode(buffer);
        } catch (...) {
            transportError(std::current_exception());
            return true;
        }
        // The decoder may consume input without yielding a packet; the loop then simply tests the
        // buffer again.
        if (!packet) continue;
        std::exception_ptr failure;
        try {
            processMessage(std::move(packet->payload), packet->sequenceNumber);
        } catch (const common::nio::WriteOperationRequest&) {
            // This exception is a signal and not a failure: the packet counts as processed and the
            // request is passed to the caller as the return value.
            writeRequested = true;
        } catch (...) {
            failure = std::current_exception();
        }
        // The packet counted, whatever its processing did.
        try {
            kex_.checkRekeyLimits(PacketDirection::INCOMING);
        } catch (...) {
            // The processing error is kept in preference to a re-key error, since it came first
            // and says more about the cause.
            if (!failure) failure = std::current_exception();
        }
        if (failure) {
            transportError(failure);
            return true;
        }
    }
    logLoopEnd(writeRequested);
    return writeRequested;
}

void TransportProtocol::logLoopEnd(bool writeRequested) {
    if (!Log::isTraceEnabled()) return;
    // Called after the read loop, when incomingLock_ is free again; the codec's counters are read
    // under it like its other state.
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

// Common end for errors from decoding, processing and the incoming re-key check. A packet length
// error is reported with its own reason code and text; other errors reach the peer only as a
// general protocol error, while the details go to the log and the future.
void TransportProtocol::transportError(const std::exception_ptr& error) {
    printTrace(error);
    Log::info("Transport error {} {}", remoteHostForLog(), messageOf(error));
    Log::debug("Connection Error", error);
    // A connect still waiting fails with this cause when the close follows.
    if (connectFuture_) connectFuture_->setLastError(error);
    try {
        std::rethrow_exception(error);
    } catch (const PacketLengthException& e) {
        disconnect(e.getReason(), e.getDescription()); // the peer learns why first
    } catch (...) {
    }
    // Reached for every kind of error, and skipped only if the disconnect above has already closed
    // the state.
    if (isOpenState()) disconnect(reasons::PROTOCOL_ERROR, reasons::APPLICATION_ERROR);
}

// ---- Dispatch ------------------------------------------------------------

void TransportProtocol::processMessage(std::vector<uint8_t> message, uint64_t sequenceNumber) {
    // Whatever the peer sends counts as activity, even an IGNORE or a message that is refused
    // further down.
    resetIdleState();
    // There is no id byte to dispatch on. The throw lands in processBinaryPackets, which passes it
    // to transportError and so ends the connection.
    if (message.empty()) throw common::util::IOException("Invalid transport protocol message");
    // For example, byte 200 becomes -56 and matches no case below, while admit() is still given
    // the unsigned 200.
    const int32_t id = static_cast<int8_t>(message[0]); // signed: 128 to 255 fall to the hook
    if (Log::isTraceEnabled()) {
        PacketDump::dump(message);
        Log::debug("Processing transport protocol message id {}", id);
    }
    std::shared_ptr<SshKeyExchange> method;
    // The key exchange judges the message before the dispatch, because its state decides what is
    // allowed now. For a method message it also hands back the running method.
    switch (kex_.admit(message[0], method)) {
    case Admission::METHOD_MESSAGE:
        // A message the running method expects leaves this switch and reaches takeMethodMessage
        // further down. With no method, or one that does not consume this id, it falls through and
        // is refused like a strict violation.
        if (method && method->consumesMessage(id)) break;
        [[fallthrough]];
    case Admission::REFUSE_STRICT:
        // Neither dispatched nor answered, and nothing after it is decoded.
        Log::debug("Strict key exchange refuses message id {}", id);
        refuseMessage(reasons::STRICT_KEX_REFUSAL);
        return;
    case Admission::NEWKEYS:
    // Both verdicts go the same way; takeNewKeys deals with the difference.
    case Admission::REFUSE_NEWKEYS:
        Log::debug("Received SSH_MSG_NEWKEYS");
        kex_.takeNewKeys();
        return;
    case Admission::DISPATCH:
        break;
    }
    switch (id) {
    case SSH_MSG_DISCONNECT:
        closing_.takeDisconnect(message);
        return;
    case SSH_MSG_IGNORE:
        Log::debug("Received SSH_MSG_IGNORE");
        return;
    case SSH_MSG_UNIMPLEMENTED: {
        common::util::ByteArrayReader reader(message);
        // Steps over the message id, so the next four bytes are read as the sequence number the
        // peer did not understand.
        reader.skip(1);
        Log::debug("Received SSH_MSG_UNIMPLEMENTED for sequence {}", reader.readInt());
        // By default the reply is only logged. With the setting on, the exception travels through
        // processBinaryPackets to transportError and ends the connection.
        if (common::util::ProcessSettings::isTrue(FAIL_ON_UNIMPLEMENTED))
            throw common::util::IllegalStateException("SSH_MSG_UNIMPLEMENTED message returned by remote");
        return;
    }
    case SSH_MSG_DEBUG:
        Log::debug("Received SSH_MSG_DEBUG");
        return;
    case SSH_MSG_EXT_INFO:
        Log::debug("Received SSH_MSG_EXT_INFO");
        kex_.takeExtensionInfo(message);
        return;
    case TransportKeyExchange::SSH_MSG_KEX_INIT:
        Log::debug("Received SSH_MSG_KEX_INIT");
        // Goes through the hook and not straight to kex_, so that an override takes part.
        performKeyExchange(message);
        return;
    default:
        break;
    }
    // Subclasses get the first look at ids the switch did not handle. The message is still whole
    // here, as it is moved away only further down.
    if (processTransportMessage(id, message)) return;
    if (getTransportState() == TransportState::STATE_KEY_EXCHANGE) {
        // Method messages are offered only while an exchange runs. If the key exchange does not
        // take one, it goes on to the active service like other messages.
        if (kex_.takeMethodMessage(message)) return;
    }
    // Channel data is the bulk of what goes this way: moved, never copied.
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(message));
    // These find the active service's queue idle nearly always; this thread is
    // the queue's only producer, so handing them on here keeps the order and
    // saves a thread hand-off per message. Their handlers never wait: data is
    // queued again when it would, and the rest only records and wakes.
    if (handledWithoutWaiting(id) && !isQueueRunning(ACTIVE_SERVICE_IN)) {
        // This path skips the backlog count, since nothing is queued. An exception that
        // processActiveServiceMessage does not catch reaches the read loop.
        processActiveServiceMessage(shared, id, sequenceNumber);
        return;
    }
    queueActiveService(std::move(shared), id, sequenceNumber);
}

// Add an id here only if its handler never waits: the message may then run on the reading thread,
// and a wait there would stop the input it is waiting for.
bool TransportProtocol::handledWithoutWaiting(int32_t id) {
    switch (id) {
    case wire::SSH_MSG_CHANNEL_DATA:
    case wire::SSH_MSG_CHANNEL_EXTENDED_DATA:
    case wire::SSH_MSG_CHANNEL_WINDOW_ADJUST:
    case wire::SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
    case wire::SSH_MSG_CHANNEL_OPEN_FAILURE:
    case wire::SSH_MSG_CHANNEL_EOF:
    case wire::SSH_MSG_CHANNEL_CLOSE: // queued for its channel, unless that channel never waits
        return true;
    default:
        return false;
    }
}

// Hands a message to the active service's queue and counts its size, so a slow service pauses
// reading instead of letting the queue grow without limit.
void TransportProtocol::queueActiveService(std::shared_ptr<const std::vector<uint8_t>> message, int32_t id,
                                           uint64_t sequenceNumber) {
    if (Log::isTraceEnabled()) Log::debug("Posting mesage id {} to active service for processing", id);
    // Computed before the message is moved into the task. The fixed cost per message makes a flood
    // of tiny messages count too: 1000 one-byte messages add 1000 * (MESSAGE_COST + 1) bytes, not
    // 1000.
    const std::size_t bytes = OutgoingQueue::MESSAGE_COST + message->size();
    const auto task = std::make_shared<ActiveServiceTask>(getConnectionInstance(), shared_from_this(),
                                                          std::move(message), id, sequenceNumber, bytes);
    // Counted before the task can run and take it off again.
    const bool paused = backlogAdded(bytes);
    try {
        addTask(ACTIVE_SERVICE_IN, task);
    } catch (...) {
        task->leaveBacklog(); // not run now, perhaps never: the count must not stay raised
        if (paused) readInterestChanged(); // the pause this count made may stand for the others
        throw;
    }
    if (paused) readInterestChanged();
}

int32_t TransportProtocol::testActiveServiceQueue() { return ACTIVE_SERVICE_IN; }

// Returns true only to the call that switches the pause on, so the socket is told once and not for
// each further message. The count must go above the limit: at exactly READ_PAUSE_BACKLOG_BYTES
// reading goes on, one byte more pauses it.
bool TransportProtocol::backlogAdded(std::size_t bytes) {
    std::scoped_lock lock(backlogLock_);
    backlogBytes_ += bytes;
    if (backlogPaused_.load() || backlogBytes_ <= READ_PAUSE_BACKLOG_BYTES) return false;
    backlogPaused_.store(true);
    backlogPauses_.fetch_add(1);
    Log::debug("The active service has {} bytes to process: no more input is read until it catches up", backlogBytes_);
    return true;
}

// Counterpart of backlogAdded, called as a task leaves the queue. Reading resumes only when the
// count is below READ_RESUME_BACKLOG_BYTES, a limit of its own, so the pause is not tied to a
// single threshold. It is noexcept, so each step that may throw is caught here.
void TransportProtocol::leaveBacklog(std::size_t bytes) noexcept {
    std::size_t left = 0;
    {
        std::scoped_lock lock(backlogLock_);
        leaveCount(backlogBytes_, bytes, "active-service backlog");
        if (!backlogPaused_.load() || backlogBytes_ >= READ_RESUME_BACKLOG_BYTES) return;
        backlogPaused_.store(false);
        // Copied under the lock for the log line; the shared count may change as soon as the lock
        // is released.
        left = backlogBytes_;
    }
    try {
        Log::debug("The active service has {} bytes to process: input is read again", left);
    } catch (...) {
        // a lost line changes nothing
    }
    try {
        readInterestChanged();
    } catch (...) {
        // Left paused, the socket would never be read again: it ends instead.
        closing_.closeNow();
    }
}

std::size_t TransportProtocol::getBacklogBytes() {
    std::scoped_lock lock(backlogLock_);
    return backlogBytes_;
}

// Runs either on the active service's queue or directly on the reading thread. A missing service,
// or one that does not know the message, leads to an UNIMPLEMENTED reply carrying the sequence
// number of the packet in question.
void TransportProtocol::processActiveServiceMessage(const std::shared_ptr<const std::vector<uint8_t>>& message,
                                                    int32_t id, uint64_t sequenceNumber) {
    // A handler that waits on the server here would stall the very messages it waits for.
    const common::util::BlockingWaits::ForbiddenScope noWaits("the active-service queue");
    if (Log::isTraceEnabled()) Log::trace("Processing active service message id {}", id);
    // Once we have ended the connection, what the peer sent behind the fault is not acted on:
    // a reply read before our DISCONNECT went out would complete a wait as a success.
    if (closing_.isOwnDisconnectPosted()) {
        Log::debug("Dropping message id {}: our DISCONNECT is posted", id);
        return;
    }
    try {
        const auto service = getActiveService();
        if (service && service->processSharedMessage(message)) return;
        Log::debug("Unimplemented Message id={}", id);
        postMessage(std::make_shared<UnimplementedMessage>(sequenceNumber));
    } catch (const common::util::IOException& e) {
        // I/O and SSH errors end the connection with their own text as the description. Other
        // exceptions are left to the caller.
        disconnect(reasons::PROTOCOL_ERROR, e.what());
    } catch (const common::ssh::SshException& e) {
        disconnect(reasons::PROTOCOL_ERROR, e.what());
    }
}

void TransportProtocol::setActiveService(std::shared_ptr<Service> service) {
    std::scoped_lock lock(referencesLock_);
    activeService_ = std::move(service);
}

// The pointer is copied under the lock, so the service stays alive for the caller even if
// setActiveService replaces it meanwhile.
std::shared_ptr<Service> TransportProtocol::getActiveService() const {
    std::scoped_lock lock(referencesLock_);
    return activeService_;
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
    // The keep-alive is known by its address, the disconnect by its type. If a keep-alive reset
    // the idle time, sending one would make a dead connection look busy.
    if (message.get() != keepAliveMessage_.get() && !dynamic_cast<DisconnectMessage*>(message.get()))
        resetIdleState(); // keep-alives and disconnects are no activity
    postMessage(std::move(message), false);
}

// Queues a message and tries to get it written. Decisions are made under outgoingLock_ and kept in
// flags; they are acted on after its release, because wantsToWrite, onSocketWrite and
// onDirectSocketWrite take that lock themselves. A message for a closed transport is dropped
// without an error.
void TransportProtocol::postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange) {
    if (!message) throw common::util::IllegalArgumentException("No message");
    if (Log::isTraceEnabled()) {
        const auto& held = *message;
        Log::debug("Posting message {} to queue", common::events::Event::typeName(typeid(held)));
    }
    bool paused = false;
    bool tooManyAnswers = false;
    bool rekeyMessage = false;
    {
        std::scoped_lock lock(outgoingLock_);
        // The close empties the queues after the state changed: what comes later is dropped here.
        if (!isOpenState()) return;
        // During the first key exchange even its own messages use the general lane. The separate
        // lane is needed only for a re-key, when other traffic may already be queued.
        const bool toKeyExchange = keyExchange && firstKexComplete_.load();
        if (toKeyExchange && rekeyRunning()) {
            kex_.messagePosted(clock_());
            rekeyMessage = true;
        }
        // Worked out before the call below, because that call moves the message away.
        const bool isDisconnect = dynamic_cast<const DisconnectMessage*>(message.get()) != nullptr;
        paused = outgoing_.post(std::move(message),
                                toKeyExchange ? OutgoingQueue::Lane::KEY_EXCHANGE : OutgoingQueue::Lane::GENERAL,
                                isDisconnect);
        // While a re-key runs, wantsToRead ignores the outgoing queue's pause, so answers to the
        // peer could pile up unchecked. This limit bounds them instead, and answersRefused_ makes
        // sure the refusal happens once, not for each later message.
        if (outgoing_.answerBytes() > REKEY_ANSWERS_LIMIT && rekeyRunning() && !answersRefused_)
            tooManyAnswers = answersRefused_ = true;
    }
    if (paused) readInterestChanged();
    if (tooManyAnswers) refuseMessage(reasons::REKEY_ANSWERS_REFUSAL);
    if (rekeyMessage) timers_.rekeyMessagePosted();
    // With no socket registered yet the message just stays in the queue. If the direct write does
    // not go ahead, the selector is asked to do it.
    if (auto socket = socketConnection()) {
        // Written here when nothing stands before it: a trip through the
        // selector would cost wake-ups on every packet.
        if (!socket->writeNow()) socket->flagWrite();
    }
}

bool TransportProtocol::wantsToWrite() {
    if (closing_.isDraining()) return false; // nothing follows our DISCONNECT
    std::scoped_lock lock(outgoingLock_);
    // The queue needs to know about a re-key, since messages waiting for its end are no reason to
    // ask for a write.
    return outgoing_.wantsToWrite(rekeyRunning());
}

std::size_t TransportProtocol::queuedMessages() {
    std::scoped_lock lock(outgoingLock_);
    return outgoing_.messages();
}

std::size_t TransportProtocol::getQueuedBytes() {
    std::scoped_lock lock(outgoingLock_);
    return outgoing_.bytes();
}

std::size_t TransportProtocol::getQueuedAnswerBytes() {
    std::scoped_lock lock(outgoingLock_);
    return outgoing_.answerBytes();
}

// The outgoing queue's pause is lifted during a re-key, because the exchange can only finish by
// reading the peer's part of it; keeping the pause would leave both sides waiting. The
// active-service backlog pauses reading in either case.
bool TransportProtocol::wantsToRead() {
    return (!outgoing_.isReadPaused() || rekeyRunning()) && !backlogPaused_.load();
}

// Passes no value along: the current answer is what wantsToRead() gives. Call it after the pause
// flags have changed, not before.
void TransportProtocol::readInterestChanged() {
    if (auto socket = socketConnection()) socket->flagReadInterest();
}

// False during the very first exchange, although the state is the same, because firstKexComplete_
// is not yet set. Rules about held traffic and lanes apply to re-keys only.
bool TransportProtocol::rekeyRunning() const noexcept {
    return getTransportState() == TransportState::STATE_KEY_EXCHANGE && firstKexComplete_.load();
}

void TransportProtocol::testPostIgnores(int32_t count, std::size_t length) {
    for (int32_t i = 0; i < count; ++i) {
        // Layout is one id byte, a four-byte length with the highest byte first, then random data.
        // A length of 258 gives the length bytes 0, 0, 1, 2.
        std::vector<uint8_t> payload(5 + length);
        payload[0] = static_cast<uint8_t>(SSH_MSG_IGNORE);
        for (int b = 0; b < 4; ++b) payload[1 + b] = static_cast<uint8_t>(length >> (24 - 8 * b));
        // RAND_bytes returns 1 on success; anything else would leave the data without random
        // content, so it is treated as an error.
        if (length > 0 && RAND_bytes(payload.data() + 5, static_cast<int>(length)) != 1)
            throw common::util::IllegalStateException("No random bytes for the IGNORE");
        postMessage(std::make_shared<ByteArrayMessage>(std::move(payload)));
    }
}

// Called by the socket with room to write: takes the next message the queue allows, lets the queue
// fill the buffer and has it encoded. Null means nothing is to be sent, either because we are
// draining, the queue held its messages back, or the write failed.
std::shared_ptr<orvanta::nio::SocketWriteCallback> TransportProtocol::onSocketWrite(ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::debug("Processing APPLICATION WRITE event");
    if (closing_.isDraining()) return nullptr; // nothing follows our DISCONNECT
    std::shared_ptr<orvanta::nio::SocketWriteCallback> callback;
    bool resumed = false;
    try {
        std::scoped_lock lock(outgoingLock_);
        // Read under the lock before the message is taken. It stays in use for the unframed
        // identification line or an empty write; a framed packet gets the number that encode
        // returns.
        const uint64_t sequenceNumber = codec_->getOutgoingSequence();
        bool held = false;
        auto message = outgoing_.take(buffer, rekeyRunning(), held);
        resumed = outgoing_.takeResumed();
        // A missing message is still passed on, unlike in onDirectSocketWrite, so that the
        // outgoing re-key check also runs on an empty write event.
        if (!held) callback = encodeTaken(buffer, std::move(message), sequenceNumber);
    } catch (...) {
        // The lock went out of scope with the try block, so the socket is closed without
        // outgoingLock_ held.
        writeFailed(std::current_exception());
        return nullptr;
    }
    if (resumed) readInterestChanged();
    return callback;
}

// The shortcut for ordinary traffic, run outside the selector's write event. It sends only in
// STATE_CONNECTED with a plain message at the front; in other cases it returns null and leaves the
// queue untouched.
std::shared_ptr<orvanta::nio::SocketWriteCallback> TransportProtocol::onDirectSocketWrite(ByteBuffer& buffer) {
    if (closing_.isDraining()) return nullptr; // nothing follows our DISCONNECT
    std::shared_ptr<orvanta::nio::SocketWriteCallback> callback;
    bool resumed = false;
    try {
        std::scoped_lock lock(outgoingLock_);
        // Only plain traffic between key exchanges: whatever changes the
        // transport's state when sent goes through the selector, in order.
        if (getTransportState() != TransportState::STATE_CONNECTED || !outgoing_.frontIsPlain()) return nullptr;
        const uint64_t sequenceNumber = codec_->getOutgoingSequence();
        bool held = false;
        auto message = outgoing_.take(buffer, rekeyRunning(), held);
        resumed = outgoing_.takeResumed();
        // With no message there is nothing to report as written, so no callback is made.
        if (!held && message) callback = encodeTaken(buffer, std::move(message), sequenceNumber);
    } catch (...) {
        writeFailed(std::current_exception());
        return nullptr;
    }
    // The write ran outside a read-write task: no re-arm follows to turn reading on.
    if (resumed) readInterestChanged();
    return callback;
}

// Both callers hold outgoingLock_ from taking the message to encoding it. That keeps packets
// encoded in the order they left the queue, which the sequence numbers depend on.
std::shared_ptr<orvanta::nio::SocketWriteCallback>
TransportProtocol::encodeTaken(ByteBuffer& buffer, std::shared_ptr<common::sshd::SshMessage> message,
                               uint64_t sequenceNumber) {
    // Only the identification line goes out unframed, whatever the state.
    if (message && !dynamic_cast<IdentificationMessage*>(message.get())) {
        // The queue has just filled the buffer; the flip makes that content readable for the
        // codec, which turns it into a packet in place.
        buffer.flip();
        sequenceNumber = codec_->encode(buffer);
    }
    // Also after a write event that wrote nothing.
    if (getTransportState() != TransportState::STATE_IDENTIFYING) kex_.checkRekeyLimits(PacketDirection::OUTGOING);
    return std::make_shared<PacketWriteCallback>(shared_from_this(), std::move(message), sequenceNumber);
}

// Goes straight to closing the socket and does not use disconnect(), since a DISCONNECT would have
// to take the same write path that just failed.
void TransportProtocol::writeFailed(const std::exception_ptr& error) {
    printTrace(error);
    Log::info("Write error from {} {}", remoteHostForLog(), messageOf(error));
    Log::debug("Connection closed on socket write", error);
    closing_.closeSocket();
}

// ---- State and fields ----------------------------------------------------

void TransportProtocol::setTransportState(TransportState next) {
    using enum TransportState;
    // The normal course is IDENTIFYING, KEY_EXCHANGE, CONNECTED, and then back and forth between
    // the last two for each re-key. Setting the current state again is allowed, and so is closing
    // from any state. A jump such as IDENTIFYING to CONNECTED, or any way out of CLOSED, throws.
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

// Says only that the transport is not closed; it is already true before the first key exchange has
// finished.
bool TransportProtocol::isConnected() {
    return isOpenState();
}

// Only in the quiet phase between key exchanges, and not before the first one is complete.
bool TransportProtocol::eventsMayRunOnSelector() {
    return getTransportState() == TransportState::STATE_CONNECTED && firstKexComplete_.load();
}

bool TransportProtocol::idle() { return timers_.idle(); }

void TransportProtocol::resetIdleState() { timers_.activity(); }

void TransportProtocol::setConnection(std::shared_ptr<Connection> connection) {
    std::scoped_lock lock(referencesLock_);
    connection_ = std::move(connection);
}

std::shared_ptr<Connection> TransportProtocol::getConnectionInstance() const {
    std::scoped_lock lock(referencesLock_);
    return connection_;
}

std::shared_ptr<common::ssh::SshConnection> TransportProtocol::getConnection() {
    return getConnectionInstance();
}

// Without a registered socket there is no selector thread to compare with, so the answer is false.
bool TransportProtocol::isSelectorThread() const {
    const auto socket = socketConnection();
    return socket && socket->isSelectorThread();
}

// Returns a copy taken under the lock, so callers can use the socket afterwards without holding
// referencesLock_, even if the member changes.
std::shared_ptr<orvanta::nio::SocketConnection> TransportProtocol::socketConnection() const {
    std::scoped_lock lock(referencesLock_);
    return socketConnection_;
}

// Empty until a Connection is set, so early errors are logged without a host.
std::string TransportProtocol::remoteHostForLog() const {
    return getConnectionInstance() ? getRemoteAddress().getHostString() : std::string();
}

common::net::SocketAddress TransportProtocol::getRemoteAddress() const {
    std::scoped_lock lock(referencesLock_);
    return remoteAddress_;
}

common::net::SocketAddress TransportProtocol::getLocalAddress() const {
    std::scoped_lock lock(referencesLock_);
    return localAddress_;
}

// Prefers the host held by the connect future over the one derived from the socket's address; the
// address is used when there is no future or its host is empty.
std::string TransportProtocol::getRemoteHost() const {
    if (connectFuture_ && !connectFuture_->getHost().empty()) return connectFuture_->getHost();
    return getRemoteAddress().getHostString();
}

std::string TransportProtocol::getRemoteIdentification() const {
    std::scoped_lock lock(referencesLock_);
    return trimmed(remoteIdentification_);
}

// The line as received apart from its LF, so a trailing CR may still be there;
// getRemoteIdentificationLine takes that off.
std::string TransportProtocol::getRawRemoteIdentification() const {
    std::scoped_lock lock(referencesLock_);
    return remoteIdentification_;
}

std::shared_ptr<AuthenticatedFuture> TransportProtocol::getAuthenticatedFuture() const {
    return authenticatedFuture_;
}

std::shared_ptr<common::ssh::AbstractRequestFuture> TransportProtocol::getDisconnectFuture() const {
    return closing_.disconnectFuture();
}

// ---- Closing ---------------------------------------------------------------

void TransportProtocol::disconnect(int32_t reason, const std::string& description) {
    // Refused messages, host key failures, transport errors and active-service errors all come
    // through here, so the closing code alone handles repeated calls.
    closing_.disconnect(reason, description);
}

// For callers with no text of their own; it goes through the two-argument form with the general
// failure text.
void TransportProtocol::disconnect(int32_t reason) {
    disconnect(reason, reasons::FAILURE);
}

void TransportProtocol::kill() { closing_.kill(); }

void TransportProtocol::onSocketClose() { closing_.socketClosed(); }

} // namespace orvanta::ssh
