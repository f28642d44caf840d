#include "client/AbstractSubsystem.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/ChannelEventListener.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/BlockingWaits.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Uuid.hpp"
#include "orvanta/ssh/ChannelSender.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/PacketPool.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <algorithm>
#include <any>
#include <condition_variable>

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

// The session, telling a sender waiting for window of each adjustment.
class AbstractSubsystem::Session final : public SessionChannelNG {
public:
    using SessionChannelNG::SessionChannelNG;

    void adjustWindow(uint32_t count) override {
        SessionChannelNG::adjustWindow(count);
        {
            std::scoped_lock lock(adjustedMutex_);
            ++adjustments_;
        }
        adjusted_.notify_all();
    }
    // Waits at most the step for an adjustment after the count seen; the count now.
    uint64_t awaitAdjustment(uint64_t seen, std::chrono::milliseconds step) {
        std::unique_lock lock(adjustedMutex_);
        adjusted_.wait_for(lock, step, [&] { return adjustments_ != seen; });
        return adjustments_;
    }
    uint64_t adjustments() {
        std::scoped_lock lock(adjustedMutex_);
        return adjustments_;
    }

private:
    std::mutex adjustedMutex_;
    std::condition_variable adjusted_;
    uint64_t adjustments_ = 0; // under adjustedMutex_
};

void AbstractSubsystem::PacketReturner::operator()() {
    if (packet_) orvanta::ssh::PacketPool::getInstance().putPacket(std::move(packet_));
}

AbstractSubsystem::AbstractSubsystem(std::shared_ptr<orvanta::ssh::Connection> connection, const Sizes& sizes,
                                     std::chrono::milliseconds openTimeout)
    : identifier_(common::util::randomUuid()), connection_(std::move(connection)) {
    auto session = std::make_shared<Session>(sizes.maximumPacketSize, sizes.maximumWindowSize,
                                             sizes.maximumWindowSize, sizes.minimumWindowSize, nullptr, false);
    listener_ = std::make_shared<CloseListener>(*this);
    // Until the session is ours, any way out of here (a refusal, the time
    // limit, a cancelled call, a failed open) leaves the listener detached
    // and a session that opened, or may still open, closed: no destructor
    // runs for a constructor that throws.
    struct Unowned {
        const std::shared_ptr<CloseListener>& listener;
        const std::shared_ptr<Session>& session;
        bool owned = false;
        ~Unowned() {
            if (owned) return;
            listener->detach();
            const auto& opened = session->getOpenFuture();
            if (opened && opened->isDone() && !opened->isSuccess()) return; // refused: nothing to close
            try {
                session->close(false);
            } catch (const std::exception& e) {
                Log::debug("Closing the session of a subsystem that did not start: {}", e.what());
            }
        }
    } unowned{listener_, session};
    session->addEventListener(listener_);
    connection_->openChannel(session);
    input_ = session->getInputStream();
    const auto& opened = session->getOpenFuture();
    opened->waitFor(openTimeout);
    if (!opened->isDone() || !opened->isSuccess())
        throw common::util::IllegalStateException("Could not open session channel");
    connection_->setProperty(identifier_, std::weak_ptr<SessionChannelNG>(session));
    session_ = session;
    unowned.owned = true;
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

std::size_t AbstractSubsystem::awaitWindow(Session& session, std::size_t posted, std::size_t total) {
    const auto window = session.getRemoteWindow();
    if (!window) return total - posted; // not open: the send says so
    // The usual case, with window to spare, reads no setting and takes no lock of ours.
    if (const auto space = window->getWindowSpace().longValue(); space > 0) return static_cast<std::size_t>(space);
    const auto context = connection_->getContext();
    const int64_t boundMs = context->getReplyTimeoutMs();
    const int32_t idleSeconds = context->getIdleConnectionTimeoutSeconds();
    const auto idle = idleSeconds < 1 ? orvanta::ssh::ChannelSender::DEFAULT_WINDOW_TIMEOUT
                                      : std::chrono::milliseconds(int64_t{idleSeconds} * 1000);
    const auto start = std::chrono::steady_clock::now();
    auto heard = start;
    uint64_t seen = session.adjustments();
    for (;;) {
        const auto space = static_cast<std::size_t>(window->getWindowSpace().longValue());
        if (space > 0) return space;
        // An ended channel: the send raises its own error.
        if (session.isLocalEOF() || session.getState() == orvanta::ssh::ChannelNG::State::CLOSED)
            return total - posted;
        common::util::Cancellation::throwIfCancelled();
        const auto now = std::chrono::steady_clock::now();
        if (boundMs > 0 && now - heard >= std::chrono::milliseconds(boundMs))
            throw orvanta::ssh::WindowSpaceTimeoutException(boundMs, session.getLocalId(), posted, total);
        if (boundMs <= 0 && now - start > idle)
            throw common::util::IOException("Timeout whilst waiting for window space on channel " +
                                            session.getChannelType() + " id=" + std::to_string(session.getLocalId()));
        common::util::BlockingWaits::assertMayBlock("window space");
        if (const auto count = session.awaitAdjustment(seen, common::util::Cancellation::POLL_STEP); count != seen) {
            seen = count;
            heard = std::chrono::steady_clock::now();
        }
    }
}

// The frames go out in pieces that the peer's window takes whole, so a wait
// for window only ever comes between pieces, where the count of what was
// posted is known: a send that ends before its first byte, or after its
// last, leaves the framing intact and fails this send alone.
void AbstractSubsystem::sendFrames(std::span<const uint8_t> frames, std::function<void()> sent) {
    const auto session = getSession();
    if (!session || !session_) throw SshException("The subsystem has no session", SshException::CHANNEL_FAILURE);
    if (frames.empty()) return;
    std::size_t posted = 0;
    try {
        while (posted < frames.size()) {
            const std::size_t room = awaitWindow(*session_, posted, frames.size());
            const auto piece = frames.subspan(posted, std::min(room, frames.size() - posted));
            // Within the window, the piece is posted whole before the send waits for anything.
            posted += piece.size();
            session->sendChannelDataAndBlock(piece,
                                             posted == frames.size() ? std::move(sent) : std::function<void()>{});
        }
    } catch (const common::util::IOException& e) {
        const bool whole = posted == 0 || posted == frames.size();
        if (whole && (dynamic_cast<const common::util::CancelledException*>(&e) ||
                      dynamic_cast<const common::util::ReplyTimeoutException*>(&e)))
            throw;
        Log::error("Channel I/O error {}", e.what());
        session->close(false);
        throw SshException(std::nullopt, SshException::CHANNEL_FAILURE, std::current_exception());
    }
}

} // namespace client::tasks
