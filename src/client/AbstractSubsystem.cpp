#include "client/AbstractSubsystem.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/ExecutorService.hpp"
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
#include <atomic>
#include <condition_variable>
#include <deque>

namespace client::tasks {

using common::logger::Log;
using common::ssh::SshException;

namespace {

void closeInputQuietly(SessionChannelNG& session) {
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
        closeInputQuietly(*session);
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

// The session, telling a sender waiting for window of each adjustment, and
// holding the bytes it owes (see the header) with the watch on a frame begun.
//
// Only one party posts owed bytes at a time: the sender of the moment, or,
// while none sends, whoever holds owedMutex_, which is held only while
// posting without waiting. sending_ and owing_ are each stored before the
// other is read (sequentially consistent), so a sender starting and bytes
// being queued never both leave them to the other.
class AbstractSubsystem::Session final : public SessionChannelNG {
public:
    using SessionChannelNG::SessionChannelNG;
    using Clock = std::chrono::steady_clock;

    void adjustWindow(uint32_t count) override {
        SessionChannelNG::adjustWindow(count);
        {
            std::scoped_lock lock(adjustedMutex_);
            ++adjustments_;
        }
        adjusted_.notify_all();
        // On the active-service queue: owed bytes go out as far as the room
        // takes them, since posting never waits.
        if (owing_.load()) {
            std::scoped_lock lock(owedMutex_);
            owedHeard_ = Clock::now();
            if (!sending_.load()) postOwedLocked();
        }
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

    // ---- Owed bytes ------------------------------------------------------
    // A sender's turn begins: from here only it posts, owed bytes first.
    void beginSend() noexcept { sending_.store(true); }
    bool owes() const noexcept { return owing_.load(); }
    // The sender posts what the window takes of the owed bytes; whether any are left.
    bool postOwedBySender() {
        std::scoped_lock lock(owedMutex_);
        postOwedLocked();
        return !owed_.empty();
    }
    // The sender's turn ends; rest, when not empty, is what it did not post
    // of a frame it began, owed before anything else.
    void endSend(std::vector<uint8_t> rest, std::chrono::milliseconds bound) {
        if (rest.empty()) {
            sending_.store(false);
            if (!owing_.load()) return;
        }
        std::scoped_lock lock(owedMutex_);
        if (!rest.empty()) {
            owed_.push_front({std::move(rest), 0, true});
            owing_.store(true);
            owedBound_ = bound;
            sending_.store(false);
        }
        postOwedLocked();
    }
    // Whole frames owed after everything else; posted now when nobody sends.
    void owe(std::span<const uint8_t> frames, std::chrono::milliseconds bound) {
        std::scoped_lock lock(owedMutex_);
        owed_.push_back({std::vector<uint8_t>(frames.begin(), frames.end()), 0, false});
        owedBound_ = bound;
        owing_.store(true);
        if (!sending_.load()) postOwedLocked();
    }

private:
    struct Owed {
        std::vector<uint8_t> bytes;
        std::size_t done;
        bool begun; // some of its frame went out already
    };

    void postOwedLocked() {
        while (!owed_.empty()) {
            auto& front = owed_.front();
            std::size_t n = 0;
            try {
                n = postChannelData(std::span<const uint8_t>(front.bytes).subspan(front.done));
            } catch (const std::exception& e) {
                // Ended: nothing is left to keep whole.
                Log::debug("Dropping {} bytes owed on an ended SFTP session: {}", owedBytesLocked(), e.what());
                owed_.clear();
                break;
            }
            if (n == 0) break;
            owedHeard_ = Clock::now();
            front.done += n;
            front.begun = true;
            if (front.done < front.bytes.size()) break;
            owed_.pop_front();
        }
        owing_.store(!owed_.empty());
        if (!watching_ && !owed_.empty() && owed_.front().begun) {
            watching_ = true;
            owedHeard_ = Clock::now();
            watchFor(owedBound_);
        }
    }
    std::size_t owedBytesLocked() const {
        std::size_t n = 0;
        for (const auto& o : owed_) n += o.bytes.size() - o.done;
        return n;
    }
    // Under owedMutex_: checks again after the delay whether a begun frame still waits.
    void watchFor(std::chrono::milliseconds delay) {
        const std::weak_ptr<Session> weak = std::static_pointer_cast<Session>(shared_from_this());
        try {
            getContext().getExecutorService()->schedule(delay, [weak] {
                if (const auto session = weak.lock()) session->checkOwed();
            });
        } catch (const std::exception& e) {
            watching_ = false;
            Log::debug("Cannot watch the rest of a frame owed on channel {}: {}", getLocalId(), e.what());
        }
    }
    void checkOwed() {
        std::unique_lock lock(owedMutex_);
        if (owed_.empty() || !owed_.front().begun || isClosing()) {
            watching_ = false;
            return;
        }
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - owedHeard_);
        if (quiet < owedBound_) {
            watchFor(owedBound_ - quiet);
            return;
        }
        const auto left = owedBytesLocked();
        owed_.clear();
        owing_.store(false);
        watching_ = false;
        lock.unlock();
        // The peer is waiting for the rest of a frame that cannot come: nothing after it would be framed.
        Log::error("Closing channel {}: {} bytes of a frame begun found no window within {} ms", getLocalId(), left,
                   owedBound_.count());
        closeInputQuietly(*this);
        close(false);
    }

    std::mutex adjustedMutex_;
    std::condition_variable adjusted_;
    uint64_t adjustments_ = 0; // under adjustedMutex_

    std::atomic<bool> sending_{false};
    std::atomic<bool> owing_{false}; // owed_ holds bytes
    std::mutex owedMutex_;
    std::deque<Owed> owed_;                           // under owedMutex_
    Clock::time_point owedHeard_;                    // under owedMutex_: window or progress last seen
    std::chrono::milliseconds owedBound_{0};         // under owedMutex_
    bool watching_ = false;                          // under owedMutex_: a check is scheduled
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

void AbstractSubsystem::onCloseSession(SessionChannelNG& session) { closeInputQuietly(session); }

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
        if (session.isLocalEOF() || session.isClosing()) return total - posted;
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

std::chrono::milliseconds AbstractSubsystem::owedBound() const {
    const auto context = connection_->getContext();
    if (const int64_t boundMs = context->getReplyTimeoutMs(); boundMs > 0) return std::chrono::milliseconds(boundMs);
    const int32_t idleSeconds = context->getIdleConnectionTimeoutSeconds();
    return idleSeconds < 1 ? orvanta::ssh::ChannelSender::DEFAULT_WINDOW_TIMEOUT
                           : std::chrono::milliseconds(int64_t{idleSeconds} * 1000);
}

void AbstractSubsystem::sendOwed(Session& session) {
    // A wait that ends here has posted nothing of this send's own frames.
    while (session.postOwedBySender()) {
        awaitWindow(session, 0, 1);
        // No room after the wait: the channel ended, which the send then says.
        const auto window = session.getRemoteWindow();
        if (!window || window->getWindowSpace().longValue() <= 0) return;
    }
}

namespace {

// Where the frame holding byte `at - 1` ends: `at` itself on a boundary.
std::size_t frameEndAfter(std::span<const uint8_t> frames, std::size_t at) {
    std::size_t end = 0;
    while (end < at && end + 4 <= frames.size()) {
        const std::size_t length = std::size_t{frames[end]} << 24 | std::size_t{frames[end + 1]} << 16 |
                                   std::size_t{frames[end + 2]} << 8 | std::size_t{frames[end + 3]};
        end += 4 + length;
    }
    return std::min(std::max(end, at), frames.size());
}

} // namespace

// The frames go out in pieces that the peer's window takes whole, so a wait
// for window only ever comes between pieces, where the count of what was
// posted is known. A cancellation or the reply bound that ends the send
// fails this send alone: the rest of a frame it had begun is owed, and goes
// out before any other byte, so the framing holds.
void AbstractSubsystem::sendFrames(std::span<const uint8_t> frames, std::function<void()> sent) {
    const auto session = getSession();
    if (!session || !session_) throw SshException("The subsystem has no session", SshException::CHANNEL_FAILURE);
    if (frames.empty()) return;
    Session& own = *session_;
    own.beginSend();
    std::size_t posted = 0;
    try {
        if (own.owes()) sendOwed(own);
        while (posted < frames.size()) {
            const std::size_t room = awaitWindow(own, posted, frames.size());
            const auto piece = frames.subspan(posted, std::min(room, frames.size() - posted));
            // Within the window, the piece is posted whole before the send waits for anything.
            posted += piece.size();
            session->sendChannelDataAndBlock(piece,
                                             posted == frames.size() ? std::move(sent) : std::function<void()>{});
        }
    } catch (const common::util::IOException& e) {
        if (dynamic_cast<const common::util::CancelledException*>(&e) ||
            dynamic_cast<const common::util::ReplyTimeoutException*>(&e)) {
            const auto end = frameEndAfter(frames, posted);
            std::vector<uint8_t> rest(frames.begin() + static_cast<std::ptrdiff_t>(posted),
                                      frames.begin() + static_cast<std::ptrdiff_t>(end));
            if (!rest.empty())
                Log::debug("{} bytes of a frame begun on channel {} are owed", rest.size(), own.getLocalId());
            own.endSend(std::move(rest), owedBound());
            throw;
        }
        own.endSend({}, {});
        Log::error("Channel I/O error {}", e.what());
        session->close(false);
        throw SshException(std::nullopt, SshException::CHANNEL_FAILURE, std::current_exception());
    } catch (...) {
        own.endSend({}, {});
        throw;
    }
    own.endSend({}, {});
}

void AbstractSubsystem::queueFrames(std::span<const uint8_t> frames) {
    if (frames.empty() || !session_) return;
    session_->owe(frames, owedBound());
}

} // namespace client::tasks
