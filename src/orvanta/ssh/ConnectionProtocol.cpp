#include "orvanta/ssh/ConnectionProtocol.hpp"

#include "common/config/AdaptiveConfiguration.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/ConnectionAwareTask.hpp"
#include "common/ssh/ExecutorOperationQueues.hpp"
#include "common/ssh/GlobalRequest.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionTaskWrapper.hpp"
#include "orvanta/ssh/ConnectionWire.hpp"
#include "orvanta/ssh/GlobalRequestHandler.hpp"
#include "orvanta/ssh/SshTransport.hpp"

#include <exception>
#include <span>
#include <utility>

namespace orvanta::ssh {

using common::logger::Log;
using common::util::ByteArrayReader;
using namespace orvanta::ssh::wire;

namespace {

constexpr int32_t DEFAULT_PING_TIMEOUT_MS = 60000;

const char* boolText(bool value) { return value ? "true" : "false"; }

// The recipient channel is a uint32 on the wire and a signed id here, so an
// id at or above 2^31 turns negative and is never found.
int32_t readChannelId(ByteArrayReader& reader) { return static_cast<int32_t>(static_cast<uint32_t>(reader.readInt())); }

// Names go out in UTF-8, the transport's character set.
std::vector<uint8_t> encodeName(const std::string& name) {
    std::vector<uint8_t> bytes(name.size());
    bytes.resize(common::util::CharsetCodec::encodeInto(name, common::util::Charset::UTF_8, bytes.data()));
    return bytes;
}

} // namespace

// ---- Channel data task ----------------------------------------------------

// DATA, EXTENDED_DATA, EOF or CLOSE for one channel, run in arrival order on
// the connection's channelDataIn queue. It shares the decoded payload and keeps
// where the data lies in it; the view is made, and checked, only when the task
// runs, so the bytes are copied once, into the receive cache.
class ConnectionProtocol::ChannelDataTask final : public common::ssh::ConnectionAwareTask {
public:
    ChannelDataTask(std::shared_ptr<Connection> connection, std::shared_ptr<ChannelNG> channel, uint8_t messageId,
                    std::shared_ptr<const std::vector<uint8_t>> payload, std::size_t dataStart, uint64_t dataLength,
                    uint32_t typeCode)
        : ConnectionAwareTask(std::move(connection)),
          channel_(std::move(channel)),
          localId_(channel_->getLocalId()),
          messageId_(messageId),
          payload_(std::move(payload)),
          dataStart_(dataStart),
          dataLength_(dataLength),
          typeCode_(typeCode) {}

protected:
    void doTask() override {
        switch (messageId_) {
        case SSH_MSG_CHANNEL_DATA:
            channel_->processChannelData(dataView());
            break;
        case SSH_MSG_CHANNEL_EXTENDED_DATA:
            channel_->processExtendedData(dataView(), typeCode_);
            break;
        case SSH_MSG_CHANNEL_EOF:
            Log::debug("Received SSH_MSG_CHANNEL_EOF channel={} remote={}", localId_, channel_->getRemoteId());
            channel_->processChannelEOF();
            break;
        case SSH_MSG_CHANNEL_CLOSE:
            Log::debug("Received SSH_MSG_CHANNEL_CLOSE channel={} remote={}", localId_, channel_->getRemoteId());
            channel_->processChannelClose();
            break;
        default:
            break;
        }
    }

private:
    std::span<const uint8_t> dataView() const {
        // Compared with what is left, never past the end of the payload.
        const std::size_t left = payload_->size() - dataStart_;
        if (dataLength_ > left)
            throw common::util::EOFException("Channel data length " + std::to_string(dataLength_) +
                                             " is more than the " + std::to_string(left) + " bytes that follow");
        return std::span<const uint8_t>(*payload_).subspan(dataStart_, static_cast<std::size_t>(dataLength_));
    }

    const std::shared_ptr<ChannelNG> channel_;
    const int32_t localId_;
    const uint8_t messageId_;
    const std::shared_ptr<const std::vector<uint8_t>> payload_;
    const std::size_t dataStart_;
    const uint64_t dataLength_;
    const uint32_t typeCode_;
};

// ---- Global request messages ----------------------------------------------

ConnectionProtocol::GlobalRequestMessage::GlobalRequestMessage(std::shared_ptr<common::ssh::GlobalRequest> request,
                                                               bool wantReply)
    : request_(std::move(request)), name_(encodeName(request_->getName())), wantReply_(wantReply) {}

bool ConnectionProtocol::GlobalRequestMessage::writeMessageIntoBuffer(common::util::ByteBuffer& buffer) {
    putByte(buffer, SSH_MSG_GLOBAL_REQUEST);
    putUint32(buffer, static_cast<uint32_t>(name_.size()));
    putBytes(buffer, name_);
    putByte(buffer, wantReply_ ? 1 : 0);
    if (const auto data = request_->getData()) putBytes(buffer, *data);
    return true;
}

void ConnectionProtocol::GlobalRequestMessage::messageSent(uint64_t) {
    if (Log::isDebugEnabled())
        Log::debug("Sent SSH_MSG_GLOBAL_REQUEST request=" + request_->getName() + " wantReply=" + boolText(wantReply_));
}

ConnectionProtocol::GlobalRequestSuccess::GlobalRequestSuccess(std::string name, std::vector<uint8_t> data)
    : name_(std::move(name)), data_(std::move(data)) {}

bool ConnectionProtocol::GlobalRequestSuccess::writeMessageIntoBuffer(common::util::ByteBuffer& buffer) {
    putByte(buffer, SSH_MSG_REQUEST_SUCCESS);
    putBytes(buffer, data_);
    return true;
}

void ConnectionProtocol::GlobalRequestSuccess::messageSent(uint64_t) {
    if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_GLOBAL_REQUEST_SUCCESS request=" + name_);
}

ConnectionProtocol::GlobalRequestFailure::GlobalRequestFailure(std::string name) : name_(std::move(name)) {}

bool ConnectionProtocol::GlobalRequestFailure::writeMessageIntoBuffer(common::util::ByteBuffer& buffer) {
    putByte(buffer, SSH_MSG_REQUEST_FAILURE);
    return true;
}

void ConnectionProtocol::GlobalRequestFailure::messageSent(uint64_t) {
    if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request=" + name_);
}

// ---- Life cycle -----------------------------------------------------------

int32_t ConnectionProtocol::channelDataIn() {
    static const int32_t id = common::ssh::ExecutorOperationQueues::generateUniqueQueue("ConnectionProtocol.channelDataIn");
    return id;
}

ConnectionProtocol::ConnectionProtocol(std::shared_ptr<SshTransport> transport, std::shared_ptr<Connection> connection,
                                       std::string username)
    : ExecutorOperationSupport("connection-protocol"),
      transport_(transport),
      connection_(std::move(connection)),
      username_(std::move(username)),
      channelLimit_(connection_ ? connection_->getContext()->getChannelLimit() : 0) {
    if (!connection_) throw common::util::IllegalArgumentException("A connection protocol needs its connection");
    channelDataIn(); // the key exists before the first message needs it
    Log::debug("Initialized MaxChannels={}", channelLimit_);
}

ConnectionProtocol::~ConnectionProtocol() = default;

void ConnectionProtocol::start() { onStart(); }

std::shared_ptr<SshTransport> ConnectionProtocol::getTransport() const { return transport_.lock(); }

void ConnectionProtocol::postMessage(std::shared_ptr<common::sshd::SshMessage> message) {
    if (auto transport = transport_.lock()) transport->postMessage(std::move(message));
}

void ConnectionProtocol::close(int32_t reason, const std::string& text) {
    if (auto transport = transport_.lock()) transport->disconnect(reason, text);
}

std::shared_ptr<GlobalRequestHandler> ConnectionProtocol::getContextGlobalRequestHandler(const std::string&) {
    return nullptr;
}

std::string ConnectionProtocol::getIdleLog() {
    std::size_t open;
    {
        std::scoped_lock lock(channelsMutex_);
        open = activeChannels_.size();
    }
    return std::to_string(open) + " channels currently open";
}

int32_t ConnectionProtocol::getIdleTimeoutSeconds() { return getContext().getKeepAliveInterval(); }

bool ConnectionProtocol::idle() {
    if (Log::isDebugEnabled()) {
        std::vector<std::shared_ptr<ChannelNG>> channels;
        {
            std::scoped_lock lock(channelsMutex_);
            for (const auto& [id, channel] : activeChannels_) channels.push_back(channel);
        }
        for (const auto& channel : channels) {
            try {
                channel->log();
            } catch (...) {
                Log::error("Error processing channel idle", std::current_exception());
            }
        }
    }
    if (getContext().getIdleConnectionTimeoutSeconds() == 0) {
        std::weak_ptr<ConnectionProtocol> weak = weak_from_this();
        addTask(EXECUTOR_OPERATION_SUPPORT_CALLBACKS, std::make_shared<ConnectionTaskWrapper>(connection_, [weak] {
                    if (auto self = weak.lock()) self->ping();
                }));
    }
    return false;
}

void ConnectionProtocol::stop() {
    Log::debug("Cleaning up connection protocol references");
    stopped_.store(true);
    // Closed outside the table's lock: a channel's lock comes before it.
    std::vector<std::shared_ptr<ChannelNG>> channels;
    {
        std::scoped_lock lock(channelsMutex_);
        for (const auto& [id, channel] : activeChannels_) channels.push_back(channel);
    }
    for (const auto& channel : channels) {
        try {
            channel->close(true);
        } catch (...) {
            Log::error("Error closing channel", std::current_exception());
        }
    }
    // Nobody should wait out a time-out for a reply that cannot come (the
    // connection's end has failed it already when it had a connection).
    std::deque<std::shared_ptr<common::ssh::GlobalRequest>> pending;
    {
        std::scoped_lock lock(pendingMutex_);
        pending.swap(pendingGlobalRequests_);
    }
    for (const auto& request : pending) request->done(false);
}

// ---- Dispatch -------------------------------------------------------------

bool ConnectionProtocol::processMessage(const std::vector<uint8_t>& message) {
    return dispatchMessage(message, nullptr);
}

bool ConnectionProtocol::processSharedMessage(const std::shared_ptr<const std::vector<uint8_t>>& message) {
    return message && dispatchMessage(*message, message);
}

bool ConnectionProtocol::dispatchMessage(const std::vector<uint8_t>& message,
                                         const std::shared_ptr<const std::vector<uint8_t>>& shared) {
    // Marked for the whole dispatch, whoever handed the message in.
    const common::util::ThreadChecks::ActiveServiceScope handling(static_cast<const Service*>(this));
    if (message.empty()) return false;
    const uint8_t id = message[0];
    ByteArrayReader reader(std::span<const uint8_t>(message).subspan(1));
    switch (id) {
    case SSH_MSG_GLOBAL_REQUEST:
        processGlobalRequest(reader);
        return true;
    case SSH_MSG_REQUEST_SUCCESS:
        processGlobalRequestSuccess(reader);
        return true;
    case SSH_MSG_REQUEST_FAILURE:
        processGlobalRequestFailure();
        return true;
    case SSH_MSG_CHANNEL_OPEN:
        processChannelOpen(reader);
        return true;
    case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
        processChannelOpenConfirmation(reader);
        return true;
    case SSH_MSG_CHANNEL_OPEN_FAILURE:
        processChannelOpenFailure(reader);
        return true;
    case SSH_MSG_CHANNEL_WINDOW_ADJUST:
        processWindowAdjust(reader);
        return true;
    case SSH_MSG_CHANNEL_DATA:
    case SSH_MSG_CHANNEL_EXTENDED_DATA:
    case SSH_MSG_CHANNEL_EOF:
    case SSH_MSG_CHANNEL_CLOSE:
        queueChannelData(id, message, shared);
        return true;
    case SSH_MSG_CHANNEL_REQUEST:
        processChannelRequest(reader);
        return true;
    case SSH_MSG_CHANNEL_SUCCESS:
        processChannelRequestResponse(reader, true);
        return true;
    case SSH_MSG_CHANNEL_FAILURE:
        processChannelRequestResponse(reader, false);
        return true;
    default:
        return false;
    }
}

void ConnectionProtocol::queueChannelData(uint8_t id, const std::vector<uint8_t>& message,
                                          const std::shared_ptr<const std::vector<uint8_t>>& shared) {
    const bool isData = id == SSH_MSG_CHANNEL_DATA || id == SSH_MSG_CHANNEL_EXTENDED_DATA;
    ByteArrayReader reader(std::span<const uint8_t>(message).subspan(1));
    int32_t channelId;
    uint32_t typeCode = 0;
    uint64_t length = 0;
    try {
        channelId = readChannelId(reader);
    } catch (const common::util::IOException&) {
        if (!isData) throw;
        Log::error("Error processing channel data", std::current_exception());
        return;
    }
    const auto channel = getChannel(channelId);
    if (!channel) {
        switch (id) {
        case SSH_MSG_CHANNEL_EOF:
            Log::error("Channel EOF received with invalid channel id {}", channelId);
            break;
        case SSH_MSG_CHANNEL_CLOSE:
            Log::error("Channel close received with invalid channel id {}", channelId);
            break;
        default:
            Log::error("Channel data received with invalid channel id {}", channelId);
            break;
        }
        return;
    }
    if (isData) {
        try {
            if (id == SSH_MSG_CHANNEL_EXTENDED_DATA) typeCode = static_cast<uint32_t>(reader.readInt());
            length = static_cast<uint64_t>(reader.readInt());
        } catch (const common::util::IOException&) {
            Log::error("Error processing channel data", std::current_exception());
            return;
        }
    }
    // The reader's position counts from the byte after the id.
    const std::size_t dataStart = 1 + reader.position();
    auto task = std::make_shared<ChannelDataTask>(
        connection_, channel, id, shared ? shared : std::make_shared<const std::vector<uint8_t>>(message), dataStart,
        length, typeCode);
    // Data nearly always finds the queue idle. Only the thread handing on the
    // transport's messages adds to it, so running the task here keeps the
    // order and saves a thread hand-off per packet. An EOF only records and
    // wakes; a close runs the channel's close, which may wait, so it is queued
    // unless the channel says it never does.
    const bool withoutWaiting =
        isData ? channel->takesDataWithoutWaiting() : id == SSH_MSG_CHANNEL_EOF || channel->takesCloseWithoutWaiting();
    if (withoutWaiting && !isQueueRunning(channelDataIn())) {
        const common::util::ThreadChecks::QueueScope turn(static_cast<const ExecutorOperationSupport*>(this),
                                                          channelDataIn()); // in the queue's place
        task->run();
        return;
    }
    addTask(channelDataIn(), std::move(task));
}

void ConnectionProtocol::processWindowAdjust(ByteArrayReader& reader) {
    const int32_t channelId = readChannelId(reader);
    const auto count = static_cast<uint32_t>(reader.readInt());
    const auto channel = getChannel(channelId);
    if (!channel) {
        Log::error("Channel window adjust received with invalid channel id {}", channelId);
        return;
    }
    Log::debug("Received SSH_MSG_CHANNEL_WINDOW_ADJUST channel={} remote={} adjust={}", channelId,
               channel->getRemoteId(), count);
    channel->adjustWindow(count);
}

void ConnectionProtocol::processChannelRequest(ByteArrayReader& reader) {
    const int32_t channelId = readChannelId(reader);
    const std::string type = reader.readString();
    // A request that ends after its type wants a reply, as one with the byte set.
    const bool wantReply = reader.available() == 0 || reader.readBoolean();
    std::optional<std::vector<uint8_t>> data;
    if (reader.available() > 0) {
        data.emplace(reader.available());
        reader.readFully(*data);
    }
    const auto channel = getChannel(channelId);
    if (!channel) {
        Log::error("Channel request received with invalid channel id {}", channelId);
        return;
    }
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_REQUEST '" + type + "' channel=" + std::to_string(channelId) +
                   "  remote=" + std::to_string(channel->getRemoteId()));
    channel->onChannelRequest(type, wantReply, std::move(data));
}

void ConnectionProtocol::processChannelRequestResponse(ByteArrayReader& reader, bool success) {
    int32_t channelId;
    try {
        channelId = readChannelId(reader);
    } catch (const common::util::IOException& e) {
        // Logged by the task runner; a short reply is not worth the connection.
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
    const auto channel = getChannel(channelId);
    if (!channel) {
        Log::error("Channel response received with invalid channel id {}", channelId);
        return;
    }
    channel->processChannelRequestResponse(success);
}

// ---- Channel ids ----------------------------------------------------------

int32_t ConnectionProtocol::allocateChannel(const std::shared_ptr<ChannelNG>& channel) {
    std::scoped_lock lock(channelsMutex_);
    int32_t id;
    if (!freedChannelIds_.empty()) {
        // Every freed id lies below the first never-used one.
        id = *freedChannelIds_.begin();
        freedChannelIds_.erase(freedChannelIds_.begin());
    } else if (nextChannelId_ < channelLimit_) {
        id = nextChannelId_++;
    } else {
        return -1;
    }
    activeChannels_[id] = channel;
    return id;
}

void ConnectionProtocol::freeChannel(const ChannelNG& channel) {
    const int32_t id = channel.getLocalId();
    std::scoped_lock lock(channelsMutex_);
    Log::debug("Freeing channel={}", id);
    activeChannels_.erase(id);
    // Only an id that was handed out comes back.
    if (id >= 0 && id < nextChannelId_) freedChannelIds_.insert(id);
}

std::shared_ptr<ChannelNG> ConnectionProtocol::getChannel(int32_t id) const {
    std::scoped_lock lock(channelsMutex_);
    const auto it = activeChannels_.find(id);
    return it == activeChannels_.end() ? nullptr : it->second;
}

// ---- Global requests ------------------------------------------------------

std::shared_ptr<common::ssh::GlobalRequest> ConnectionProtocol::takeAnsweredGlobalRequest() {
    std::scoped_lock lock(pendingMutex_);
    if (pendingGlobalRequests_.empty()) return nullptr;
    auto request = std::move(pendingGlobalRequests_.front());
    pendingGlobalRequests_.pop_front();
    return request;
}

void ConnectionProtocol::sendGlobalRequest(const std::shared_ptr<common::ssh::GlobalRequest>& request) {
    Log::debug("Sending SSH_MSG_GLOBAL_REQUEST request={} wantReply=false", request->getName());
    postMessage(std::make_shared<GlobalRequestMessage>(request, false));
}

void ConnectionProtocol::sendGlobalRequestAndWait(const std::shared_ptr<common::ssh::GlobalRequest>& request,
                                                  std::chrono::milliseconds timeout) {
    // Replies come in the order of the requests, so a request joins the queue
    // as it is posted, under one short lock, and nobody waits under a lock: a
    // server that leaves one request unanswered holds no other sender. A
    // request that gave up stays queued, so that its late reply is matched to
    // it (a late success runs the request's undo) instead of answering the
    // next one.
    connection_->failOnEnd(request);
    {
        std::scoped_lock sender(globalRequestMutex_);
        // A connection that has ended answers nothing: fail at once.
        if (stopped_.load()) {
            request->done(false);
            if (const auto failure = request->getFailure()) std::rethrow_exception(failure);
            return;
        }
        {
            std::scoped_lock lock(pendingMutex_);
            pendingGlobalRequests_.push_back(request);
        }
        Log::debug("Sending SSH_MSG_GLOBAL_REQUEST request={} wantReply=true", request->getName());
        try {
            postMessage(std::make_shared<GlobalRequestMessage>(request, true));
        } catch (...) {
            std::scoped_lock lock(pendingMutex_);
            std::erase(pendingGlobalRequests_, request); // never sent: no reply to match
            throw;
        }
    }
    request->waitFor(timeout);
}

void ConnectionProtocol::sendGlobalRequestSuccess(const std::string& name, std::vector<uint8_t> data) {
    postMessage(std::make_shared<GlobalRequestSuccess>(name, std::move(data)));
}

void ConnectionProtocol::sendGlobalRequestFailure(const std::string& name) {
    postMessage(std::make_shared<GlobalRequestFailure>(name));
}

void ConnectionProtocol::processGlobalRequestSuccess(ByteArrayReader& reader) {
    const auto request = takeAnsweredGlobalRequest();
    if (!request) {
        Log::warn("Received SSH_MSG_GLOBAL_REQUEST_SUCCESS but there was no request object waiting. Did the request "
                  "timeout?");
        return;
    }
    Log::debug("Received SSH_MSG_GLOBAL_REQUEST_SUCCESS for " + request->getName());
    try {
        std::vector<uint8_t> data(reader.available());
        reader.readFully(data);
        request->setData(std::move(data));
    } catch (...) {
        Log::error("Unexpected error reading global request " + request->getName() + " response",
                   std::current_exception());
    }
    // A request its sender gave up on has its late-success action run here,
    // before the peer's next message is handled.
    request->replied(true);
}

void ConnectionProtocol::processGlobalRequestFailure() {
    const auto request = takeAnsweredGlobalRequest();
    if (!request) {
        Log::warn("Received SSH_MSG_GLOBAL_REQUEST_FAILURE but there was no request object waiting. Did the request "
                  "timeout?");
        return;
    }
    Log::debug("Received SSH_MSG_GLOBAL_REQUEST_FAILURE for " + request->getName());
    request->replied(false);
}

void ConnectionProtocol::processGlobalRequest(ByteArrayReader& reader) {
    const std::string name = reader.readString();
    // A request that ends after its name wants a reply.
    const bool wantReply = reader.available() == 0 || reader.readBoolean();
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_GLOBAL_REQUEST request=" + name + " wantReply=" + boolText(wantReply));
    // Neither table has entries yet; a handler's interface is still open, so
    // the answer is decided by name alone.
    auto handler = getContextGlobalRequestHandler(name);
    if (!handler) {
        std::scoped_lock lock(handlersMutex_);
        if (const auto it = globalRequestHandlers_.find(name); it != globalRequestHandlers_.end())
            handler = it->second;
    }
    const bool accepted = name == PING_REQUEST;
    if (!wantReply) return;
    if (accepted) sendGlobalRequestSuccess(name, {});
    else sendGlobalRequestFailure(name);
}

// ---- Keep-alive -----------------------------------------------------------

void ConnectionProtocol::ping() {
    assertOnQueue(EXECUTOR_OPERATION_SUPPORT_CALLBACKS);
    const auto configuration = common::config::AdaptiveConfiguration::getConfiguration();
    const int64_t timeout =
        configuration ? configuration->getLong("PingTimeout", DEFAULT_PING_TIMEOUT_MS) : DEFAULT_PING_TIMEOUT_MS;
    auto request = std::make_shared<common::ssh::GlobalRequest>(PING_REQUEST, connection_);
    try {
        sendGlobalRequestAndWait(request, std::chrono::milliseconds(timeout));
    } catch (const common::ssh::SshException&) {
        if (stopped_.load() || request->getFailure()) return; // the connection has ended anyway
        throw;
    }
    if (stopped_.load()) return; // the connection has ended anyway
    if (request->isDone()) {
        Log::debug("Remote node successfully responded to the ping.");
        return;
    }
    Log::error("Remote node did not respond to the ping within the timeout period {}ms!", timeout);
    if (auto transport = transport_.lock()) transport->kill();
}

} // namespace orvanta::ssh
