#include "client/AbstractSubsystem.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/ChannelEventListener.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Uuid.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/PacketPool.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <any>

namespace client::tasks {

using common::logger::Log;
using common::ssh::SshException;

namespace {

void closeQuietly(SessionChannelNG& session) {
    try {
        session.getInputStream()->close();
    } catch (const common::util::IOException&) {
    } catch (const common::util::IllegalStateException&) {
        // Closed with nothing left to read: there is no stream to close.
    }
}

} // namespace

// Reacts to the session's close; its open is of no interest.
class AbstractSubsystem::CloseListener final : public common::ssh::ChannelEventListener {
public:
    explicit CloseListener(AbstractSubsystem& owner) : owner_(&owner) {}
    void onChannelClose(const std::shared_ptr<common::ssh::Channel>& channel) override {
        const auto session = std::dynamic_pointer_cast<SessionChannelNG>(channel);
        if (!session) return;
        closeQuietly(*session);
        std::scoped_lock lock(mutex_);
        if (owner_) owner_->onCloseSession(*session);
    }
    void detach() {
        std::scoped_lock lock(mutex_);
        owner_ = nullptr;
    }

private:
    std::mutex mutex_;
    AbstractSubsystem* owner_;
};

void AbstractSubsystem::PacketReturner::operator()() {
    if (packet_) orvanta::ssh::PacketPool::getInstance().putPacket(std::move(packet_));
}

AbstractSubsystem::AbstractSubsystem(std::shared_ptr<orvanta::ssh::Connection> connection, const Sizes& sizes,
                                     std::chrono::milliseconds openTimeout)
    : identifier_(common::util::randomUuid()), connection_(std::move(connection)) {
    auto session = std::make_shared<SessionChannelNG>(sizes.maximumPacketSize, sizes.maximumWindowSize,
                                                      sizes.maximumWindowSize, sizes.minimumWindowSize, nullptr, false);
    listener_ = std::make_shared<CloseListener>(*this);
    session->addEventListener(listener_);
    connection_->openChannel(session);
    input_ = session->getInputStream();
    const auto& opened = session->getOpenFuture();
    opened->waitFor(openTimeout);
    if (!opened->isDone() || !opened->isSuccess()) {
        listener_->detach();
        if (!opened->isDone()) session->close(false);
        throw common::util::IllegalStateException("Could not open session channel");
    }
    session_ = session;
    connection_->setProperty(identifier_, std::weak_ptr<SessionChannelNG>(session));
}

AbstractSubsystem::~AbstractSubsystem() {
    if (listener_) listener_->detach();
}

std::shared_ptr<SessionChannelNG> AbstractSubsystem::getSession() const {
    const auto value = connection_->getProperty(identifier_);
    const auto* session = std::any_cast<std::weak_ptr<SessionChannelNG>>(&value);
    return session ? session->lock() : nullptr;
}

void AbstractSubsystem::onCloseSession(SessionChannelNG& session) { closeQuietly(session); }

void AbstractSubsystem::terminated() {
    if (const auto session = getSession()) session->close(false);
    throw SshException("The channel unexpectedly terminated", SshException::CHANNEL_FAILURE);
}

void AbstractSubsystem::readFully(std::span<uint8_t> target) {
    std::size_t done = 0;
    while (done < target.size()) {
        int64_t n = 0;
        try {
            n = input_->read(target.subspan(done));
        } catch (const common::ssh::SshIOException& e) {
            throw e.getRealException();
        } catch (const common::util::IOException&) {
            if (const auto session = getSession()) session->close(false);
            throw SshException(std::nullopt, SshException::CHANNEL_FAILURE, std::current_exception());
        }
        if (n < 0) terminated();
        done += static_cast<std::size_t>(n);
    }
}

std::vector<uint8_t> AbstractSubsystem::nextMessage() {
    std::scoped_lock lock(readMutex_);
    uint8_t header[4];
    readFully(header);
    const int32_t length = static_cast<int32_t>(uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                                                uint32_t{header[2]} << 8 | uint32_t{header[3]});
    if (length < 0) throw SshException("Negative message length in SFTP protocol.", SshException::PROTOCOL_VIOLATION);
    if (length > connection_->getContext()->getMaximumPacketLength())
        throw SshException("Invalid message length in SFTP protocol [" + std::to_string(length) + "]",
                           SshException::PROTOCOL_VIOLATION);
    std::vector<uint8_t> body(static_cast<std::size_t>(length));
    readFully(body);
    return body;
}

void AbstractSubsystem::sendMessage(std::unique_ptr<common::ssh::Packet> packet) {
    packet->finish();
    // The returner owns the packet until its bytes have gone out.
    auto returner = std::make_shared<PacketReturner>(std::move(packet));
    const auto bytes = returner->packet()->array();
    sendFrames(bytes, [returner] { (*returner)(); });
}

void AbstractSubsystem::sendFrames(std::span<const uint8_t> frames, std::function<void()> sent) {
    const auto session = getSession();
    if (!session) throw SshException("The subsystem has no session", SshException::CHANNEL_FAILURE);
    try {
        session->sendChannelDataAndBlock(frames, std::move(sent));
    } catch (const common::util::IOException& e) {
        Log::error("Channel I/O error {}", e.what());
        session->close(false);
        throw SshException(std::nullopt, SshException::CHANNEL_FAILURE, std::current_exception());
    }
}

} // namespace client::tasks
