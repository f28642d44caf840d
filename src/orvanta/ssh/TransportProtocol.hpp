#pragma once
// The SSH-2 transport of one TCP connection (RFC 4253): identification lines,
// the outgoing queues, the packet loop, dispatch by message id, the hand-over
// to the active service and the close handling. It is a thin adapter: the
// packet layer (PacketCodec) and the line reader (IdentificationReader) do no
// I/O; this class moves bytes between them and the socket connection, so the
// whole transport can be driven between two ends in memory.
//
// Threads: onSocketConnect on the selector thread; onSocketRead and
// onSocketWrite inside the socket connection's read-write task on the queue
// "SocketConnection.in", never two at once; the active service's messages on
// "TransportProtocol.activeService.in"; events and the clean-up on
// "ExecutorOperationSupport.events"; postMessage, disconnect and kill from any
// thread.
//
// Lock order, outermost first (a thread holding one takes only those below):
//   1. the socket connection's monitor (held for each whole read or write event)
//   2. monitor_        the transport's own: identification posting, close claim
//   3. outgoingLock_   both queues, encoding, counting (re-entrant: the re-key
//                      start runs inside the writer)
//      incomingLock_   the decoder; never held together with outgoingLock_
//   4. fieldsMutex_    a leaf: the shared references and time stamps below
// The class-wide cleanupLock_ is taken alone, on the events queue. No lock is
// held while a message's messageSent, a service, a hook or a listener runs.
#include "common/net/SocketAddress.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/sshd/SshMessage.hpp"
#include "orvanta/nio/IdleStateListener.hpp"
#include "orvanta/nio/ProtocolEngine.hpp"
#include "orvanta/ssh/SshContext.hpp" // getContext answers it: a complete type
#include "orvanta/ssh/SshTransport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::config { class AdaptiveConfiguration; }
namespace common::ssh::components { class SshCipher; class SshHmac; }
namespace common::ssh::compression { class SshCompression; }
namespace orvanta::nio { class ConnectRequestFuture; }

namespace orvanta::ssh {

class Connection;
class DisconnectRequestFuture;
class IdentificationReader;
class PacketCodec;
enum class PacketDirection : int32_t;
class Service;
class SshKeyExchange;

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
    static constexpr int32_t SSH_MSG_KEX_INIT = 20;
    static constexpr int32_t SSH_MSG_NEWKEYS = 21;
    static constexpr int32_t PROTOCOL_ERROR = 2;
    static constexpr int32_t BY_APPLICATION = 11;
    // Above this the IGNORE's random string is cut.
    static constexpr int32_t KEEP_ALIVE_DATA_LIMIT = 1024;

    // The id of "TransportProtocol.activeService.in".
    static int32_t activeServiceQueue();

    class IdentificationMessage;
    class PacketWriteCallback;
    class ActiveServiceTask;
    class DisconnectedEventTask;
    struct CloseCleanupTask;
    struct RemoteDisconnectEventTask;

    // SSH_MSG_DISCONNECT: the reason, the text as UTF-8 (its length field the
    // byte count) and an empty language tag. Once written the socket closes.
    class DisconnectMessage final : public common::sshd::SshMessage {
    public:
        DisconnectMessage(std::shared_ptr<TransportProtocol> transport, int32_t reason, std::string description);
        bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
        void messageSent(uint64_t sequenceNumber) override;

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

    private:
        const uint64_t sequenceNumber_;
    };

    TransportProtocol(std::shared_ptr<SshContext> context, std::shared_ptr<orvanta::nio::ConnectRequestFuture> future);
    ~TransportProtocol() override;

    // ---- ProtocolEngine --------------------------------------------------
    // Null is a transport in memory: no idle watch, and a close of the socket
    // is the close handling itself. Nothing escapes: a failing step fails the
    // connect future with its error and closes the socket with the protocol.
    void onSocketConnect(const std::shared_ptr<orvanta::nio::SocketConnection>& connection) override;
    bool onSocketRead(common::util::ByteBuffer& buffer) override;
    std::shared_ptr<orvanta::nio::SocketWriteCallback> onSocketWrite(common::util::ByteBuffer& buffer) override;
    void onSocketClose() override;
    bool wantsToWrite() override;
    bool isConnected() override;
    std::shared_ptr<common::ssh::SshConnection> getConnection() override;

    // ---- IdleStateListener -----------------------------------------------
    // True once closed; the time-outs and keep-alives are not watched yet.
    bool idle() override;

    // ---- SshTransport ----------------------------------------------------
    std::string getUUID() const override { return uuid_; }
    common::net::SocketAddress getRemoteAddress() const override;
    common::net::SocketAddress getLocalAddress() const override;
    std::string getRemoteHost() const override;
    std::string getRemoteIdentification() const override;
    TransportState getTransportState() const override { return transportState_.load(); }
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() const override { return nullptr; }
    std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() const override;
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() const override;
    // Posts DISCONNECT (a missing text is "Failure"); the socket closes once
    // it is written. Returns at once.
    void disconnect(int32_t reason, const std::string& description) override;
    // The same with the text "Failure".
    void disconnect(int32_t reason);
    // Closes the socket with no DISCONNECT and runs the close handling in any
    // case; a failure of the close is passed on after.
    void kill() override;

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
    void processMessage(const std::vector<uint8_t>& message, uint64_t sequenceNumber);
    void resetIdleState();

    // The service that gets every message the transport does not handle.
    void setActiveService(std::shared_ptr<Service> service);
    std::shared_ptr<Service> getActiveService() const;

    // At the end of every key exchange (the argument is not read here).
    virtual void completeKeyExchange(const std::shared_ptr<SshKeyExchange>& keyExchange);
    // Installs the compressors held back as delayed until authentication, from
    // each direction's next packet; without one a direction is unchanged. Once
    // called, later calls change nothing and a delayed compressor installed
    // afterwards is used at once.
    void enablePostAuthCompression();
    // A direction's keyed cipher and MAC (either may be null) and initialised
    // compression (null for none), from that direction's next packet, installed
    // under the direction's lock as the new-keys step does. A compression
    // delayed until authentication is held back until enablePostAuthCompression.
    void installKeys(PacketDirection direction, std::unique_ptr<common::ssh::components::SshCipher> cipher,
                     std::unique_ptr<common::ssh::components::SshHmac> mac,
                     std::unique_ptr<common::ssh::compression::SshCompression> compression);

    // The text in the named charset; IllegalStateException "System does not
    // support <name>" for an unknown one.
    static std::vector<uint8_t> getBytes(const std::string& text, const std::string& charsetName);

    const std::string& getLocalIdentification() const noexcept { return localIdentification_; }
    // The peer's line as received, a CR included, the LF not.
    std::string getRawRemoteIdentification() const;
    std::optional<std::chrono::system_clock::time_point> disconnectStarted() const;
    std::shared_ptr<IgnoreMessage> getKeepAliveMessage() const { return keepAliveMessage_; }
    std::shared_ptr<Connection> getConnectionInstance() const;
    bool isFirstKexComplete() const noexcept { return firstKexComplete_.load(); }
    bool isRemoteVersionAccepted() const noexcept { return remoteVersionAccepted_.load(); }
    bool isIdentificationSent() const noexcept { return identificationSent_.load(); }
    std::shared_ptr<common::config::AdaptiveConfiguration> getConfiguration() const { return configuration_; }
    // Queued messages, both queues.
    std::size_t queuedMessages();
    // The packet layer; its incoming half under incomingLock, outgoing under outgoingLock.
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

    // The first KEXINIT once both identification lines are through, and the
    // peer's KEXINIT; the key exchange fills them in.
    virtual void sendKeyExchangeInit();
    virtual void performKeyExchange(const std::vector<uint8_t>& message);

    void setConnection(std::shared_ptr<Connection> connection);
    void setTransportState(TransportState next);

private:
    // Identification.
    void sendLocalIdentification();
    void negotiateProtocol(common::util::ByteBuffer& buffer);
    bool startBinaryProtocol();
    void identificationWritten();
    // The packet loop; true when it stopped for a write or an error.
    bool processBinaryPackets(common::util::ByteBuffer& buffer);
    void logLoopEnd(bool writeRequested);
    void transportError(const std::exception_ptr& error);
    // Dispatch.
    void processDisconnect(const std::vector<uint8_t>& message);
    void queueActiveService(const std::vector<uint8_t>& message, int32_t id, uint64_t sequenceNumber);
    void processActiveServiceMessage(const std::vector<uint8_t>& message, int32_t id, uint64_t sequenceNumber);
    // Writing.
    std::shared_ptr<common::sshd::SshMessage> takeMessage(common::util::ByteBuffer& buffer, bool& held);
    void writeFailed(const std::exception_ptr& error);
    void disconnectSent(int32_t reason, const std::string& description);
    // Closing.
    void closeSocket();
    void cleanup();
    void fireDisconnected();
    void fireRemoteDisconnect(const std::string& reason);

    std::shared_ptr<orvanta::nio::SocketConnection> socketConnection() const;
    std::string remoteHostForLog() const;
    bool isOpenState() const noexcept;

    const std::shared_ptr<SshContext> context_;
    const std::shared_ptr<orvanta::nio::ConnectRequestFuture> connectFuture_;
    const std::string uuid_;
    const std::chrono::system_clock::time_point created_;
    std::shared_ptr<common::config::AdaptiveConfiguration> configuration_;
    const std::shared_ptr<DisconnectRequestFuture> disconnectFuture_;
    const std::shared_ptr<AuthenticatedFuture> authenticatedFuture_;
    std::shared_ptr<IgnoreMessage> keepAliveMessage_;

    std::atomic<TransportState> transportState_{TransportState::STATE_IDENTIFYING};
    std::atomic<bool> remoteVersionAccepted_{false};
    std::atomic<bool> identificationSent_{false};
    std::atomic<bool> firstKexComplete_{false};
    std::atomic<int64_t> lastActivity_;    // monotonic ms
    std::atomic<int64_t> lastServiceIdle_; // monotonic ms

    std::mutex monitor_;
    bool identificationQueued_ = false; // under monitor_
    bool closeHandled_ = false;         // under monitor_
    std::string localIdentification_;   // set before the line is posted, then read only

    std::recursive_mutex outgoingLock_;
    std::deque<std::shared_ptr<common::sshd::SshMessage>> outgoingQueue_;    // under outgoingLock_
    std::deque<std::shared_ptr<common::sshd::SshMessage>> keyExchangeQueue_; // under outgoingLock_

    std::mutex incomingLock_;
    std::unique_ptr<IdentificationReader> identification_; // read task only
    const std::unique_ptr<PacketCodec> codec_;
    // Compressors waiting for authentication, each under its direction's lock.
    std::unique_ptr<common::ssh::compression::SshCompression> delayedOutgoingCompression_;
    std::unique_ptr<common::ssh::compression::SshCompression> delayedIncomingCompression_;
    std::atomic<bool> postAuthCompressionEnabled_{false};

    mutable std::mutex fieldsMutex_;
    std::shared_ptr<orvanta::nio::SocketConnection> socketConnection_; // released at the close
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Service> activeService_;
    common::net::SocketAddress remoteAddress_;
    common::net::SocketAddress localAddress_;
    std::string remoteIdentification_; // the accepted line, byte for byte, CR kept
    std::optional<std::chrono::system_clock::time_point> disconnectStarted_;

    static std::mutex cleanupLock_; // the clean-ups of all transports, one at a time
};

} // namespace orvanta::ssh
