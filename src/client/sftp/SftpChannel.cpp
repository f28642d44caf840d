#include "client/sftp/SftpChannel.hpp"

#include "client/SessionChannelNG.hpp"
#include "common/logger/Log.hpp"
#include "common/policy/FileSystemPolicy.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SpinWait.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/PacketPool.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <any>
#include <exception>

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using common::ssh::SshIOException;
using common::util::ByteArrayReader;
using common::util::IOException;
using common::util::UnsignedInteger32;

namespace {

constexpr const char* UTF_8 = "UTF-8";

SshException channelEnded() {
    return SshException("The channel unexpectedly terminated", SshException::CHANNEL_FAILURE);
}

std::shared_ptr<common::policy::FileSystemPolicy> policyOf(const orvanta::ssh::Connection& connection) {
    return connection.getContext()->getPolicy<common::policy::FileSystemPolicy>();
}

} // namespace

UnsignedInteger32 SftpChannel::RequestIdCounter::next() {
    int64_t last = last_.load();
    for (;;) {
        // Past the largest id this throws, and the counter stays where it is.
        const auto id = UnsignedInteger32::add(UnsignedInteger32(last), 1);
        if (last_.compare_exchange_weak(last, id.longValue())) return id;
    }
}

SftpChannel::Sizes SftpChannel::sizesFor(const orvanta::ssh::Connection& connection) {
    const auto policy = policyOf(connection);
    return {policy->getSftpMaxPacketSize(), policy->getSftpMaxWindowSize(), policy->getSftpMinWindowSize()};
}

SftpChannel::SftpChannel(std::shared_ptr<orvanta::ssh::Connection> connection)
    : AbstractSubsystem(connection, sizesFor(*connection)) {
    try {
        version_ = initializeSftp(getSession());
    } catch (...) {
        // Nobody gets a channel that failed to start: its session goes too.
        if (const auto session = getSession()) session->close(false);
        throw;
    }
    getConnection()->setProperty(VERSION_PROPERTY, version_);
}

SftpChannel::~SftpChannel() {
    try {
        if (!isClosed()) close();
    } catch (...) {
    }
}

int32_t SftpChannel::getMaximumPacketSize() const { return policyOf(*getConnection())->getSftpMaxPacketSize(); }

UnsignedInteger32 SftpChannel::getMaximumWindowSize() const {
    return policyOf(*getConnection())->getSftpMaxWindowSize();
}

UnsignedInteger32 SftpChannel::getMinimumWindowSize() const {
    return policyOf(*getConnection())->getSftpMinWindowSize();
}

int32_t SftpChannel::getVersion() const {
    const auto value = getConnection()->getProperty(VERSION_PROPERTY);
    if (const auto* version = std::any_cast<int32_t>(&value)) return *version;
    return version_;
}

std::string SftpChannel::getCharsetEncoding() const {
    std::scoped_lock lock(charsetMutex_);
    return charset_;
}

void SftpChannel::setCharsetEncoding(const std::string& charset) {
    if (version_ == -1)
        throw SshException("SFTP Channel must be initialized before setting character set encoding",
                           SshException::BAD_API_USAGE);
    if (!common::util::CharsetCodec::forName(charset)) throw IOException(charset); // unsupported encoding
    std::scoped_lock lock(charsetMutex_);
    charset_ = charset;
}

void SftpChannel::close() {
    {
        std::scoped_lock lock(mutex_);
        markClosed();
        for (const auto& [id, waiter] : waiting_) waiter->notify_one();
    }
    closeSession();
}

void SftpChannel::markClosed() {
    closed_ = true;
    replies_.clear();
    awaited_.clear();
}

void SftpChannel::closeSession() {
    const auto session = getSession();
    if (!session) return;
    // Ends a reader blocked on the session now, not when the peer's CLOSE comes.
    try {
        session->getInputStream()->close();
    } catch (const IOException&) {
    } catch (const common::util::IllegalStateException&) {
    }
    session->close(false);
}

bool SftpChannel::isClosed() const {
    {
        std::scoped_lock lock(mutex_);
        if (closed_) return true;
    }
    const auto session = getSession();
    return !session || session->getState() == orvanta::ssh::ChannelNG::State::CLOSED;
}

std::size_t SftpChannel::getPendingReplyCount() const {
    std::scoped_lock lock(mutex_);
    return replies_.size();
}

// ---- Sending ------------------------------------------------------------

UnsignedInteger32 SftpChannel::nextRequestId() {
    const auto id = requestIds_.next();
    std::scoped_lock lock(mutex_);
    awaited_.insert(id);
    return id;
}

void SftpChannel::forgetRequest(const UnsignedInteger32& requestId) {
    std::scoped_lock lock(mutex_);
    awaited_.erase(requestId);
}

std::unique_ptr<common::ssh::Packet> SftpChannel::createPacket() {
    return orvanta::ssh::PacketPool::getInstance().getPacket();
}

void SftpChannel::sendMessage(std::unique_ptr<common::ssh::Packet> packet) {
    std::scoped_lock lock(sendMutex_);
    AbstractSubsystem::sendMessage(std::move(packet));
}

struct SftpChannel::SendTurn {
    std::span<const uint8_t> frames;
    bool done = false; // under turnsMutex_
    std::exception_ptr failure;
    std::condition_variable sent;
};

// Callers that find another sending hand it their frames and wait until they
// are out: the sender goes on from one caller's frames to the next, where
// each hand-over of the lock would leave the window idle while the next
// caller's thread wakes. The frames stay the caller's, so none is copied, and
// each caller learns its own failure.
void SftpChannel::sendMessages(std::span<const uint8_t> frames) {
    if (frames.empty()) return;
    SendTurn mine;
    mine.frames = frames;
    std::unique_lock lock(turnsMutex_);
    turns_.push_back(&mine);
    if (sendingTurns_) {
        mine.sent.wait(lock, [&] { return mine.done; });
    } else {
        sendingTurns_ = true;
        while (!turns_.empty()) {
            SendTurn* turn = turns_.front();
            turns_.pop_front();
            lock.unlock();
            try {
                std::scoped_lock send(sendMutex_);
                sendFrames(turn->frames);
            } catch (...) {
                turn->failure = std::current_exception();
            }
            lock.lock();
            turn->done = true;
            if (turn != &mine) turn->sent.notify_one();
        }
        sendingTurns_ = false;
    }
    if (mine.failure) std::rethrow_exception(mine.failure);
}

UnsignedInteger32 SftpChannel::sendExtensionMessage(const std::string& requestName,
                                                    std::span<const uint8_t> requestData) {
    const auto requestId = nextRequestId();
    try {
        auto packet = createPacket();
        packet->write(SSH_FXP_EXTENDED);
        packet->writeUINT32(requestId);
        packet->writeString(requestName, UTF_8);
        packet->write(requestData);
        Log::debug("Sending SSH_FXP_EXTENDED request={} requestId={}", requestName, requestId.longValue());
        sendMessage(std::move(packet));
    } catch (const IOException&) {
        forgetRequest(requestId);
        throw SshException(std::nullopt, SshException::INTERNAL_ERROR, std::current_exception());
    } catch (...) {
        forgetRequest(requestId); // the caller never learns the id
        throw;
    }
    return requestId;
}

// ---- Replies ------------------------------------------------------------

SftpMessage SftpChannel::getResponse(const UnsignedInteger32& requestId) {
    std::unique_lock lock(mutex_);
    if (!awaited_.contains(requestId) && !closed_)
        throw common::util::IllegalStateException("No request with id " + requestId.toString() +
                                                  " is waiting for a reply");
    // Woken only for its own reply, for the reading left to it, or for the close:
    // with many callers waiting, one wake for all cost a thread switch each per reply.
    std::condition_variable wake;
    try {
        for (;;) {
            if (auto entry = replies_.extract(requestId)) {
                awaited_.erase(requestId);
                handOnReading();
                return std::move(entry.mapped());
            }
            if (closed_) throw channelEnded();
            if (!reading_) {
                readOneReply(lock);
                continue;
            }
            waiting_.emplace(requestId, &wake);
            {
                common::util::SpinWait::Scope wait;
                if (!wait.spin(lock, [&] { return replies_.contains(requestId) || closed_ || !reading_; }))
                    wake.wait(lock);
            }
            waiting_.erase(requestId);
        }
    } catch (...) {
        // A caller that gives up awaits nothing more: a late reply is dropped.
        if (!lock.owns_lock()) lock.lock();
        waiting_.erase(requestId);
        awaited_.erase(requestId);
        handOnReading();
        throw;
    }
}

void SftpChannel::handOnReading() {
    // Leaving with nobody reading: one of the callers still waiting takes it on.
    if (!reading_ && !waiting_.empty()) waiting_.begin()->second->notify_one();
}

void SftpChannel::readOneReply(std::unique_lock<std::mutex>& lock) {
    reading_ = true;
    lock.unlock();
    std::optional<SftpMessage> reply;
    std::exception_ptr failure;
    bool unframed = false;
    try {
        reply.emplace(nextMessage());
    } catch (const SshException& e) {
        // A refused length leaves the rest of the frame in the stream: nothing
        // after it can be framed. Closed before the next reader can start.
        unframed = e.getReason() == SshException::PROTOCOL_VIOLATION;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    if (reply) fileReply(std::move(*reply));
    if (unframed) {
        markClosed();
        for (const auto& [id, waiter] : waiting_) waiter->notify_one();
    }
    reading_ = false;
    lock.unlock();
    if (unframed) closeSession();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const SshIOException& e) {
            throw e.getRealException();
        } catch (const IOException&) {
            throw SshException(std::nullopt, SshException::INTERNAL_ERROR, failure);
        }
    }
    lock.lock();
}

void SftpChannel::fileReply(SftpMessage&& reply) {
    const auto requestId = reply.getRequestId();
    if (!awaited_.contains(requestId)) {
        Log::debug("Dropping an SFTP reply of type {} for request id {} that no request waits for",
                   reply.getType(), requestId.longValue());
        return;
    }
    replies_.insert_or_assign(requestId, std::move(reply));
    if (const auto waiter = waiting_.find(requestId); waiter != waiting_.end()) waiter->second->notify_one();
    if (Log::isTraceEnabled())
        Log::trace("There are {} SFTP responses waiting to be processed", replies_.size());
}

void SftpChannel::getOKRequestStatus(const UnsignedInteger32& requestId, const std::string& path) {
    auto reply = getResponse(requestId);
    if (reply.getType() == SSH_FXP_STATUS) {
        processStatusResponse(reply, path, requestId);
        return;
    }
    close();
    throw SshException("The server responded with an unexpected message!", SshException::CHANNEL_FAILURE);
}

void SftpChannel::processStatusResponse(SftpMessage& reply, const std::string& path,
                                        const UnsignedInteger32& requestId) {
    int32_t status = 0;
    std::optional<std::string> message;
    try {
        status = static_cast<int32_t>(reply.readInt());
        if (status != SftpStatusException::SSH_FX_OK && version_ >= 3) message = reply.readString(UTF_8);
    } catch (const SshIOException& e) {
        throw e.getRealException();
    } catch (const IOException&) {
        throw SshException(std::current_exception());
    }
    if (status == SftpStatusException::SSH_FX_OK) {
        Log::debug("Received SSH_FX_OK for {} requestId={}", path, requestId.longValue());
        return;
    }
    if (message) {
        Log::debug("Received {} with message {} for {}", SftpStatusException::getStatusMessage(status), *message, path);
        throw SftpStatusException(status, *message);
    }
    Log::debug("Received {} for {}", SftpStatusException::getStatusMessage(status), path);
    throw SftpStatusException(status);
}

// ---- Negotiation ----------------------------------------------------------

int32_t SftpChannel::initializeSftp(const std::shared_ptr<client::SessionChannelNG>& session) {
    try {
        if (!session) throw channelEnded();
        const auto started = session->startSubsystem("sftp");
        started->waitFor(OPEN_TIMEOUT);
        if (!started->isDone() || !started->isSuccess())
            throw SshException("Could not start sftp subsystem", SshException::SUBSYSTEM_FAILED);
        auto packet = createPacket();
        packet->write(SSH_FXP_INIT);
        packet->writeInt(MAX_VERSION);
        Log::debug("Sending SSH_FXP_INIT version={}", MAX_VERSION);
        sendMessage(std::move(packet));
        auto message = nextMessage();
        if (message.empty()) throw common::util::EOFException("The SFTP subsystem sent an empty message");
        if (message[0] != SSH_FXP_VERSION) {
            session->close(false);
            throw SshException("Unexpected response from SFTP subsystem.", SshException::CHANNEL_FAILURE);
        }
        ByteArrayReader reader(std::move(message));
        return processVersionMessage(reader);
    } catch (const SshIOException& e) {
        throw e.getRealException();
    } catch (...) {
        throw SshException(std::nullopt, SshException::CHANNEL_FAILURE, std::current_exception());
    }
}

int32_t SftpChannel::processVersionMessage(ByteArrayReader& reader) {
    reader.skip(1);
    const auto server = static_cast<int32_t>(reader.readInt());
    version_ = server < 7 ? server : MAX_VERSION;
    Log::trace("Version is {} [Server={} Client={}]", version_, server, MAX_VERSION);

    Extensions extensions;
    try {
        while (reader.available() > 0) {
            auto name = reader.readString(UTF_8);
            auto data = reader.readBinaryString();
            Log::trace("Processed extension '{}'", name);
            extensions.insert_or_assign(std::move(name), std::move(data));
        }
    } catch (const IOException& e) {
        Log::debug("The SFTP server's extension data ends inside a pair: {}", e.what());
    }

    if (version_ == 5) {
        if (const auto found = extensions.find("supported"); found != extensions.end()) processSupported(found->second);
    } else if (version_ >= 6) {
        if (const auto found = extensions.find("supported2"); found != extensions.end())
            processSupported2(found->second);
    }

    // Below version 4 names are whatever bytes clients send, which are UTF-8
    // in practice; a server's "filename-charset" is used when we know it.
    const auto charset = extensions.find("filename-charset");
    if (version_ < 4 || charset == extensions.end()) {
        setCharsetEncoding("UTF8");
    } else {
        bool announced = false;
        try {
            setCharsetEncoding(common::util::CharsetCodec::decode(charset->second, common::util::Charset::UTF_8));
            sendTranslationControl(false);
            announced = true;
        } catch (const IOException& e) {
            Log::debug("Falling back to UTF-8 file names: {}", e.what());
        } catch (const SshException& e) {
            Log::debug("Falling back to UTF-8 file names: {}", e.what());
        }
        if (!announced) {
            setCharsetEncoding("UTF8");
            sendTranslationControl(true);
        }
    }

    extensions_ = extensions;
    getConnection()->setProperty(EXTENSIONS_PROPERTY, std::move(extensions));
    return version_;
}

void SftpChannel::sendTranslationControl(bool translate) {
    const uint8_t data[] = {static_cast<uint8_t>(translate ? 1 : 0)};
    // Nobody waits for its reply, which is dropped when it comes.
    forgetRequest(sendExtensionMessage("filename-translation-control", data));
}

void SftpChannel::readSupportedValues(ByteArrayReader& reader) {
    supportedAttributeMask_ = reader.readUINT32();
    supportedAttributeBits_ = reader.readUINT32();
    supportedOpenFlags_ = reader.readUINT32();
    supportedAccessMask_ = reader.readUINT32();
    maxReadSize_ = static_cast<int32_t>(reader.readInt());
}

void SftpChannel::logSupportedValues() const {
    if (!Log::isTraceEnabled()) return;
    const auto put = [](const char* label, const std::optional<UnsignedInteger32>& value) {
        if (value) Log::trace("{}{}", label, value->longValue());
    };
    put("supported-attribute-mask: ", supportedAttributeMask_);
    put("supported-attribute-bits: ", supportedAttributeBits_);
    put("supported-open-flags: ", supportedOpenFlags_);
    put("supported-access-mask: ", supportedAccessMask_);
    if (maxReadSize_) Log::trace("max-read-size: {}", *maxReadSize_);
}

void SftpChannel::processSupported(std::span<const uint8_t> data) {
    ByteArrayReader reader(data);
    try {
        readSupportedValues(reader);
        while (reader.available() >= 4) {
            auto name = reader.readString(UTF_8);
            Log::trace("Server supports '{}' extension", name);
            supportedExtensions_.insert(std::move(name));
        }
    } catch (const IOException& e) {
        // Nothing reads these values: a layout we cannot read is no reason to refuse the server.
        Log::debug("Ignoring the rest of the SFTP \"supported\" data: {}", e.what());
    }
    logSupportedValues();
}

void SftpChannel::processSupported2(std::span<const uint8_t> data) {
    ByteArrayReader reader(data);
    const auto readNames = [&reader](std::set<std::string>& into, const char* kind) {
        if (reader.available() < 4) return;
        const auto count = static_cast<int32_t>(reader.readInt()); // 2^31 and above: no names
        for (int32_t i = 0; i < count; ++i) {
            auto name = reader.readString(UTF_8);
            Log::trace("Server supports '{}' {}", name, kind);
            into.insert(std::move(name));
        }
    };
    try {
        readSupportedValues(reader);
        reader.readShort(); // supported-open-block-vector
        reader.readShort(); // supported-block-vector
        readNames(supportedAttributeExtensions_, "attribute extension");
        readNames(supportedExtensions_, "extension");
    } catch (const IOException& e) {
        Log::debug("Ignoring the rest of the SFTP \"supported2\" data: {}", e.what());
    }
    logSupportedValues();
}

} // namespace client::sftp
