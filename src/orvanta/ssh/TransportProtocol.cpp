#include "orvanta/ssh/TransportProtocol.hpp"

#include "common/config/AdaptiveConfiguration.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/Log.hpp"
#include "common/nio/SocketChannel.hpp"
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
#include "orvanta/ssh/SshKeyExchange.hpp"
#include "orvanta/ssh/TransportProtocolHelper.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/publickey/OpenSshCertificate.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/ConnectionWire.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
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
    return common::util::messageOf(error).value_or("unknown error");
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

// Every piece between commas; a list without one is a single piece.
std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        pieces.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pieces;
}

// The names of a negotiation list: trimmed pieces, or the whole untrimmed list
// when it holds no comma.
std::vector<std::string> negotiationNames(const std::string& list) {
    if (list.find(',') == std::string::npos) return {list};
    auto pieces = splitList(list);
    for (auto& piece : pieces) piece = trimmed(piece);
    return pieces;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// A certificate counts as the key it certifies.
std::vector<uint8_t> plainKeyBlob(const common::ssh::components::SshPublicKey& key) {
    if (const auto* certificate = dynamic_cast<const common::publickey::OpenSshCertificate*>(&key))
        if (const auto* certified = certificate->getCertifiedKey()) return certified->getEncoded();
    return key.getEncoded();
}

std::string formatSeconds(const char* format, int32_t seconds) {
    char text[128];
    std::snprintf(text, sizeof text, format, seconds);
    return text;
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

// SSH_MSG_KEXINIT: the payload built once per exchange, written unchanged.
class TransportProtocol::KexInitMessage final : public common::sshd::SshMessage {
public:
    explicit KexInitMessage(std::vector<uint8_t> payload) : payload_(std::move(payload)) {}
    bool writeMessageIntoBuffer(ByteBuffer& buffer) override {
        buffer.put(payload_);
        return true;
    }
    void messageSent(uint64_t) override { Log::debug("Sent SSH_MSG_KEX_INIT"); }
    std::size_t heldBytes() const override { return payload_.size(); }

private:
    const std::vector<uint8_t> payload_;
};

TransportProtocol::NewKeysMessage::NewKeysMessage(std::shared_ptr<TransportProtocol> transport)
    : transport_(std::move(transport)), method_(transport_->getKeyExchange()) {}

bool TransportProtocol::NewKeysMessage::writeMessageIntoBuffer(ByteBuffer& buffer) {
    const uint8_t id = static_cast<uint8_t>(SSH_MSG_NEWKEYS);
    buffer.put(std::span(&id, 1));
    return true;
}

void TransportProtocol::NewKeysMessage::messageSent(uint64_t) {
    if (!method_) return;
    std::scoped_lock lock(method_->monitor());
    Log::debug("Sent SSH_MSG_NEWKEYS");
    method_->setSentNewKeys(true);
    // The keys are the exchange's that posted it, never a later one's.
    if (method_ == transport_->getKeyExchange()) transport_->generateNewKeysClientOut();
}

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
                      std::shared_ptr<const std::vector<uint8_t>> message, int32_t id, uint64_t sequenceNumber,
                      std::size_t backlogBytes)
        : ConnectionAwareTask(std::move(connection)),
          transport_(std::move(transport)),
          message_(std::move(message)),
          id_(id),
          sequenceNumber_(sequenceNumber),
          backlogBytes_(backlogBytes) {}

protected:
    void doTask() override {
        struct Taken { // out of the backlog whatever the service did
            TransportProtocol& transport;
            std::size_t bytes;
            ~Taken() {
                if (transport.backlogTaken(bytes)) transport.readInterestChanged();
            }
        } taken{*transport_, backlogBytes_};
        transport_->processActiveServiceMessage(message_, id_, sequenceNumber_);
    }

private:
    const std::shared_ptr<TransportProtocol> transport_;
    const std::shared_ptr<const std::vector<uint8_t>> message_;
    const int32_t id_;
    const uint64_t sequenceNumber_;
    const std::size_t backlogBytes_;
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

// Closes the socket once the peer has closed its side or the wait is over.
struct TransportProtocol::LingerCloseTask {
    std::shared_ptr<TransportProtocol> transport;
    void operator()() const {
        transport->disconnectFuture_->waitFor(OWN_DISCONNECT_WAIT);
        transport->closeSocket();
    }
};

struct TransportProtocol::RemoteDisconnectEventTask {
    std::string reason;
    std::shared_ptr<TransportProtocol> transport;
    void operator()() const { transport->fireRemoteDisconnect(reason); }
};

// ---- Construction --------------------------------------------------------

TransportProtocol::TransportProtocol(std::shared_ptr<SshContext> context,
                                     std::shared_ptr<orvanta::nio::ConnectRequestFuture> future,
                                     orvanta::nio::ClockFunction clock)
    : ExecutorOperationSupport("transport-protocol"),
      context_(std::move(context)),
      connectFuture_(std::move(future)),
      uuid_(common::util::randomUuid()),
      created_(Clock::now()),
      disconnectFuture_(std::make_shared<DisconnectRequestFuture>()),
      authenticatedFuture_(std::make_shared<AuthenticatedFuture>(uuid_)),
      clock_(clock ? std::move(clock) : orvanta::nio::ClockFunction(orvanta::nio::monotonicMillis)),
      lastActivity_(clock_()),
      lastServiceIdle_(clock_()),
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
        if (connectFuture_) connectFuture_->setLastError(error); // the close fails the future with it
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

// ---- Key exchange: KEXINIT and negotiation -------------------------------

void TransportProtocol::sendKeyExchangeInit() {
    std::scoped_lock lock(outgoingLock_);
    if (!isOpenState()) return;
    codec_->resetKexCounters();
    setTransportState(TransportState::STATE_KEY_EXCHANGE);
    if (localKexInit_) return; // this exchange's KEXINIT is out already
    try {
        checkAlgorithms(); // so that the lists offered are the ones negotiated
        localLists_ = TransportProtocolHelper::localLists(*context_);
        localKexInit_ = TransportProtocolHelper::generateKexInit(*context_, localLists_);
        clearKeyExchangeQueue();
        Log::debug("Posting SSH_MSG_KEX_INIT");
        postMessage(std::make_shared<KexInitMessage>(*localKexInit_), true);
    } catch (const common::ssh::SshException&) {
        Log::debug("Failed to build SSH_MSG_KEX_INIT", std::current_exception());
        disconnect(BY_APPLICATION, "Internal error");
    } catch (const common::util::IOException&) {
        Log::debug("Failed to build SSH_MSG_KEX_INIT", std::current_exception());
        disconnect(PROTOCOL_ERROR, "Failed to create SSH_MSG_KEX_INIT");
    }
}

void TransportProtocol::performKeyExchange(const std::vector<uint8_t>& message) {
    const bool firstKexInit = !remoteKexInitSeen_.exchange(true);
    // Our line first, should the server's KEXINIT have come before we posted it.
    sendLocalIdentification();
    checkAlgorithms();
    setTransportState(TransportState::STATE_KEY_EXCHANGE);
    common::util::ByteArrayReader reader(message);
    reader.skip(17); // the id and the cookie, not examined
    std::string remote[8];
    {
        std::scoped_lock lock(kexMutex_);
        remoteKexInit_ = message;
    }
    static constexpr const char* FIRST_CHECKED[] = {"key exchange", "public key", "client->server cipher",
                                                    "server->client cipher"};
    for (int i = 0; i < 8; ++i) {
        remote[i] = reader.readString(CHARSET_ENCODING);
        if (i < 4) checkValidString(FIRST_CHECKED[i], remote[i]);
    }
    if (!firstKexComplete_.load()) strictKex_.store(remote[0].find(STRICT_KEX_SERVER) != std::string::npos);
    if (strictKex_.load() && firstKexInit && packetsBeforeKexInit_.load() > 0) {
        refuseMessage(STRICT_KEX_REFUSAL); // the server's KEXINIT was not its first packet
        return;
    }
    {
        std::scoped_lock lock(kexMutex_);
        remoteKeyExchanges_ = remote[0];
        remotePublicKeys_ = remote[1];
        if (firstKexInit) firstRemotePublicKeys_ = remote[1];
        remoteCiphersCS_ = remote[2];
        remoteCiphersSC_ = remote[3];
        remoteMacsCS_ = remote[4];
        remoteMacsSC_ = remote[5];
        remoteCompressionsCS_ = remote[6];
        remoteCompressionsSC_ = remote[7];
    }
    reader.readString(CHARSET_ENCODING); // languages client to server
    const std::string languages = reader.readString(CHARSET_ENCODING);
    const bool firstPacketFollows = reader.read() != 0; // -1 at the end counts as set

    sendKeyExchangeInit(); // a server-started exchange gets our KEXINIT now

    // Negotiated over the lists our KEXINIT carried, not the tables as they are now.
    const auto local = [this] {
        std::scoped_lock lock(outgoingLock_);
        return localKexInit_ ? localLists_ : TransportProtocolHelper::localLists(*context_);
    }();
    if (Log::isDebugEnabled()) {
        Log::debug("Remote Key Exchanges: {}", remote[0]);
        Log::debug("Remote Public Keys: {}", remote[1]);
        Log::debug("Remote Ciphers CS: {}", remote[2]);
        Log::debug("Remote Ciphers SC: {}", remote[3]);
        Log::debug("Remote Macs CS: {}", remote[4]);
        Log::debug("Remote Macs SC: {}", remote[5]);
        Log::debug("Remote Compression CS: {}", remote[6]);
        Log::debug("Remote Compression SC: {}", remote[7]);
        Log::debug("Lang: {}", languages);
        Log::debug("First Packet Follows: {}", firstPacketFollows ? "true" : "false");
        Log::debug("Local Key Exchanges: {}", local[0]);
        Log::debug("Local Public Keys: {}", local[1]);
        Log::debug("Local Ciphers CS: {}", local[2]);
        Log::debug("Local Ciphers SC: {}", local[3]);
        Log::debug("Local Macs CS: {}", local[4]);
        Log::debug("Local Macs SC: {}", local[5]);
        Log::debug("Local Compression CS: {}", local[6]);
        Log::debug("Local Compression SC: {}", local[7]);
    }
    try {
        const std::string kex = selectNegotiatedComponent(local[0], remote[0]);
        std::shared_ptr<SshKeyExchange> method = context_->supportedKeyExchanges().getInstance(kex);
        const std::string publicKey = selectNegotiatedComponent(local[1], remote[1]);
        {
            std::scoped_lock lock(kexMutex_);
            keyExchangeAlgorithm_ = kex;
            keyExchange_ = method;
            publicKeyAlgorithm_ = publicKey;
        }
        const bool guess = startsWith(remote[0], context_->getPreferredKeyExchange()) &&
                           startsWith(remote[1], context_->getPreferredPublicKey());
        {
            common::events::Event event(this, common::events::EventCodes::EVENT_KEY_EXCHANGE_INIT, true);
            event.addAttribute("CONNECTION", getConnectionInstance());
            static constexpr const char* NAMES[8][2] = {
                {"REMOTE_KEY_EXCHANGES", "LOCAL_KEY_EXCHANGES"}, {"REMOTE_PUBLICKEYS", "LOCAL_PUBLICKEYS"},
                {"REMOTE_CIPHERS_CS", "LOCAL_CIPHERS_CS"},       {"REMOTE_CIPHERS_SC", "LOCAL_CIPHERS_SC"},
                {"REMOTE_CS_MACS", "LOCAL_CS_MACS"},             {"REMOTE_SC_MACS", "LOCAL_SC_MACS"},
                {"REMOTE_CS_COMPRESSIONS", "LOCAL_CS_COMPRESSIONS"},
                {"REMOTE_SC_COMPRESSIONS", "LOCAL_SC_COMPRESSIONS"}};
            for (int i = 0; i < 8; ++i) {
                event.addAttribute(NAMES[i][0], remote[i]);
                event.addAttribute(NAMES[i][1], local[i]);
            }
            common::events::EventServiceImplementation::getInstance().fireEvent(event);
        }
        initializeKeyExchange(method, firstPacketFollows, guess);

        static constexpr const char* LATER_CHECKED[] = {
            "client->server cipher list", "server->client cipher list", "client->server hmac list",
            "server->client hmac list",   "client->server compression list", "server->client compression list"};
        std::string chosen[6];
        for (int i = 0; i < 6; ++i) {
            checkValidString(LATER_CHECKED[i], remote[i + 2]);
            chosen[i] = selectNegotiatedComponent(local[i + 2], remote[i + 2]);
            std::scoped_lock lock(kexMutex_);
            std::string* fields[] = {&cipherCS_, &cipherSC_, &macCS_, &macSC_, &compressionCS_, &compressionSC_};
            *fields[i] = chosen[i];
        }
        if (Log::isDebugEnabled()) {
            Log::debug("Negotiated Key Exchange: {}", kex);
            Log::debug("Negotiated Public Key: {}", publicKey);
            Log::debug("Negotiated Cipher CS: {}", chosen[0]);
            Log::debug("Negotiated Cipher SC: {}", chosen[1]);
            Log::debug("Negotiated Mac CS: {}", chosen[2]);
            Log::debug("Negotiated Mac SC: {}", chosen[3]);
            Log::debug("Negotiated Compression CS: {}", chosen[4]);
            Log::debug("Negotiated Compression SC: {}", chosen[5]);
        }
    } catch (const common::ssh::SshException& e) {
        if (e.nested_ptr()) printTrace(e.nested_ptr());
        common::events::Event event(this, common::events::EventCodes::EVENT_KEY_EXCHANGE_FAILURE, true);
        event.addAttribute("CONNECTION", getConnectionInstance());
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
        throw common::util::IOException(std::string("Unexpected protocol termination: ") + e.what());
    }
}

void TransportProtocol::initializeKeyExchange(const std::shared_ptr<SshKeyExchange>& method, bool firstPacketFollows,
                                              bool useFirstPacket) {
    std::vector<uint8_t> local;
    {
        std::scoped_lock lock(outgoingLock_);
        if (localKexInit_) local = *localKexInit_;
    }
    std::vector<uint8_t> remote;
    {
        std::scoped_lock lock(kexMutex_);
        remote = remoteKexInit_;
    }
    method->init(shared_from_this(), getLocalIdentificationLine(), getRemoteIdentificationLine(), local, remote,
                 nullptr, nullptr, firstPacketFollows, useFirstPacket);
}

std::string TransportProtocol::selectNegotiatedComponent(const std::string& localList, const std::string& remoteList) {
    const auto remote = negotiationNames(remoteList);
    for (const auto& name : negotiationNames(localList))
        if (std::find(remote.begin(), remote.end(), name) != remote.end()) return name;
    common::events::Event event(this, common::events::EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT,
                                true);
    event.addAttribute("CONNECTION", getConnectionInstance());
    event.addAttribute("LOCAL_COMPONENT_LIST", localList);
    event.addAttribute("REMOTE_COMPONENT_LIST", remoteList);
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
    throw common::util::IOException("Failed to negotiate a transport component from " + localList + " and " +
                                    remoteList);
}

std::string TransportProtocol::checkValidString(const std::string& what, const std::string& list) {
    const std::string blank = trimmed(list);
    if (blank.empty() || blank.find_first_not_of(',') == std::string::npos)
        throw common::util::IOException("Client sent invalid " + what + " value '" + list + "'");
    return list;
}

void TransportProtocol::checkAlgorithms() {
    if (!configuration_ || !configuration_->getBooleanOrDefault("Isolate", false)) return;
    const auto setting = [&](const char* key, const char* fallback) {
        return configuration_->getProperty(key, std::string(fallback)).value_or(fallback);
    };
    const std::string kex = setting("IsolatedKex", "ecdh-sha2-nistp256");
    const std::string cipher = setting("IsolatedCipher", "aes128-ctr");
    const std::string mac = setting("IsolatedMac", "hmac-sha1");
    const std::string compression = setting("IsolatedCompression", "none");
    const std::string publicKey = setting("IsolatedPublicKey", "ssh-rsa");
    context_->supportedKeyExchanges().removeAllBut(kex);
    context_->supportedCiphersCS().removeAllBut(cipher);
    context_->supportedCiphersSC().removeAllBut(cipher);
    context_->supportedMacsCS().removeAllBut(mac);
    context_->supportedMacsSC().removeAllBut(mac);
    context_->supportedCompressionsCS().removeAllBut(compression);
    context_->supportedCompressionsSC().removeAllBut(compression);
    context_->supportedPublicKeys().removeAllBut(publicKey);
}

// ---- Key exchange: host key, new keys, strict mode -----------------------

bool TransportProtocol::verifyHostKey(SshKeyExchange& method) {
    try {
        const auto blob = method.getHostKey();
        const std::string algorithm = getPublicKeyAlgorithm();
        std::shared_ptr<common::ssh::components::SshPublicKey> key =
            context_->supportedPublicKeys().getInstance(algorithm);
        key->init(blob, 0, blob.size());
        common::util::ByteArrayReader reader(blob);
        const std::string blobType = reader.readString(CHARSET_ENCODING);
        if (blobType != key->getEncodingAlgorithm())
            throw common::ssh::SshException("Host key of type " + blobType + " offered for " + algorithm,
                                            common::ssh::SshException::KEY_EXCHANGE_FAILED);
        if (!key->verifySignature(method.getSignature(), method.getExchangeHash()))
            throw common::ssh::SshException(std::string(HOST_KEY_REFUSAL),
                                            common::ssh::SshException::KEY_EXCHANGE_FAILED);
        bool changed = false;
        {
            std::scoped_lock lock(kexMutex_);
            if (!firstKexComplete_.load()) firstHostKey_ = key;
            else changed = !firstHostKey_ || plainKeyBlob(*firstHostKey_) != plainKeyBlob(*key);
            if (!changed) verifiedHostKey_ = key;
        }
        // Proven, but in a re-key it must be the key this connection trusted.
        if (changed)
            throw common::ssh::SshException("The host key of " + getRemoteHost() + ":" +
                                                std::to_string(connectFuture_ ? connectFuture_->getPort() : getRemoteAddress().getPort()) +
                                                " changed on re-key to " + key->getFingerprint(),
                                            common::ssh::SshException::KEY_EXCHANGE_FAILED);
        return true;
    } catch (...) {
        hostKeyRefused(std::current_exception());
        return false;
    }
}

void TransportProtocol::hostKeyRefused(const std::exception_ptr& error) {
    Log::error("Could not verify host key", error);
    std::exception_ptr failure;
    try {
        std::rethrow_exception(error);
    } catch (const common::ssh::SshException& e) {
        failure = e.getReason() == common::ssh::SshException::KEY_EXCHANGE_FAILED
                      ? error
                      : std::make_exception_ptr(common::ssh::SshException(
                            std::string(e.what()), common::ssh::SshException::KEY_EXCHANGE_FAILED, error));
    } catch (const std::exception& e) {
        failure = std::make_exception_ptr(
            common::ssh::SshException(std::string(e.what()), common::ssh::SshException::KEY_EXCHANGE_FAILED, error));
    } catch (...) {
        failure = std::make_exception_ptr(common::ssh::SshException(
            std::string(HOST_KEY_REFUSAL), common::ssh::SshException::KEY_EXCHANGE_FAILED, error));
    }
    // Nothing more is read on the word of an unproven server, its NEWKEYS included.
    inputStopped_.store(true);
    // The DISCONNECT is posted before the waiter wakes, so the close that
    // follows gives it its time; the error is recorded first, so it stands
    // should the socket close before the future fails.
    if (connectFuture_) connectFuture_->setLastError(failure);
    disconnect(HOST_KEY_NOT_VERIFIABLE, HOST_KEY_REFUSAL);
    if (connectFuture_) connectFuture_->failed(failure);
}

std::shared_ptr<common::ssh::components::SshPublicKey> TransportProtocol::getVerifiedHostKey() const {
    std::scoped_lock lock(kexMutex_);
    return verifiedHostKey_;
}

std::vector<uint8_t> TransportProtocol::makeSshKey(char letter, int32_t length) {
    const auto method = getKeyExchange();
    if (!method) throw common::util::IllegalStateException("No key exchange to derive keys from");
    std::vector<uint8_t> secret = method->getSecret();
    const std::vector<uint8_t> hash = method->getExchangeHash();
    if (secret.empty() || hash.empty())
        throw common::util::IllegalStateException("The key exchange has not computed its secret");
    // K as an mpint: leading zero bytes dropped, one zero before a set top bit.
    std::size_t first = 0;
    while (first < secret.size() && secret[first] == 0) ++first;
    std::vector<uint8_t> k;
    k.reserve(secret.size() - first + 5);
    const std::size_t bodyLength = secret.size() - first + (first < secret.size() && secret[first] & 0x80 ? 1 : 0);
    putUint32(k, bodyLength);
    if (bodyLength > secret.size() - first) k.push_back(0);
    k.insert(k.end(), secret.begin() + static_cast<std::ptrdiff_t>(first), secret.end());
    wipe(secret);
    const auto sessionId = getSessionIdentifier();

    auto digest = context_->getComponentManager().supportedDigests().getInstance(method->getHashAlgorithm());
    digest->putBytes(k);
    digest->putBytes(hash);
    digest->putByte(static_cast<uint8_t>(letter));
    digest->putBytes(sessionId);
    std::vector<uint8_t> material = digest->doFinal();
    while (material.size() < static_cast<std::size_t>(std::max(length, 0))) {
        digest->reset();
        digest->putBytes(k);
        digest->putBytes(hash);
        digest->putBytes(material);
        std::vector<uint8_t> block = digest->doFinal();
        material.insert(material.end(), block.begin(), block.end());
        wipe(block);
    }
    wipe(k);
    return material;
}

void TransportProtocol::generateNewKeysClientOut() {
    const auto method = getKeyExchange();
    try {
        std::scoped_lock lock(outgoingLock_);
        installDirection(PacketDirection::OUTGOING);
    } catch (...) {
        installationFailed(std::current_exception());
        return;
    }
    if (method && method->hasReceivedNewKeys()) completeKeyExchange(method);
}

void TransportProtocol::generateNewKeysClientIn() {
    const auto method = getKeyExchange();
    try {
        std::scoped_lock lock(incomingLock_);
        installDirection(PacketDirection::INCOMING);
    } catch (...) {
        installationFailed(std::current_exception());
        return;
    }
    if (method && method->hasSentNewKeys()) completeKeyExchange(method);
}

void TransportProtocol::installDirection(PacketDirection direction) {
    const bool out = direction == PacketDirection::OUTGOING;
    const auto method = getKeyExchange();
    if (!method) throw common::util::IllegalStateException("No key exchange to install keys from");
    std::string cipherName, macName, compressionName;
    {
        std::scoped_lock lock(kexMutex_);
        if (sessionIdentifier_.empty()) sessionIdentifier_ = method->getExchangeHash();
        cipherName = out ? cipherCS_ : cipherSC_;
        macName = out ? macCS_ : macSC_;
        compressionName = out ? compressionCS_ : compressionSC_;
    }
    auto cipher = (out ? context_->supportedCiphersCS() : context_->supportedCiphersSC()).getInstance(cipherName);
    {
        auto iv = makeSshKey(out ? 'A' : 'B', cipher->getBlockSize());
        auto key = makeSshKey(out ? 'C' : 'D', cipher->getKeyLength());
        cipher->init(out ? common::ssh::components::SshCipher::ENCRYPT_MODE
                         : common::ssh::components::SshCipher::DECRYPT_MODE,
                     iv, key);
        wipe(iv);
        wipe(key);
    }
    std::unique_ptr<common::ssh::components::SshHmac> mac;
    if (!cipher->isMAC()) { // an authenticating cipher carries its own tag
        mac = (out ? context_->supportedMacsCS() : context_->supportedMacsSC()).getInstance(macName);
        auto key = makeSshKey(out ? 'E' : 'F', mac->getMacSize());
        mac->init(key);
        wipe(key);
    }
    std::unique_ptr<common::ssh::compression::SshCompression> compression;
    if (compressionName != "none") {
        compression = (out ? context_->supportedCompressionsCS() : context_->supportedCompressionsSC())
                          .getInstance(compressionName);
        compression->init(out ? 1 : 0, context_->getCompressionLevel());
    }
    auto& delayed = out ? delayedOutgoingCompression_ : delayedIncomingCompression_;
    codec_->installKeys(direction, std::move(cipher), std::move(mac));
    delayed.reset();
    if (compression && compression->isDelayedUntilAuthenticated() && !postAuthCompressionEnabled_.load()) {
        Log::debug(out ? "Deferring outgoing {} compression until after authentication"
                       : "Deferring incoming {} compression until after authentication",
                   compression->getAlgorithm());
        delayed = std::move(compression);
        codec_->installCompression(direction, nullptr);
    } else {
        codec_->installCompression(direction, std::move(compression));
    }
    if (strictKex_.load()) {
        if (out) {
            Log::debug("Resetting OUTGOING sequence from {} to zero for strict transport protocol requirements",
                       codec_->getOutgoingSequence());
            codec_->setOutgoingSequence(0);
        } else {
            Log::debug("Resetting INCOMING sequence from {} to zero for strict transport protocol requirements",
                       codec_->getIncomingSequence());
            codec_->setIncomingSequence(0);
        }
    }
}

void TransportProtocol::installationFailed(const std::exception_ptr& error) {
    Log::error("Failed to create transport component", error);
    if (connectFuture_) {
        connectFuture_->setLastError(error);
        connectFuture_->failed(error);
    }
    // No packet may be read or written under stale or missing keys.
    inputStopped_.store(true);
    try {
        kill();
    } catch (...) {
        Log::debug("Close after the failed installation failed", std::current_exception());
    }
}

void TransportProtocol::refuseMessage(const char* description) {
    inputStopped_.store(true);
    if (connectFuture_)
        connectFuture_->setLastError(std::make_exception_ptr(
            common::ssh::SshException(description, common::ssh::SshException::PROTOCOL_VIOLATION)));
    disconnect(PROTOCOL_ERROR, description);
}

bool TransportProtocol::strictKexRefuses(int32_t id) {
    if (!strictKex_.load() || newKeysReceived_.load()) return false;
    // Until the server's first NEWKEYS only the negotiated method's own messages,
    // up to its reply, and NEWKEYS pass; a DISCONNECT ends the connection as it
    // would anyway.
    if (id == SSH_MSG_DISCONNECT || id == SSH_MSG_NEWKEYS) return false;
    const auto method = getKeyExchange();
    return !(method && id >= 30 && id <= 49 && method->consumesMessage(id) && !method->hasHandledReply());
}

void TransportProtocol::processNewKeys() {
    if (const auto method = getKeyExchange()) {
        std::scoped_lock lock(method->monitor());
        // Only the running exchange's, once, after its method took the reply.
        if (getTransportState() == TransportState::STATE_KEY_EXCHANGE && method->hasHandledReply() &&
            !method->hasReceivedNewKeys()) {
            newKeysReceived_.store(true);
            method->setReceivedNewKeys(true);
            generateNewKeysClientIn();
            return;
        }
    }
    refuseMessage(NEWKEYS_REFUSAL);
}

void TransportProtocol::processExtensionInfo(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader(message);
    reader.skip(1);
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(reader.readInt()));
    if (Log::isDebugEnabled()) Log::debug("Server supports {} extensions", count);
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = reader.readString(CHARSET_ENCODING);
        const std::string value = reader.readString(CHARSET_ENCODING);
        if (name == "server-sig-algs") {
            auto pieces = splitList(value);
            while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
            const auto current = context_->getPolicy<common::policy::SignaturePolicy>();
            common::policy::SignaturePolicy::SignaturePolicyBuilder builder;
            builder.fromPolicy(*current).addSupportedSignatures(pieces);
            context_->setPolicy(std::make_shared<common::policy::SignaturePolicy>(builder.build()));
            Log::debug("Remote side supports the signature algorithms {}", value);
        } else if (name == "no-flow-control") {
            Log::debug("Remote side requested no flow control");
        } else if (name == "accept-channels") {
            Log::debug("Remote side accepts the following channels {}", value);
        } else if (name == "elevation") {
            Log::debug("Remote side requested elevation value of {}", value);
        } else if (name == "delay-compression") {
            Log::debug("Remote side supports compression re-negotiation");
        } else {
            Log::debug("Remote side reported unsupported element {} in ext-info with a value of {}", name, value);
        }
    }
}

// ---- Key exchange: accessors ---------------------------------------------

#define ZENTROPE_KEX_FIELD(getter, field)                                                                              \
    std::string TransportProtocol::getter() const {                                                                    \
        std::scoped_lock lock(kexMutex_);                                                                              \
        return field;                                                                                                  \
    }
ZENTROPE_KEX_FIELD(getKeyExchangeAlgorithm, keyExchangeAlgorithm_)
ZENTROPE_KEX_FIELD(getPublicKeyAlgorithm, publicKeyAlgorithm_)
ZENTROPE_KEX_FIELD(getCipherCS, cipherCS_)
ZENTROPE_KEX_FIELD(getCipherSC, cipherSC_)
ZENTROPE_KEX_FIELD(getMacCS, macCS_)
ZENTROPE_KEX_FIELD(getMacSC, macSC_)
ZENTROPE_KEX_FIELD(getCompressionCS, compressionCS_)
ZENTROPE_KEX_FIELD(getCompressionSC, compressionSC_)
#undef ZENTROPE_KEX_FIELD

std::shared_ptr<SshKeyExchange> TransportProtocol::getKeyExchange() const {
    std::scoped_lock lock(kexMutex_);
    return keyExchange_;
}

std::vector<uint8_t> TransportProtocol::getSessionIdentifier() const {
    std::scoped_lock lock(kexMutex_);
    return sessionIdentifier_;
}

std::string TransportProtocol::getFirstRemotePublicKeys() const {
    std::scoped_lock lock(kexMutex_);
    return firstRemotePublicKeys_;
}

std::vector<uint8_t> TransportProtocol::getLocalKexInit() {
    std::scoped_lock lock(outgoingLock_);
    return localKexInit_ ? *localKexInit_ : std::vector<uint8_t>{};
}

std::string TransportProtocol::getLocalIdentificationLine() const {
    std::string line = localIdentification_;
    if (line.ends_with("\r\n")) line.resize(line.size() - 2);
    return line;
}

std::string TransportProtocol::getRemoteIdentificationLine() const {
    std::string line = getRawRemoteIdentification(); // the LF is not kept
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::shared_ptr<common::ssh::components::SshPublicKey> TransportProtocol::getHostKey() const {
    std::scoped_lock lock(kexMutex_);
    return hostKey_;
}

void TransportProtocol::setHostKey(std::shared_ptr<common::ssh::components::SshPublicKey> key) {
    std::scoped_lock lock(kexMutex_);
    if (!hostKey_) hostKey_ = std::move(key);
}

// ---- Reading -------------------------------------------------------------

bool TransportProtocol::onSocketRead(ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::trace("Processing APPLICATION READ data");
    if (draining_.load()) { // our DISCONNECT is out: what still comes is dropped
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
        if (!isOpenState() || inputStopped_.load()) break;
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
        std::exception_ptr failure;
        try {
            processMessage(std::move(packet->payload), packet->sequenceNumber);
        } catch (const common::nio::WriteOperationRequest&) {
            writeRequested = true;
        } catch (...) {
            failure = std::current_exception();
        }
        // The packet counted, whatever its processing did.
        try {
            checkRekeyLimits(PacketDirection::INCOMING);
        } catch (...) {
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
    // A connect still waiting fails with this cause when the close follows.
    if (connectFuture_) connectFuture_->setLastError(error);
    try {
        std::rethrow_exception(error);
    } catch (const PacketLengthException& e) {
        disconnect(e.getReason(), e.getDescription()); // the peer learns why first
    } catch (...) {
    }
    if (isOpenState()) disconnect(PROTOCOL_ERROR, "The application encountered an error");
}

// ---- Dispatch ------------------------------------------------------------

void TransportProtocol::processMessage(std::vector<uint8_t> message, uint64_t sequenceNumber) {
    resetIdleState();
    if (message.empty()) throw common::util::IOException("Invalid transport protocol message");
    const int32_t id = static_cast<int8_t>(message[0]); // signed: 128 to 255 fall to the hook
    if (Log::isTraceEnabled()) {
        PacketDump::dump(message);
        Log::debug("Processing transport protocol message id {}", id);
    }
    if (!remoteKexInitSeen_.load() && id != SSH_MSG_KEX_INIT) packetsBeforeKexInit_.fetch_add(1);
    if (strictKexRefuses(id)) {
        // Neither dispatched nor answered, and nothing after it is decoded.
        Log::debug("Strict key exchange refuses message id {}", id);
        refuseMessage(STRICT_KEX_REFUSAL);
        return;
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
    case SSH_MSG_EXT_INFO:
        Log::debug("Received SSH_MSG_EXT_INFO");
        processExtensionInfo(message);
        return;
    case SSH_MSG_KEX_INIT:
        Log::debug("Received SSH_MSG_KEX_INIT");
        performKeyExchange(message);
        return;
    case SSH_MSG_NEWKEYS:
        Log::debug("Received SSH_MSG_NEWKEYS");
        processNewKeys();
        return;
    default:
        break;
    }
    if (processTransportMessage(id, message)) return;
    if (getTransportState() == TransportState::STATE_KEY_EXCHANGE) {
        if (const auto method = getKeyExchange(); method && method->processMessage(message)) return;
    }
    // Channel data is the bulk of what goes this way: moved, never copied.
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(message));
    // These find the active service's queue idle nearly always; this thread is
    // the queue's only producer, so handing them on here keeps the order and
    // saves a thread hand-off per message. Their handlers never wait: data is
    // queued again when it would, and the rest only records and wakes.
    if (handledWithoutWaiting(id) && !isQueueRunning(ACTIVE_SERVICE_IN)) {
        processActiveServiceMessage(shared, id, sequenceNumber);
        return;
    }
    queueActiveService(std::move(shared), id, sequenceNumber);
}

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

void TransportProtocol::processDisconnect(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader(message);
    reader.skip(5); // the id and the reason, which is not reported
    const std::string description = reader.readString(CHARSET_ENCODING);
    Log::debug("Recieved SSH_MSG_DISCONNECT {}", description);
    // An empty text names nothing: the end is then told as a plain close.
    const auto peerText = description.empty() ? std::nullopt : std::optional<std::string>(description);
    {
        std::scoped_lock lock(fieldsMutex_);
        if (!remoteDisconnectText_) remoteDisconnectText_ = peerText;
    }
    if (connectFuture_)
        connectFuture_->setLastError(std::make_exception_ptr(
            common::ssh::SshException(Connection::endText(peerText), common::ssh::SshException::CONNECTION_CLOSED)));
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

void TransportProtocol::queueActiveService(std::shared_ptr<const std::vector<uint8_t>> message, int32_t id,
                                           uint64_t sequenceNumber) {
    if (Log::isTraceEnabled()) Log::debug("Posting mesage id {} to active service for processing", id);
    const std::size_t bytes = QUEUED_MESSAGE_COST + message->size();
    // Counted before the task can run and take it off again.
    const bool paused = backlogAdded(bytes);
    addTask(ACTIVE_SERVICE_IN, std::make_shared<ActiveServiceTask>(getConnectionInstance(), shared_from_this(),
                                                                   std::move(message), id, sequenceNumber, bytes));
    if (paused) readInterestChanged();
}

bool TransportProtocol::backlogAdded(std::size_t bytes) {
    std::scoped_lock lock(backlogMutex_);
    backlogBytes_ += bytes;
    if (backlogPaused_.load() || backlogBytes_ <= READ_PAUSE_BACKLOG_BYTES) return false;
    backlogPaused_.store(true);
    readPauses_.fetch_add(1);
    Log::debug("The active service has {} bytes to process: no more input is read until it catches up", backlogBytes_);
    return true;
}

bool TransportProtocol::backlogTaken(std::size_t bytes) {
    std::scoped_lock lock(backlogMutex_);
    backlogBytes_ -= std::min(backlogBytes_, bytes);
    if (!backlogPaused_.load() || backlogBytes_ >= READ_RESUME_BACKLOG_BYTES) return false;
    backlogPaused_.store(false);
    Log::debug("The active service has {} bytes to process: input is read again", backlogBytes_);
    return true;
}

void TransportProtocol::processActiveServiceMessage(const std::shared_ptr<const std::vector<uint8_t>>& message,
                                                    int32_t id, uint64_t sequenceNumber) {
    if (Log::isTraceEnabled()) Log::trace("Processing active service message id {}", id);
    try {
        const auto service = getActiveService();
        if (service && service->processSharedMessage(message)) return;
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
    {
        std::scoped_lock lock(outgoingLock_);
        localKexInit_.reset();
        localLists_.clear();
    }
    {
        std::scoped_lock lock(kexMutex_);
        remoteKexInit_.clear();
    }
    firstKexComplete_.store(true);
    common::events::Event event(this, common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, true);
    event.addAttribute("CONNECTION", getConnectionInstance());
    event.addAttribute("USING_PUBLICKEY", getPublicKeyAlgorithm());
    event.addAttribute("USING_KEY_EXCHANGE", getKeyExchangeAlgorithm());
    event.addAttribute("USING_CS_CIPHER", getCipherCS());
    event.addAttribute("USING_SC_CIPHERC", getCipherSC());
    event.addAttribute("USING_CS_MAC", getMacCS());
    event.addAttribute("USING_SC_MAC", getMacSC());
    event.addAttribute("USING_CS_COMPRESSION", getCompressionCS());
    event.addAttribute("USING_SC_COMPRESSION", getCompressionSC());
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
    bool paused = false;
    bool tooManyAnswers = false;
    {
        std::scoped_lock lock(outgoingLock_);
        // The close empties the queues after the state changed: what comes later is dropped here.
        if (!isOpenState()) return;
        const bool toKeyExchange = keyExchange && firstKexComplete_.load();
        if (!toKeyExchange && dynamic_cast<const DisconnectMessage*>(message.get())) ++queuedDisconnects_;
        paused = messageQueued(*message);
        if (queuedAnswers_ > REKEY_ANSWERS_LIMIT && rekeyRunning() && !answersRefused_)
            tooManyAnswers = answersRefused_ = true;
        (toKeyExchange ? keyExchangeQueue_ : outgoingQueue_).push_back(std::move(message));
    }
    if (paused) readInterestChanged();
    if (tooManyAnswers) refuseMessage(REKEY_ANSWERS_REFUSAL);
    if (auto socket = socketConnection()) {
        // Written here when nothing stands before it: a trip through the
        // selector would cost wake-ups on every packet.
        if (!socket->writeNow()) socket->flagWrite();
    }
}

bool TransportProtocol::wantsToWrite() {
    if (draining_.load()) return false; // nothing follows our DISCONNECT
    std::scoped_lock lock(outgoingLock_);
    if (rekeyRunning()) return !keyExchangeQueue_.empty() || queuedDisconnects_ > 0;
    return !outgoingQueue_.empty() || !keyExchangeQueue_.empty();
}

std::size_t TransportProtocol::queuedMessages() {
    std::scoped_lock lock(outgoingLock_);
    return outgoingQueue_.size() + keyExchangeQueue_.size();
}

std::size_t TransportProtocol::getQueuedBytes() {
    std::scoped_lock lock(outgoingLock_);
    return queuedBytes_;
}

bool TransportProtocol::wantsToRead() {
    return (!readPaused_.load() || rekeyRunning()) && !backlogPaused_.load();
}

namespace {
std::size_t queuedCost(const common::sshd::SshMessage& message) {
    return TransportProtocol::QUEUED_MESSAGE_COST + message.heldBytes();
}
} // namespace

bool TransportProtocol::messageQueued(const common::sshd::SshMessage& message) {
    const std::size_t cost = queuedCost(message);
    queuedBytes_ += cost;
    if (message.answersPeer()) queuedAnswers_ += cost;
    if (queuedBytes_ > queuedBytesHighWater_.load()) queuedBytesHighWater_.store(queuedBytes_);
    if (readPaused_.load() || queuedBytes_ <= READ_PAUSE_QUEUED_BYTES) return false;
    readPaused_.store(true);
    readPauses_.fetch_add(1);
    Log::debug("Outgoing queues hold {} bytes: no more input is read until they drain", queuedBytes_);
    return true;
}

bool TransportProtocol::messageTaken(const common::sshd::SshMessage& message) {
    const std::size_t cost = queuedCost(message);
    queuedBytes_ -= std::min(queuedBytes_, cost);
    if (message.answersPeer()) queuedAnswers_ -= std::min(queuedAnswers_, cost);
    if (!readPaused_.load() || queuedBytes_ >= READ_RESUME_QUEUED_BYTES) return false;
    readPaused_.store(false);
    Log::debug("Outgoing queues hold {} bytes: input is read again", queuedBytes_);
    return true;
}

void TransportProtocol::clearKeyExchangeQueue() {
    for (const auto& message : keyExchangeQueue_)
        if (messageTaken(*message)) resumeReading_ = true;
    keyExchangeQueue_.clear();
}

void TransportProtocol::readInterestChanged() {
    if (auto socket = socketConnection()) socket->flagReadInterest();
}

bool TransportProtocol::rekeyRunning() const noexcept {
    return getTransportState() == TransportState::STATE_KEY_EXCHANGE && firstKexComplete_.load();
}

std::shared_ptr<common::sshd::SshMessage> TransportProtocol::takeMessage(ByteBuffer& buffer, bool& held) {
    held = false;
    if (outgoingQueue_.empty() && keyExchangeQueue_.empty()) return nullptr;
    auto* queue = &outgoingQueue_;
    auto at = outgoingQueue_.begin();
    if (rekeyRunning()) {
        // A re-key holds the general queue back, but never a DISCONNECT: it goes
        // next, so the connection ends whatever state the exchange is in.
        const auto disconnect = queuedDisconnects_ == 0
                                    ? outgoingQueue_.end()
                                    : std::find_if(outgoingQueue_.begin(), outgoingQueue_.end(), [](const auto& queued) {
                                          return dynamic_cast<const DisconnectMessage*>(queued.get()) != nullptr;
                                      });
        if (disconnect == outgoingQueue_.end()) queuedDisconnects_ = 0;
        if (disconnect != outgoingQueue_.end()) {
            at = disconnect;
        } else if (keyExchangeQueue_.empty()) {
            held = true;
            return nullptr;
        } else {
            queue = &keyExchangeQueue_;
            at = keyExchangeQueue_.begin();
        }
    } else if (outgoingQueue_.empty()) {
        queue = &keyExchangeQueue_; // nothing holds key-exchange messages back
        at = keyExchangeQueue_.begin();
    }
    auto message = *at;
    message->writeMessageIntoBuffer(buffer);
    queue->erase(at);
    if (messageTaken(*message)) resumeReading_ = true;
    if (queue == &outgoingQueue_ && dynamic_cast<const DisconnectMessage*>(message.get())) --queuedDisconnects_;
    return message;
}

void TransportProtocol::checkRekeyLimits(PacketDirection direction) {
    const auto bytes = static_cast<uint64_t>(std::max<int64_t>(context_->getKeyExchangeTransferLimit(), 0));
    const auto packets = static_cast<uint64_t>(std::max<int64_t>(context_->getKeyExchangePacketLimit(), 0));
    const bool reached = direction == PacketDirection::OUTGOING ? codec_->outgoingLimitReached(bytes, packets)
                                                                : codec_->incomingLimitReached(bytes, packets);
    if (reached) sendKeyExchangeInit();
}

void TransportProtocol::testSetSessionIdentifier(std::vector<uint8_t> identifier) {
    std::scoped_lock lock(kexMutex_);
    sessionIdentifier_ = std::move(identifier);
}

void TransportProtocol::testPostIgnores(int32_t count, std::size_t length) {
    for (int32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> payload(5 + length);
        payload[0] = static_cast<uint8_t>(SSH_MSG_IGNORE);
        for (int b = 0; b < 4; ++b) payload[1 + b] = static_cast<uint8_t>(length >> (24 - 8 * b));
        if (length > 0 && RAND_bytes(payload.data() + 5, static_cast<int>(length)) != 1)
            throw common::util::IllegalStateException("No random bytes for the IGNORE");
        postMessage(std::make_shared<ByteArrayMessage>(std::move(payload)));
    }
}

std::shared_ptr<orvanta::nio::SocketWriteCallback> TransportProtocol::onSocketWrite(ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::debug("Processing APPLICATION WRITE event");
    if (draining_.load()) return nullptr; // nothing follows our DISCONNECT
    std::shared_ptr<orvanta::nio::SocketWriteCallback> callback;
    bool resumed = false;
    try {
        std::scoped_lock lock(outgoingLock_);
        const uint64_t sequenceNumber = codec_->getOutgoingSequence();
        bool held = false;
        auto message = takeMessage(buffer, held);
        resumed = std::exchange(resumeReading_, false);
        if (!held) callback = encodeTaken(buffer, std::move(message), sequenceNumber);
    } catch (...) {
        writeFailed(std::current_exception());
        return nullptr;
    }
    if (resumed) readInterestChanged();
    return callback;
}

std::shared_ptr<orvanta::nio::SocketWriteCallback> TransportProtocol::onDirectSocketWrite(ByteBuffer& buffer) {
    if (draining_.load()) return nullptr; // nothing follows our DISCONNECT
    std::shared_ptr<orvanta::nio::SocketWriteCallback> callback;
    bool resumed = false;
    try {
        std::scoped_lock lock(outgoingLock_);
        // Only plain traffic between key exchanges: whatever changes the
        // transport's state when sent goes through the selector, in order.
        if (getTransportState() != TransportState::STATE_CONNECTED || queuedDisconnects_ > 0 ||
            !keyExchangeQueue_.empty() || outgoingQueue_.empty() || !outgoingQueue_.front()->hasLocalSentNotice())
            return nullptr;
        const uint64_t sequenceNumber = codec_->getOutgoingSequence();
        bool held = false;
        auto message = takeMessage(buffer, held);
        resumed = std::exchange(resumeReading_, false);
        if (!held && message) callback = encodeTaken(buffer, std::move(message), sequenceNumber);
    } catch (...) {
        writeFailed(std::current_exception());
        return nullptr;
    }
    // The write ran outside a read-write task: no re-arm follows to turn reading on.
    if (resumed) readInterestChanged();
    return callback;
}

std::shared_ptr<orvanta::nio::SocketWriteCallback>
TransportProtocol::encodeTaken(ByteBuffer& buffer, std::shared_ptr<common::sshd::SshMessage> message,
                               uint64_t sequenceNumber) {
    // Only the identification line goes out unframed, whatever the state.
    if (message && !dynamic_cast<IdentificationMessage*>(message.get())) {
        buffer.flip();
        sequenceNumber = codec_->encode(buffer);
    }
    // Also after a write event that wrote nothing.
    if (getTransportState() != TransportState::STATE_IDENTIFYING) checkRekeyLimits(PacketDirection::OUTGOING);
    return std::make_shared<PacketWriteCallback>(shared_from_this(), std::move(message), sequenceNumber);
}

void TransportProtocol::writeFailed(const std::exception_ptr& error) {
    printTrace(error);
    Log::info("Write error from {} {}", remoteHostForLog(), messageOf(error));
    Log::debug("Connection closed on socket write", error);
    closeSocket();
}

// ---- Closing -------------------------------------------------------------

namespace {
int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void TransportProtocol::disconnect(int32_t reason, const std::string& description) {
    {
        std::scoped_lock lock(fieldsMutex_);
        disconnectStarted_ = Clock::now();
        if (reason == PROTOCOL_ERROR && !ownRefusalText_ && !description.empty()) ownRefusalText_ = description;
    }
    Log::info("Disconnect {} {}", remoteHostForLog(), description);
    int64_t none = 0;
    ownDisconnectPosted_.compare_exchange_strong(none, steadyMillis());
    postMessage(std::make_shared<DisconnectMessage>(shared_from_this(), reason, description));
}

void TransportProtocol::disconnect(int32_t reason) {
    disconnect(reason, "Failure");
}

void TransportProtocol::disconnectSent(int32_t reason, const std::string& description) {
    Log::debug("Sent SSH_MSG_DISCONNECT reason={} {}", reason, description);
    lingerThenClose();
}

// A peer that writes while our close arrives gets a reset and may never read
// the DISCONNECT (sshd then logs a dropped connection): our side stops
// sending, reads and drops what still comes, and closes once the peer has
// closed, or after OWN_DISCONNECT_WAIT.
void TransportProtocol::lingerThenClose() {
    const auto socket = socketConnection();
    const auto connection = getConnectionInstance();
    bool halfClosed = false;
    if (socket && connection && socket->getSocket()) {
        try {
            socket->getSocket()->shutdownOutput();
            halfClosed = true;
        } catch (const std::exception&) {
            // already gone: close at once
        }
    }
    if (!halfClosed) {
        closeSocket();
        return;
    }
    draining_.store(true);
    addTask(EXECUTOR_OPERATION_SUPPORT_EVENTS,
            std::make_shared<ConnectionTaskWrapper>(connection, LingerCloseTask{shared_from_this()}));
}

void TransportProtocol::closeSocket() {
    if (auto socket = socketConnection()) socket->closeConnection(true);
    else onSocketClose(); // in memory, or the socket already let go
}

void TransportProtocol::awaitOwnDisconnect() {
    const int64_t posted = ownDisconnectPosted_.load();
    if (posted == 0 || isSelectorThread()) return;
    const int64_t left = posted + OWN_DISCONNECT_WAIT.count() - steadyMillis();
    // Written, the DISCONNECT closes the socket itself, which completes the disconnect future.
    if (left > 0) disconnectFuture_->waitFor(std::chrono::milliseconds(left));
}

void TransportProtocol::kill() {
    // A DISCONNECT of ours goes out first, so the peer learns why.
    awaitOwnDisconnect();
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
    // Before anything else is told: every wait on the connection fails now, naming the end.
    if (connection) {
        // The peer's words, or ours where we ended it over what the peer did.
        std::optional<std::string> reason;
        {
            std::scoped_lock lock(fieldsMutex_);
            reason = remoteDisconnectText_ ? remoteDisconnectText_ : ownRefusalText_;
        }
        connection->ended(reason);
    }
    disconnectFuture_->done(true);
    // A connect still waiting fails with what ended it, so no caller waits for ever
    // (the first outcome stands, so an established connection is not touched).
    if (connectFuture_ && !connectFuture_->isDone()) {
        auto error = connectFuture_->getLastError();
        if (!error)
            error = std::make_exception_ptr(common::ssh::SshException(Connection::endText(std::nullopt),
                                                                      common::ssh::SshException::CONNECTION_CLOSED));
        connectFuture_->failed(error);
    }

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
        queuedDisconnects_ = 0;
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

bool TransportProtocol::eventsMayRunOnSelector() {
    return getTransportState() == TransportState::STATE_CONNECTED && firstKexComplete_.load();
}

bool TransportProtocol::idle() {
    if (!isOpenState()) return true;
    const int64_t now = clock_();
    const int64_t idleSeconds = (now - lastActivity_.load()) / 1000;
    const TransportState state = getTransportState();
    const int32_t authenticationTimeout = context_->getIdleAuthenticationTimeoutSeconds();
    if (!firstKexComplete_.load() && authenticationTimeout >= 1 && idleSeconds > authenticationTimeout) {
        Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", idleSeconds, authenticationTimeout);
        disconnect(BY_APPLICATION,
                   formatSeconds("Remote exceeded idle timeout of %d seconds for unauthenticated connections",
                                 authenticationTimeout));
        return true;
    }
    const int32_t connectionTimeout = context_->getIdleConnectionTimeoutSeconds();
    // Not in a re-key: a peer that stalls there is ended by the application's close.
    if (state == TransportState::STATE_CONNECTED && connectionTimeout >= 1 && idleSeconds > connectionTimeout) {
        Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", idleSeconds, connectionTimeout);
        disconnect(BY_APPLICATION,
                   formatSeconds("Remote exceeded idle timeout of %d seconds for authenticated connections",
                                 connectionTimeout));
        return true;
    }
    const int32_t interval = context_->getKeepAliveInterval();
    if ((state == TransportState::STATE_KEY_EXCHANGE || state == TransportState::STATE_CONNECTED) &&
        context_->isSendIgnorePacketOnIdle() && interval >= 1 && idleSeconds > interval &&
        (!keepAliveSent_.load() || (now - lastKeepAlive_.load()) / 1000 > interval)) {
        // The keep-alive is no activity: the time-outs run on.
        postMessage(keepAliveMessage_);
        lastKeepAlive_.store(now);
        keepAliveSent_.store(true);
    }
    if (const auto service = getActiveService()) {
        const int32_t period = service->getIdleTimeoutSeconds();
        if (period >= 1 && (now - lastServiceIdle_.load()) / 1000 >= period) {
            lastServiceIdle_.store(now);
            return service->idle();
        }
    }
    return false;
}

void TransportProtocol::resetIdleState() {
    if (Log::isTraceEnabled()) Log::trace("Resetting idle state");
    lastActivity_.store(clock_());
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

bool TransportProtocol::isSelectorThread() const {
    const auto socket = socketConnection();
    return socket && socket->isSelectorThread();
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
