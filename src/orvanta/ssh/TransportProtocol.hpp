#pragma once
// The SSH-2 transport of one TCP connection (RFC 4253): what it owns, by concern.
//
//   concern                    state                                   lock              thread
//   identification             localIdentification_, the reader,       closeClaimLock_   selector (ours posted
//                              remoteIdentification_, the two flags    (posting)         at connect), read task
//   state machine              transportState_ (setTransportState      atomic            any
//                              knows the legal moves)
//   outgoing queue             outgoing_ (two lanes, the pause and     outgoingLock_     posting thread, or the
//                              resume marks, REKEY_ANSWERS_LIMIT)                        write task
//   packet layer               codec_ (framing, keys, counters)        incoming: incomingLock_, outgoing:
//                                                                      outgoingLock_
//   decode loop and dispatch   inputStopped_, the admission by kex_    incomingLock_ for decoding only;
//                                                                      the read task
//   active-service backlog     backlogBytes_, its pause                backlogLock_      read task, the
//                                                                                        service's queue
//   idle and keep-alive        timers_ (TransportTimers): the last     atomics           selector (idle),
//                              activity, keep-alive marks, the re-key                    the executor's timer
//                              bound's timer
//   close claim                closeHandled_                           closeClaimLock_   any
//   refusal policy             refuseMessage, hostKeyRefused: what     none              read task
//                              is recorded and posted on a refusal
//   shared references          socket connection, Connection, the      referencesLock_   any
//                              active service, the addresses
// The key exchange is kex_ (TransportKeyExchange, reached read-only through
// keyExchange()), the end is closing_ (TransportClosing, through closing());
// each reaches this class only through its adapter (TransportKeyExchangeHost,
// TransportClosingHost), and the running method through the first adapter's
// SshKeyExchange::Transport. The packet layer (PacketCodec), the line reader
// (IdentificationReader), the outgoing queue (OutgoingQueue) and the
// admission table (AdmittedMessages) do no I/O, so the whole transport can be
// driven between two ends in memory. The layers below reach it through
// ProtocolEngine and IdleStateListener (the socket connection and its
// selector), Connection through ConnectionTransport.
//
// The verbs that end a connection, one meaning each:
//   disconnect     post our DISCONNECT; the socket closes once it is written
//                  (after a linger), or TransportClosing::OWN_DISCONNECT_WAIT after the posting
//   kill           end now: a DISCONNECT of ours is given what is left of
//                  its wait, then the socket closes and the close handling runs
//   onSocketClose  the socket closed (the engine tells): the close handling
//   the closing's closeSocket, used inside: let the socket go through the
//                  engine, which then reports onSocketClose
//
// Threads: onSocketConnect on the selector thread; onSocketRead and
// onSocketWrite inside the socket connection's read-write task on the queue
// "SocketConnection.in", never two at once (run in place on the selector
// thread when that found the queue idle); the active service's messages on
// "TransportProtocol.activeService.in", a thread that must never wait on the
// server (common/util/BlockingWaits), except the channel messages of
// handledWithoutWaiting, which run on the reading thread while that queue is
// idle; events and the clean-up on "ExecutorOperationSupport.events"; the
// closes after our DISCONNECT and the re-key bound from the executor's timer;
// postMessage, disconnect and kill from any thread.
//
// Lock order, outermost first (a thread holding one takes only those below):
//   1. the socket connection's monitor (held for each whole read or write
//      event; writeNow only try-locks it, so a post made under
//      outgoingLock_, as the re-key start's, cannot turn the order round)
//   2. the key-exchange method's monitor (held while NEWKEYS is written or
//      taken: the keys installed under a direction's lock, the completion)
//   3. closeClaimLock_  identification posting, the close claim
//   4. outgoingLock_    both queues, encoding, counting (re-entrant: the re-key
//                       start runs inside the writer)
//      incomingLock_    the decoder; never held together with outgoingLock_
//   5. referencesLock_  a leaf: the shared references and time stamps
//      backlogLock_     a leaf: the active service's backlog
//      kex_'s mutex     a leaf: the key-exchange state (TransportKeyExchange)
//      closing_'s mutex a leaf: when and why the end came (TransportClosing)
// The class-wide cleanupLock_ is taken alone, on the events queue. No lock of
// this class is held while a message's messageSent, a service, a hook or a
// listener runs; the socket connection's monitor is (completedWrite, and so
// messageSent, runs inside the write event), and so is the method's monitor
// while the key-exchange events fire.
#include "common/net/SocketAddress.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/sshd/SshMessage.hpp"
#include "orvanta/nio/IdleStateListener.hpp"
#include "orvanta/nio/MonotonicClock.hpp"
#include "orvanta/nio/ProtocolEngine.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/OutgoingQueue.hpp"
#include "orvanta/ssh/SshContext.hpp" // getContext answers it: a complete type
#include "orvanta/ssh/SshTransport.hpp"
#include "orvanta/ssh/TransportClosing.hpp"
#include "orvanta/ssh/TransportKeyExchange.hpp"
#include "orvanta/ssh/TransportTimers.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::config { class AdaptiveConfiguration; }
namespace common::events { class Event; }
namespace orvanta::nio { class ConnectRequestFuture; }

namespace orvanta::ssh {

class Connection;
class DisconnectRequestFuture;
struct IncomingPhase;
class IdentificationReader;
class PacketCodec;
class Service;
class SshKeyExchange;
class TransportClosingHost;
class TransportKeyExchangeHost;

class TransportProtocol : public common::ssh::ExecutorOperationSupport,
                          public orvanta::nio::ProtocolEngine,
                          public orvanta::nio::IdleStateListener,
                          public SshTransport,
                          public std::enable_shared_from_this<TransportProtocol> {
public:
    static constexpr const char* CHARSET_ENCODING = "UTF-8";
    static constexpr int32_t SSH_MSG_DISCONNECT = 1;
    static constexpr int32_t SSH_MSG_IGNORE = 2;
    static constexpr int32_t SSH_MSG_UNIMPLEMENTED = 3;
    static constexpr int32_t SSH_MSG_DEBUG = 4;
    static constexpr int32_t SSH_MSG_EXT_INFO = 7;
    // Above this the IGNORE's random string is cut.
    static constexpr int32_t KEEP_ALIVE_DATA_LIMIT = 1024;
    // The outgoing queues' bound is OutgoingQueue's (PAUSE_BYTES, RESUME_BYTES).
    // A re-key holds the general queue and reads on, so that bound cannot
    // stop a peer that floods requests inside an exchange it never finishes:
    // past this many bytes of answers to the peer queued during a re-key the
    // connection ends (DISCONNECT 2 reasons::REKEY_ANSWERS_REFUSAL). An honest
    // peer sends a few requests there at most.
    static constexpr std::size_t REKEY_ANSWERS_LIMIT = OutgoingQueue::PAUSE_BYTES;
    // The same for the messages read and waiting for the active service, each
    // counting its payload and OutgoingQueue::MESSAGE_COST: a reader faster than the
    // service would otherwise queue requests whose replies pass the bound above
    // only once reading could no longer help.
    static constexpr std::size_t READ_PAUSE_BACKLOG_BYTES = std::size_t{1} << 20;
    static constexpr std::size_t READ_RESUME_BACKLOG_BYTES = std::size_t{512} << 10;

    // The id of "TransportProtocol.activeService.in".
    static int32_t activeServiceQueue();

    class IdentificationMessage;
    class PacketWriteCallback;
    class ActiveServiceTask;
    class DisconnectedEventTask;
    struct CloseCleanupTask;
    struct RemoteDisconnectEventTask;

    // SSH_MSG_DISCONNECT: the reason, the text as UTF-8 (its length field the
    // byte count) and an empty language tag. Once written our side of the
    // socket closes; the socket closes when the peer's side has, or after
    // TransportClosing::OWN_DISCONNECT_WAIT.
    class DisconnectMessage final : public common::sshd::SshMessage {
    public:
        DisconnectMessage(std::shared_ptr<TransportProtocol> transport, int32_t reason, std::string description);
        bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
        void messageSent(uint64_t sequenceNumber) override;
        std::size_t heldBytes() const override { return description_.size(); }

    private:
        const std::shared_ptr<TransportProtocol> transport_;
        const int32_t reason_;
        const std::string description_;
    };

    // SSH_MSG_IGNORE, the keep-alive: a random string of 0 to
    // min(KeepAliveDataMaxLength, 1024) random bytes. IllegalArgumentException
    // for a negative KeepAliveDataMaxLength.
    class IgnoreMessage final : public common::sshd::SshMessage {
    public:
        explicit IgnoreMessage(std::shared_ptr<SshContext> context);
        bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
        void messageSent(uint64_t sequenceNumber) override;
        bool hasLocalSentNotice() const override { return true; }
        std::size_t heldBytes() const override { return 0; } // its random bytes are made as it is written

    private:
        friend class TransportProtocol;
        const std::shared_ptr<SshContext> context_;
        std::weak_ptr<TransportProtocol> transport_; // the one it keeps alive, so weak
    };

    // SSH_MSG_UNIMPLEMENTED with the low 32 bits of the refused packet's number.
    class UnimplementedMessage final : public common::sshd::SshMessage {
    public:
        explicit UnimplementedMessage(uint64_t sequenceNumber) : sequenceNumber_(sequenceNumber) {}
        bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
        void messageSent(uint64_t sequenceNumber) override;
        bool hasLocalSentNotice() const override { return true; }
        std::size_t heldBytes() const override { return 0; }
        bool answersPeer() const override { return true; }

    private:
        const uint64_t sequenceNumber_;
    };

    // clock: the monotonic milliseconds that idle times are measured on.
    TransportProtocol(std::shared_ptr<SshContext> context, std::shared_ptr<orvanta::nio::ConnectRequestFuture> future,
                      orvanta::nio::ClockFunction clock = orvanta::nio::monotonicMillis);
    ~TransportProtocol() override;

    // ---- ProtocolEngine --------------------------------------------------
    // Null is a transport in memory: no idle watch, and a close of the socket
    // is the close handling itself. Nothing escapes: a failing step fails the
    // connect future with its error and closes the socket with the protocol.
    void onSocketConnect(const std::shared_ptr<orvanta::nio::SocketConnection>& connection) override;
    bool onSocketRead(common::util::ByteBuffer& buffer) override;
    std::shared_ptr<orvanta::nio::SocketWriteCallback> onSocketWrite(common::util::ByteBuffer& buffer) override;
    std::shared_ptr<orvanta::nio::SocketWriteCallback> onDirectSocketWrite(common::util::ByteBuffer& buffer) override;
    void onSocketClose() override;
    bool wantsToWrite() override;
    // False while the outgoing queues hold more than their bound, except during
    // a re-key, which holds the general queue back until the peer's answers are
    // read; false too while the active service's backlog is above its bound.
    bool wantsToRead() override;
    bool isConnected() override;
    std::shared_ptr<common::ssh::SshConnection> getConnection() override;
    // Between key exchanges: packets then only record, wake or queue.
    bool eventsMayRunOnSelector() override;

    // ---- IdleStateListener -----------------------------------------------
    // On the selector thread, once the manager found the transport quiet:
    // the time-outs, the keep-alive and the service's tick (TransportTimers::idle).
    bool idle() override;

    // ---- SshTransport ----------------------------------------------------
    std::string getUUID() const override { return uuid_; }
    common::net::SocketAddress getRemoteAddress() const override;
    common::net::SocketAddress getLocalAddress() const override;
    std::string getRemoteHost() const override;
    std::string getRemoteIdentification() const override;
    TransportState getTransportState() const override { return transportState_.load(); }
    // The host key the client recorded after the first exchange, else null.
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() const override;
    std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() const override;
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() const override;
    // Posts DISCONNECT (a missing text is "Failure"); the socket closes once
    // it is written. Returns at once.
    void disconnect(int32_t reason, const std::string& description) override;
    // The same with the text reasons::FAILURE.
    void disconnect(int32_t reason);
    // Closes the socket and runs the close handling in any case; a failure of
    // the close is passed on after. A DISCONNECT of ours posted before is
    // first given until TransportClosing::OWN_DISCONNECT_WAIT after its posting to be written
    // (not on the selector thread), a wait no cancellation shortens.
    void kill() override;
    bool isSelectorThread() const override;

    // ---- ExecutorOperationSupport ----------------------------------------
    SshContext& getContext() override;

    // ---- Outgoing --------------------------------------------------------
    // Resets the idle state (unless it is the keep-alive or a DISCONNECT), then
    // queues in the general form. Never blocks; after the close nothing posted is written.
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message) override;
    // A key-exchange message goes to the key-exchange queue once the first exchange completed.
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange) override;

    // ---- Incoming --------------------------------------------------------
    // One decoded payload, id first, with its packet's sequence number.
    // Taken by value: a message for the active service moves on into its task.
    void processMessage(std::vector<uint8_t> message, uint64_t sequenceNumber);
    void resetIdleState();

    // The service that gets every message the transport does not handle.
    void setActiveService(std::shared_ptr<Service> service);
    std::shared_ptr<Service> getActiveService() const;

    // ---- Key exchange ----------------------------------------------------
    // The exchange's state, read-only: negotiated names, session identifier,
    // host keys, strict mode, the method (TransportKeyExchange).
    const TransportKeyExchange& keyExchange() const noexcept { return kex_; }
    // The same for the few who change it: the client's host-key record, the
    // compression once authenticated, and tests that install keys directly.
    TransportKeyExchange& keyExchange() noexcept { return kex_; }
    // The end's state, read-only: when it began, our DISCONNECT's marks, the
    // disconnect future (TransportClosing).
    const TransportClosing& closing() const noexcept { return closing_; }
    // The method calls this (through the adapter) once H is computed and
    // before it posts NEWKEYS: TransportKeyExchange::verifyHostKey, whose
    // refusal hostKeyRefused handles; the host-key trust checks are added in
    // an override.
    virtual bool verifyHostKey(SshKeyExchange& method);
    // The lines as sent and received without their CR LF: V_C and V_S of the
    // exchange hash (not trimmed).
    std::string getLocalIdentificationLine() const;
    std::string getRemoteIdentificationLine() const;

    // ---- Test hooks -------------------------------------------------------
    // A key exchange started from our side now, as the traffic limits start one.
    void testStartKeyExchange() { sendKeyExchangeInit(); }
    // count IGNOREs of length random bytes each, posted in the general form.
    void testPostIgnores(int32_t count, std::size_t length);
    // What an active-service task does once its message is handled.
    void testLeaveBacklog(std::size_t bytes) noexcept { leaveBacklog(bytes); }
    // The id of the queue "TransportProtocol.activeService.in".
    static int32_t testActiveServiceQueue();

    // The text in the named charset; IllegalStateException "System does not
    // support <name>" for an unknown one.
    static std::vector<uint8_t> getBytes(const std::string& text, const std::string& charsetName);

    const std::string& getLocalIdentification() const noexcept { return localIdentification_; }
    // The peer's line as received, a CR included, the LF not.
    std::string getRawRemoteIdentification() const;
    std::shared_ptr<IgnoreMessage> getKeepAliveMessage() const { return keepAliveMessage_; }
    std::shared_ptr<Connection> getConnectionInstance() const;
    bool isFirstKexComplete() const noexcept { return firstKexComplete_.load(); }
    bool isRemoteVersionAccepted() const noexcept { return remoteVersionAccepted_.load(); }
    bool isIdentificationSent() const noexcept { return identificationSent_.load(); }
    std::shared_ptr<common::config::AdaptiveConfiguration> getConfiguration() const { return configuration_; }
    // Queued messages, both queues.
    std::size_t queuedMessages();
    // The bytes both queues count now (held bytes and OutgoingQueue::MESSAGE_COST per
    // message), 0 once closed; the most they ever counted. Of them, the
    // answers to the peer; and what waits for the active service.
    std::size_t getQueuedBytes();
    std::size_t getQueuedAnswerBytes();
    std::size_t getBacklogBytes();
    std::size_t getQueuedBytesHighWater() const noexcept { return outgoing_.highWater(); }
    // Whether a bound stops reading now, and how often one has.
    bool isReadPaused() const noexcept { return outgoing_.isReadPaused() || backlogPaused_.load(); }
    uint64_t getReadPauses() const noexcept { return outgoing_.pauses() + backlogPauses_.load(); }
    // The packet layer; its incoming half under incomingLock_, outgoing under outgoingLock_.
    PacketCodec& getCodec() noexcept { return *codec_; }

protected:
    // ---- What the client provides ----------------------------------------
    // After the idle registration, before the connect event: set the
    // connection (setConnection) before returning.
    virtual void onConnected() = 0;
    // Every id the transport does not handle itself; true when consumed.
    virtual bool processTransportMessage(int32_t id, const std::vector<uint8_t>& message) = 0;
    // From the disconnected-event task, in this order.
    virtual void disconnected() = 0;
    virtual void onDisconnected() = 0;
    // At the end of every key exchange, once both directions use the new keys:
    // keysInUse before the exchange completes (its KEXINIT copies dropped, the
    // connected state, the completion event), where the client records and
    // announces the host key (keyExchange().setHostKey: the first exchange's
    // stays); keyExchangeCompleted after it, first for the connection's first.
    virtual void keysInUse(const std::shared_ptr<SshKeyExchange>& /*method*/) {}
    virtual void keyExchangeCompleted(bool /*first*/) {}

    // Starts an exchange from our side: the four counters reset, the
    // key-exchange state, and our KEXINIT posted unless this exchange already
    // has one. A failure to build or post it becomes a DISCONNECT (11 "Internal
    // error" for an SshException, 2 "Failed to create SSH_MSG_KEX_INIT" for an
    // IOException). Under outgoingLock.
    virtual void sendKeyExchangeInit();
    // The server's KEXINIT: negotiation, the events, and the method started.
    // IOException on every failure. The method is started with this transport, V_C and V_S
    // (getLocalIdentificationLine, getRemoteIdentificationLine), both KEXINIT
    // payloads, no keys and the two flags.
    virtual void performKeyExchange(const std::vector<uint8_t>& message);
    // The refusal of verifyHostKey, for an override's own checks too: ERROR
    // "Could not verify host key", input stopped, the connect future failed
    // (an error of another reason wrapped as KEY_EXCHANGE_FAILED), DISCONNECT 9.
    void hostKeyRefused(const std::exception_ptr& error);
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> getConnectFuture() const { return connectFuture_; }

    void setConnection(std::shared_ptr<Connection> connection);
    void setTransportState(TransportState next);

private:
    friend class TransportKeyExchangeHost;
    friend class TransportClosingHost;
    friend class TransportTimers;

    // Identification.
    void sendLocalIdentification();
    void negotiateProtocol(common::util::ByteBuffer& buffer);
    bool startBinaryProtocol();
    void identificationWritten();
    // The packet loop; true when it stopped for a write or an error.
    bool processBinaryPackets(common::util::ByteBuffer& buffer);
    void logLoopEnd(bool writeRequested);
    void transportError(const std::exception_ptr& error);
    // Key exchange.
    // DISCONNECT 2 with the text, which the connect future also records; the
    // message is not answered and nothing after it is decoded.
    void refuseMessage(const char* description);
    // Dispatch.
    // Messages of the active service whose handlers never wait, run on the
    // reading thread while the service's queue is idle.
    static bool handledWithoutWaiting(int32_t id);
    void queueActiveService(std::shared_ptr<const std::vector<uint8_t>> message, int32_t id, uint64_t sequenceNumber);
    // The active service's backlog after a message joined it; true when
    // reading stops by it.
    bool backlogAdded(std::size_t bytes);
    // A message leaves the backlog, and reading resumes when it drops low
    // enough; should read interest fail to follow, the connection closes.
    // Never throws: the active-service task calls it from a destructor.
    void leaveBacklog(std::size_t bytes) noexcept;
    void processActiveServiceMessage(const std::shared_ptr<const std::vector<uint8_t>>& message, int32_t id,
                                     uint64_t sequenceNumber);
    // Writing.
    // Outside the locks: read interest follows a change the outgoing queue or
    // the backlog reported. Virtual so that a test can make it fail.
    virtual void readInterestChanged();
    bool rekeyRunning() const noexcept; // state 2 after the first exchange
    void writeFailed(const std::exception_ptr& error);
    // Under outgoingLock: encodes the message just taken and checks the re-key limits.
    std::shared_ptr<orvanta::nio::SocketWriteCallback> encodeTaken(common::util::ByteBuffer& buffer,
                                                                   std::shared_ptr<common::sshd::SshMessage> message,
                                                                   uint64_t sequenceNumber);
    std::shared_ptr<orvanta::nio::SocketConnection> socketConnection() const;
    std::string remoteHostForLog() const;
    bool isOpenState() const noexcept;

    const std::shared_ptr<SshContext> context_;
    const std::shared_ptr<orvanta::nio::ConnectRequestFuture> connectFuture_;
    const std::string uuid_;
    const std::chrono::system_clock::time_point created_;
    std::shared_ptr<common::config::AdaptiveConfiguration> configuration_;
    const std::shared_ptr<AuthenticatedFuture> authenticatedFuture_;
    std::shared_ptr<IgnoreMessage> keepAliveMessage_;

    std::atomic<TransportState> transportState_{TransportState::STATE_IDENTIFYING};
    std::atomic<bool> remoteVersionAccepted_{false};
    std::atomic<bool> identificationSent_{false};
    std::atomic<bool> firstKexComplete_{false};
    const orvanta::nio::ClockFunction clock_;
    TransportTimers timers_; // after clock_, which it starts from

    std::mutex closeClaimLock_;
    bool identificationQueued_ = false; // under closeClaimLock_
    bool closeHandled_ = false;         // under closeClaimLock_: the close claim
    std::string localIdentification_;   // set before the line is posted, then read only

    std::recursive_mutex outgoingLock_;
    OutgoingQueue outgoing_;        // under outgoingLock_
    bool answersRefused_ = false;   // under outgoingLock_
    std::mutex backlogLock_;        // a leaf
    std::size_t backlogBytes_ = 0;  // under backlogLock_
    std::atomic<bool> backlogPaused_{false}; // set and cleared under backlogLock_
    std::atomic<uint64_t> backlogPauses_{0};

    std::mutex incomingLock_;
    std::unique_ptr<IdentificationReader> identification_; // read task only
    const std::unique_ptr<PacketCodec> codec_;
    const std::unique_ptr<TransportKeyExchangeHost> kexHost_; // before kex_, which holds it
    TransportKeyExchange kex_;
    std::atomic<bool> inputStopped_{false}; // a refusal: nothing more is decoded

    mutable std::mutex referencesLock_; // the six below
    std::shared_ptr<orvanta::nio::SocketConnection> socketConnection_; // released at the close
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Service> activeService_;
    common::net::SocketAddress remoteAddress_;
    common::net::SocketAddress localAddress_;
    std::string remoteIdentification_; // the accepted line, byte for byte, CR kept

    const std::unique_ptr<TransportClosingHost> closingHost_; // before closing_, which holds it
    TransportClosing closing_;

    static std::mutex cleanupLock_; // the clean-ups of all transports, one at a time
};

} // namespace orvanta::ssh
