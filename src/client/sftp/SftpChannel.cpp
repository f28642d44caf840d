/*
 * Runs an SFTP client over one session channel: the constructor starts the subsystem and settles
 * the version, after which many threads may have requests under way. A request id is entered in
 * awaited_ before its message is sent, and replies may arrive in another order. There is no reader
 * thread: one of the waiting callers reads a frame, files it for its owner, and the reading passes
 * on. Sends go through one gate, with batches of frames queued as turns. mutex_ guards the reply
 * tables, turnsMutex_ the queue of turns and sendGateMutex_ the gate; network reads and sends run
 * with mutex_ released.
 */
#include "client/sftp/SftpChannel.hpp"

#include "client/SessionChannelNG.hpp"
#include "common/logger/Log.hpp"
#include "common/policy/FileSystemPolicy.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/BlockingWaits.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SpinWait.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/PacketPool.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <algorithm>
#include <any>
#include <exception>

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using common::ssh::SshIOException;
using common::util::ByteArrayReader;
using common::util::Cancellation;
using common::util::IOException;
using common::util::UnsignedInteger32;

namespace {

constexpr const char* UTF_8 = "UTF-8";
using Clock = std::chrono::steady_clock;
// The most of a path or handle an awaited text carries.
constexpr std::size_t MAX_SUBJECT = 200;

SshException channelEnded() {
    return SshException("The channel unexpectedly terminated", SshException::CHANNEL_FAILURE);
}

std::shared_ptr<common::policy::FileSystemPolicy> policyOf(const orvanta::ssh::Connection& connection) {
    return connection.getContext()->getPolicy<common::policy::FileSystemPolicy>();
}

} // namespace

// Hands out ids without a lock. If two threads both load 7, one stores 8; the other's exchange
// fails, reloads last as 8 and goes on to return 9.
UnsignedInteger32 SftpChannel::RequestIdCounter::next() {
    int64_t last = last_.load();
    for (;;) {
        // Past the largest id this throws, and the counter stays where it is.
        const auto id = UnsignedInteger32::add(UnsignedInteger32(last), 1);
        if (last_.compare_exchange_weak(last, id.longValue())) return id;
    }
}

// Runs while the base class is still being constructed, so it works from the connection alone and
// touches no member.
SftpChannel::Sizes SftpChannel::sizesFor(const orvanta::ssh::Connection& connection) {
    const auto policy = policyOf(connection);
    return {policy->getSftpMaxPacketSize(), policy->getSftpMaxWindowSize(), policy->getSftpMinWindowSize()};
}

// The connection is copied into the base, not moved, because sizesFor() reads it in the same
// argument list. The input stream is fetched before the negotiation, which already reads frames
// through it.
SftpChannel::SftpChannel(std::shared_ptr<orvanta::ssh::Connection> connection)
    : AbstractSubsystem(connection, sizesFor(*connection)) {
    try {
        if (const auto session = getSession()) input_ = session->getInputStream();
        version_ = initializeSftp(getSession());
    } catch (...) {
        // Nobody gets a channel that failed to start: its session goes too.
        if (const auto session = getSession()) session->close(false);
        throw;
    }
    // Published only after a successful start; getVersion() prefers this property to the field.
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
    // The pointer form of any_cast gives null for a missing value or another type instead of
    // throwing, and the field then answers.
    if (const auto* version = std::any_cast<int32_t>(&value)) return *version;
    return version_;
}

std::string SftpChannel::getCharsetEncoding() const {
    std::scoped_lock lock(charsetMutex_);
    return charset_;
}

void SftpChannel::setCharsetEncoding(const std::string& charset) {
    // -1 stands for a version not yet negotiated. processVersionMessage() therefore sets version_
    // before it chooses a charset.
    if (version_ == -1)
        throw SshException("SFTP Channel must be initialized before setting character set encoding",
                           SshException::BAD_API_USAGE);
    // Tested before the assignment, so a refused name leaves the previous charset in force.
    if (!common::util::CharsetCodec::forName(charset)) throw IOException(charset); // unsupported encoding
    std::scoped_lock lock(charsetMutex_);
    charset_ = charset;
}

// Marks the channel closed and wakes the waiting callers under mutex_, so that they find closed_
// set and fail. The session is closed after the lock is released.
void SftpChannel::close() {
    {
        std::scoped_lock lock(mutex_);
        markClosed();
        // Each waiting caller sleeps on a condition variable of its own, so each has to be
        // notified.
        for (const auto& [id, waiter] : waiting_) waiter->notify_one();
    }
    closeSession();
}

// Needs mutex_ held. Emptying awaited_ also makes a reply that still arrives count as unawaited,
// so it is dropped. Handles need no CLOSE message any more, since the session goes with them.
void SftpChannel::markClosed() {
    closed_ = true;
    replies_.clear();
    awaited_.clear();
    abandonedOpens_.clear();
    lateHandles_.clear();
}

// Called with mutex_ released. A failure to close the input is ignored because closing the session
// must still follow.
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
    // Asked after mutex_ is released, so the session is not called under it. A missing session
    // counts as closed.
    const auto session = getSession();
    return !session || session->getState() == orvanta::ssh::ChannelNG::State::CLOSED;
}

std::size_t SftpChannel::getPendingReplyCount() const {
    std::scoped_lock lock(mutex_);
    // Counts replies that arrived and were not yet collected, not the requests still unanswered.
    return replies_.size();
}

// ---- Sending ------------------------------------------------------------

UnsignedInteger32 SftpChannel::nextRequestId() {
    const auto id = requestIds_.next();
    std::scoped_lock lock(mutex_);
    // Entered before the request is sent: fileReply() drops replies with unknown ids, and another
    // thread may read the answer before the sender returns. The empty value means no later request
    // has been answered first.
    awaited_.emplace(id, std::nullopt);
    return id;
}

void SftpChannel::forgetRequest(const UnsignedInteger32& requestId) {
    std::scoped_lock lock(mutex_);
    awaited_.erase(requestId);
}

std::unique_ptr<common::ssh::Packet> SftpChannel::createPacket() {
    return orvanta::ssh::PacketPool::getInstance().getPacket();
}

// Takes the send gate. The gate is a flag and not a held mutex, so that callers in the queue can
// wake at each poll step and notice a cancellation; the mutex is held just for the change of the
// flag.
SftpChannel::SendHold SftpChannel::lockSend() {
    // Its holder's send is bounded by the window wait of its own; this only
    // has to notice a cancellation meanwhile.
    std::unique_lock lock(sendGateMutex_);
    while (sendHeld_) {
        Cancellation::throwIfCancelled();
        sendGateFree_.wait_for(lock, Cancellation::POLL_STEP);
    }
    sendHeld_ = true;
    return SendHold(*this);
}

// Opens the gate under the mutex and notifies after releasing it, so the woken caller need not
// wait for the lock again. One wake is enough, as one caller can enter.
SftpChannel::SendHold::~SendHold() {
    {
        std::scoped_lock lock(channel_->sendGateMutex_);
        channel_->sendHeld_ = false;
    }
    channel_->sendGateFree_.notify_one();
}

void SftpChannel::sendMessage(std::unique_ptr<common::ssh::Packet> packet) {
    common::util::BlockingWaits::assertMayBlock("SFTP send");
    // The length field, the type, then the id of every request but INIT.
    int32_t type = 0;
    std::optional<UnsignedInteger32> id;
    // Nine bytes are four of length, one of type and four of id. They are read now because the
    // packet is moved away below and the handler still needs them. In an INIT the last four hold
    // the version, so it has no id.
    if (const auto bytes = packet->array(); packet->size() >= 9) {
        type = bytes[4];
        if (type != SSH_FXP_INIT)
            id = UnsignedInteger32(int64_t{bytes[5]} << 24 | int64_t{bytes[6]} << 16 | int64_t{bytes[7]} << 8 |
                                   int64_t{bytes[8]});
    }
    try {
        const auto lock = lockSend();
        AbstractSubsystem::sendMessage(std::move(packet));
    } catch (...) {
        // Its caller never waits for this reply. An open may have gone out,
        // or may still go out as the rest of a frame begun: its handle is closed if it comes.
        if (id) {
            std::scoped_lock lock(mutex_);
            // Must come before the erase: abandonOpen() does nothing for an id that is no longer
            // awaited.
            if (type == SSH_FXP_OPEN || type == SSH_FXP_OPENDIR) abandonOpen(*id);
            awaited_.erase(*id);
        }
        throw;
    }
}

// One caller's place in the queue. It lives on that caller's stack and turns_ holds a bare
// pointer, so the caller may not return while the turn is queued or being sent.
struct SftpChannel::SendTurn {
    std::span<const uint8_t> frames;
    bool taken = false; // under turnsMutex_: the sender has it, so it cannot be withdrawn
    bool done = false;  // under turnsMutex_
    // Written by the sender before it sets done, and read by the owner after it sees done.
    std::exception_ptr failure;
    std::condition_variable sent;
};

// Callers that find another sending hand it their frames and wait until they
// are out: the sender goes on from one caller's frames to the next, where
// each hand-over of the lock would leave the window idle while the next
// caller's thread wakes. The frames stay the caller's, so none is copied, and
// each caller learns its own failure.
//
// A caller still queued leaves on its tool call's cancellation, or when no turn
// went out for a whole ReplyTimeout; one whose frames a sender took waits for
// them, as that send is bounded by its own window wait.
void SftpChannel::sendMessages(std::span<const uint8_t> frames) {
    if (frames.empty()) return;
    try {
        sendFramesInTurn(frames);
    } catch (...) {
        // Nobody waits for these replies: the session went, or the send gave up.
        std::scoped_lock lock(mutex_);
        // Walks the frames to forget their ids. The length field does not count its own four
        // bytes: a frame with length 13 takes 17, so the next one starts 17 further on. The loop
        // condition keeps the type and id inside the span.
        for (std::size_t at = 0; at + 9 <= frames.size();) {
            const auto word = [&](std::size_t i) {
                return int64_t{frames[i]} << 24 | int64_t{frames[i + 1]} << 16 | int64_t{frames[i + 2]} << 8 |
                       int64_t{frames[i + 3]};
            };
            if (frames[at + 4] != SSH_FXP_INIT) awaited_.erase(UnsignedInteger32(word(at + 5)));
            at += 4 + static_cast<std::size_t>(word(at));
        }
        throw;
    }
}

// Queues the caller's frames and stays until they are sent or withdrawn. Whoever finds no sender
// at work becomes the sender, for the others in the queue as well.
void SftpChannel::sendFramesInTurn(std::span<const uint8_t> frames) {
    common::util::BlockingWaits::assertMayBlock("SFTP send");
    SendTurn mine;
    mine.frames = frames;
    const int64_t boundMs = getReplyTimeoutMs();
    std::unique_lock lock(turnsMutex_);
    turns_.push_back(&mine);
    auto progress = Clock::now();
    std::size_t seen = turnsDone_;
    while (!mine.done) {
        if (!mine.taken) {
            // Any finished turn, whoever owned it, restarts the clock: the bound measures a
            // standstill of the queue, not the length of this caller's wait.
            if (turnsDone_ != seen) {
                seen = turnsDone_;
                progress = Clock::now();
            }
            // A bound of 0 or less means no limit, so the turn then leaves the queue early only on
            // a cancellation.
            const bool expired = boundMs > 0 && Clock::now() - progress >= std::chrono::milliseconds(boundMs);
            if (expired || Cancellation::currentIsCancelled()) {
                // The turn is not taken and turnsMutex_ is held, so the pointer is still in the
                // queue. It must be out before the exception destroys mine.
                turns_.erase(std::find(turns_.begin(), turns_.end(), &mine));
                lock.unlock();
                // Throws if the call was cancelled, so a cancellation wins when the bound has run
                // out as well. Otherwise the timeout below is thrown.
                Cancellation::throwIfCancelled();
                const auto session = getSession();
                throw common::util::ReplyTimeoutException(
                    boundMs, "window space on channel " + std::to_string(session ? session->getLocalId() : -1));
            }
        }
        if (!sendingTurns_) {
            // Returns with the lock held. The loop then looks again, since a cancelled sender can
            // come back with its own turn still queued.
            sendTurns(lock, mine);
            continue;
        }
        // The poll step lets a queued caller notice a cancellation or an expired bound without
        // being notified.
        mine.sent.wait_for(lock, Cancellation::POLL_STEP);
    }
    if (mine.failure) std::rethrow_exception(mine.failure);
}

// Sends queued turns from the front, its own among them, until the queue is empty or this call is
// cancelled. turnsMutex_ is held on entry and on return and is released during each send, so
// others can queue meanwhile.
void SftpChannel::sendTurns(std::unique_lock<std::mutex>& lock, SendTurn& mine) {
    sendingTurns_ = true;
    // A cancelled sender stops between turns and leaves the rest to their callers.
    while (!turns_.empty() && !Cancellation::currentIsCancelled()) {
        SendTurn* turn = turns_.front();
        turns_.pop_front();
        // Set before the lock is released: from here the owner may not withdraw, as its frames are
        // in use.
        turn->taken = true;
        lock.unlock();
        try {
            // Another caller's frames are not ended by this call's cancellation.
            std::optional<Cancellation::Scope> unbound;
            // An empty scope hides this thread's cancellation while it sends for someone else. For
            // its own frames the cancellation stays in force.
            if (turn != &mine) unbound.emplace(nullptr);
            const auto send = lockSend();
            sendFrames(turn->frames);
        } catch (...) {
            // Kept for the owner and not thrown here, so one caller's failure does not stop the
            // turns behind it.
            turn->failure = std::current_exception();
        }
        lock.lock();
        turn->done = true;
        ++turnsDone_;
        // Notified while the lock is held. Once it is released the owner can see done, return and
        // destroy the turn together with its condition variable.
        if (turn != &mine) turn->sent.notify_one();
    }
    sendingTurns_ = false;
    // Reached with turns left when this sender was cancelled. The first caller in the queue is
    // woken to take over; otherwise it would find out at its next poll step.
    if (!turns_.empty()) turns_.front()->sent.notify_one();
}

// Sends an extended request and returns its id, which the caller must either wait for or forget.
// requestData goes out as it is, without a length in front.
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
        // sendMessage() forgets the id when the send itself fails, but building the packet can
        // fail before that. Erasing an id twice does no harm.
        forgetRequest(requestId);
        throw SshException(std::nullopt, SshException::INTERNAL_ERROR, std::current_exception());
    } catch (...) {
        forgetRequest(requestId); // the caller never learns the id
        throw;
    }
    return requestId;
}

// ---- Replies ------------------------------------------------------------

std::string SftpChannel::describe(std::string_view request, std::string_view subject) {
    std::string text = "SFTP ";
    text += request;
    if (!subject.empty()) {
        text += ' ';
        if (subject.size() <= MAX_SUBJECT) {
            text += subject;
        } else {
            // Cut on a character boundary, so the text stays UTF-8.
            std::size_t cut = MAX_SUBJECT;
            while (cut > 0 && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80) --cut;
            // If a two-byte character sits at bytes 199 and 200, byte 200 is a continuation byte.
            // The cut moves back to 199 and the character is left out whole.
            text += subject.substr(0, cut);
            text += "...";
        }
    }
    return text;
}

int64_t SftpChannel::getReplyTimeoutMs() const { return getConnection()->getContext()->getReplyTimeoutMs(); }

// Called for each piece of a frame that arrives, whoever it is for, so a server busy with another
// caller's reply does not count as silent.
void SftpChannel::heard() noexcept { lastHeard_.store(Clock::now().time_since_epoch().count()); }

// Silence is counted from the later of the wait's start and the last bytes heard. With a bound of
// 30000 ms, a wait begun at second 10, bytes at second 12 and now second 15, 27000 ms are left.
// Zero or less means the bound has passed.
std::chrono::milliseconds SftpChannel::silenceLeft(Clock::time_point since, int64_t boundMs) const {
    if (boundMs <= 0) return std::chrono::milliseconds::max();
    const Clock::time_point last{Clock::duration(lastHeard_.load())};
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - std::max(since, last));
    return std::chrono::milliseconds(boundMs) - quiet;
}

SftpMessage SftpChannel::getResponse(const UnsignedInteger32& requestId, const std::string& awaited) {
    // The request is taken to open no handle, so giving up on it leaves nothing to close.
    return awaitReply(requestId, awaited, false);
}

// Returns the reply to one request, reading for the others when nobody else does. Each round looks
// in order for the filed reply, a close, a cancellation and an expired bound; then it reads one
// frame or sleeps. Set opensHandle for a request whose reply may grant a handle, so that one
// coming too late is closed.
SftpMessage SftpChannel::awaitReply(const UnsignedInteger32& requestId, const std::string& awaited,
                                    bool opensHandle) {
    common::util::BlockingWaits::assertMayBlock("SFTP reply");
    const int64_t boundMs = getReplyTimeoutMs();
    const auto started = Clock::now();
    std::unique_lock lock(mutex_);
    // A closed channel is let through: markClosed() has emptied awaited_, and the loop then
    // reports the ended channel instead of a wrong id.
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
                // This caller may have been woken to read but leaves with its reply, so another
                // waiting caller has to take over.
                handOnReading();
                return std::move(entry.mapped());
            }
            if (closed_) throw channelEnded();
            Cancellation::throwIfCancelled();
            auto left = silenceLeft(started, boundMs);
            // A later request was answered first: from then on this one has one bound in all.
            if (const auto entry = awaited_.find(requestId); boundMs > 0 && entry != awaited_.end() && entry->second) {
                // The silence bound restarts with all traffic, so a lost reply on a busy channel
                // would never expire by it. With a bound of 30000 ms, a request overtaken 10
                // seconds into its wait fails at second 40, however much else arrives.
                const auto since = std::max(*entry->second, started);
                left = std::min(left, std::chrono::milliseconds(boundMs) -
                                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since));
            }
            if (left <= std::chrono::milliseconds::zero())
                throw common::util::ReplyTimeoutException(
                    boundMs, awaited.empty() ? "SFTP reply " + requestId.toString() : awaited);
            if (!reading_) {
                // Releases mutex_ while reading. A normal return holds it again but a throw does
                // not, hence the ownership check in the handler. Zero stands for no bound.
                readOneReply(lock, boundMs > 0 ? left : std::chrono::milliseconds::zero());
                continue;
            }
            waiting_.emplace(requestId, &wake);
            {
                common::util::SpinWait::Scope wait;
                // Spins first for a reply that is almost there, then sleeps for at most one poll
                // step so that a cancellation is noticed.
                if (!wait.spin(lock, [&] { return replies_.contains(requestId) || closed_ || !reading_; }))
                    wake.wait_for(lock, std::min<std::chrono::milliseconds>(left, Cancellation::POLL_STEP));
            }
            // waiting_ points at the local condition variable, so the entry has to go before this
            // function ends. The handler below does the same for a throw.
            waiting_.erase(requestId);
        }
    } catch (...) {
        // A caller that gives up awaits nothing more: a late reply is dropped,
        // and a handle the server grants after all is closed.
        if (!lock.owns_lock()) lock.lock();
        waiting_.erase(requestId);
        // Before the erase, because abandonOpen() needs to find the id among the awaited ones.
        if (opensHandle) abandonOpen(requestId);
        awaited_.erase(requestId);
        handOnReading();
        // Taken out under the lock but closed after it is released: closeLateHandles() asks for
        // new request ids, which locks mutex_ itself.
        auto late = std::exchange(lateHandles_, {});
        lock.unlock();
        closeLateHandles(std::move(late));
        throw;
    }
}

// Arranges for the handle of an open nobody waits for to be closed. Needs mutex_ held and the id
// still in awaited_. If the reply is already filed, its handle moves to lateHandles_ now; if not,
// the id is remembered for fileReply().
void SftpChannel::abandonOpen(const UnsignedInteger32& requestId) {
    if (closed_ || !awaited_.contains(requestId)) return;
    if (auto entry = replies_.extract(requestId)) {
        // Filed after this caller last looked.
        auto& reply = entry.mapped();
        // Another type of reply granted no handle, so there is nothing to close.
        if (reply.getType() != SSH_FXP_HANDLE) return;
        try {
            lateHandles_.push_back(reply.readBinaryString());
        } catch (const IOException&) {
        }
        return;
    }
    abandonedOpens_.insert(requestId);
}

// Must be called without mutex_, which nextRequestId() and forgetRequest() lock.
void SftpChannel::closeLateHandles(std::vector<std::vector<uint8_t>> handles) {
    if (handles.empty()) return;
    // Whoever gave up, the server's handle is still ours to close. The CLOSE
    // is queued, not sent: a reader, or a caller that gave up, must not wait
    // behind another caller's wait for window.
    std::vector<uint8_t> frames;
    for (const auto& handle : handles) {
        try {
            const auto id = nextRequestId();
            forgetRequest(id); // its STATUS is dropped when it comes
            // Built apart from frames, so a failure halfway through one handle leaves only whole
            // frames to queue.
            std::vector<uint8_t> frame;
            const auto put32 = [&frame](uint64_t v) {
                for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(v >> shift));
            };
            // Nine covers the type, the id and the handle's own length field. A four-byte handle
            // gives length 13 and a frame of 17 bytes.
            put32(9 + handle.size());
            frame.push_back(static_cast<uint8_t>(SSH_FXP_CLOSE));
            put32(static_cast<uint64_t>(id.longValue()));
            put32(handle.size());
            frame.insert(frame.end(), handle.begin(), handle.end());
            frames.insert(frames.end(), frame.begin(), frame.end());
            Log::debug("Sending SSH_FXP_CLOSE for a handle granted after its open was given up requestId={}",
                       id.longValue());
        } catch (const std::exception& e) {
            Log::debug("Could not close a handle granted after its open was given up: {}", e.what());
        }
    }
    queueFrames(frames);
}

// Notes the time at which a later request was answered before earlier ones; awaitReply() bounds
// those from then on. Needs mutex_ held. With 3, 4, 5 and 6 awaited and 3 marked before, a reply
// to 6 marks 5 and 4 and stops at 3. An existing mark keeps its older time.
void SftpChannel::overtake(const UnsignedInteger32& requestId) {
    const auto now = Clock::now();
    for (auto entry = awaited_.lower_bound(requestId); entry != awaited_.begin();) {
        --entry;
        if (entry->second) break; // and every one before it
        entry->second = now;
    }
}

// Needs mutex_ held. The waiting caller with the lowest id is woken; without this the callers left
// would sleep until their next poll step with nobody reading.
void SftpChannel::handOnReading() {
    // Leaving with nobody reading: one of the callers still waiting takes it on.
    if (!reading_ && !waiting_.empty()) waiting_.begin()->second->notify_one();
}

// Reads at most one frame as the single reader. Expects mutex_ held and releases it for the read;
// on a throw it stays released. A silence that runs out returns normally without a reply, and the
// caller's own checks decide what follows.
void SftpChannel::readOneReply(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds silence) {
    // Set under mutex_, so one caller at a time touches the half-read frame, which has no lock of
    // its own.
    reading_ = true;
    lock.unlock();
    std::optional<SftpMessage> reply;
    std::exception_ptr failure;
    bool unframed = false;
    try {
        if (auto frame = readFrameWithin(silence)) reply.emplace(std::move(*frame));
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
    // Collected under the lock and closed outside it, since closing takes new ids under mutex_. It
    // comes before the rethrow, so a failed read still closes what was collected.
    auto late = std::exchange(lateHandles_, {});
    lock.unlock();
    closeLateHandles(std::move(late));
    if (unframed) closeSession();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const SshIOException& e) {
            // Hands on the exception carried inside. Cancellations pass unchanged, and other
            // stream failures become the cause of an SshException.
            throw e.getRealException();
        } catch (const common::util::CancelledException&) {
            throw;
        } catch (const IOException&) {
            throw SshException(std::nullopt, SshException::INTERNAL_ERROR, failure);
        }
    }
    lock.lock();
}

// Returns one frame without its length field, or nothing once the silence has run out. How far the
// header and body have come is kept in members, so a call that ends halfway leaves the next reader
// to go on at the right byte.
std::optional<std::vector<uint8_t>> SftpChannel::readFrameWithin(std::chrono::milliseconds silence) {
    if (!input_) throw channelEnded();
    for (;;) {
        const bool inBody = frameHeaderFilled_ == sizeof frameHeader_;
        // Tested before reading, so a frame of length 0 is returned empty at once and no read with
        // an empty target is made, whose 0 would look like silence.
        if (inBody && frameBodyFilled_ == frameBody_.size()) {
            frameHeaderFilled_ = frameBodyFilled_ = 0;
            return std::exchange(frameBody_, {});
        }
        const std::span<uint8_t> target =
            inBody ? std::span<uint8_t>(frameBody_).subspan(frameBodyFilled_)
                   : std::span<uint8_t>(frameHeader_).subspan(frameHeaderFilled_);
        int64_t n = 0;
        try {
            // May bring less than asked for, down to one byte; each piece starts a fresh silence
            // bound. A bound of zero waits without limit.
            n = input_->readWithin(target, silence);
        } catch (const SshIOException& e) {
            throw e.getRealException();
        } catch (const common::util::CancelledException&) {
            throw; // the frame stays as far as it came, for the next reader
        } catch (const IOException&) {
            if (const auto session = getSession()) session->close(false);
            throw SshException(std::nullopt, SshException::CHANNEL_FAILURE, std::current_exception());
        }
        if (n == 0) return std::nullopt; // the silence passed
        if (n < 0) {
            if (const auto session = getSession()) session->close(false);
            throw channelEnded();
        }
        heard();
        if (inBody) {
            frameBodyFilled_ += static_cast<std::size_t>(n);
            continue;
        }
        frameHeaderFilled_ += static_cast<std::size_t>(n);
        if (frameHeaderFilled_ < sizeof frameHeader_) continue;
        // Big-endian: the bytes 00 00 01 2C give 300. A first byte of 80 or above makes the signed
        // value negative, which is refused next.
        const auto length =
            static_cast<int32_t>(uint32_t{frameHeader_[0]} << 24 | uint32_t{frameHeader_[1]} << 16 |
                                 uint32_t{frameHeader_[2]} << 8 | uint32_t{frameHeader_[3]});
        if (length < 0) throw SshException("Negative message length in SFTP protocol.", SshException::PROTOCOL_VIOLATION);
        // Checked before the body is allocated, so an oversized announcement costs no memory.
        if (length > getConnection()->getContext()->getMaximumPacketLength())
            throw SshException("Invalid message length in SFTP protocol [" + std::to_string(length) + "]",
                               SshException::PROTOCOL_VIOLATION);
        frameBody_.assign(static_cast<std::size_t>(length), 0);
        frameBodyFilled_ = 0;
    }
}

// Files a reply for its request and wakes that caller alone. Needs mutex_ held. Handles put in
// lateHandles_ here are closed by readOneReply() after it has released the lock.
void SftpChannel::fileReply(SftpMessage&& reply) {
    const auto requestId = reply.getRequestId();
    // Done before the reply may be dropped: an answer nobody wants still shows that the server has
    // passed the earlier requests by.
    overtake(requestId);
    if (!awaited_.contains(requestId)) {
        Log::debug("Dropping an SFTP reply of type {} for request id {} that no request waits for",
                   reply.getType(), requestId.longValue());
        // erase() gives 1 when the id belonged to an abandoned open. It is forgotten whatever the
        // reply's type, but a handle is the only thing that must be closed.
        if (abandonedOpens_.erase(requestId) && reply.getType() == SSH_FXP_HANDLE) {
            try {
                lateHandles_.push_back(reply.readBinaryString());
            } catch (const IOException&) {
            }
        }
        return;
    }
    replies_.insert_or_assign(requestId, std::move(reply));
    // Nobody is found when the owner has not begun to wait or is the one reading; it then picks
    // the reply up on its next look at replies_.
    if (const auto waiter = waiting_.find(requestId); waiter != waiting_.end()) waiter->second->notify_one();
    if (Log::isTraceEnabled())
        Log::trace("There are {} SFTP responses waiting to be processed", replies_.size());
}

void SftpChannel::getOKRequestStatus(const UnsignedInteger32& requestId, const std::string& path,
                                     const std::string& awaited) {
    auto reply = getResponse(requestId, awaited);
    if (reply.getType() == SSH_FXP_STATUS) {
        processStatusResponse(reply, path, requestId);
        return;
    }
    // Ends the channel for the other callers as well, whose waits then fail with the channel's
    // end.
    close();
    throw SshException("The server responded with an unexpected message!", SshException::CHANNEL_FAILURE);
}

// Returns for SSH_FX_OK and throws SftpStatusException for other codes. The path is used in the
// log only.
void SftpChannel::processStatusResponse(SftpMessage& reply, const std::string& path,
                                        const UnsignedInteger32& requestId) {
    int32_t status = 0;
    std::optional<std::string> message;
    try {
        status = static_cast<int32_t>(reply.readInt());
        // The text is read from version 3 on and only for a failure, so a short OK reply is not
        // read past its code.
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
        // Can return with nothing settled, so the check below treats a start still pending after
        // OPEN_TIMEOUT as a failure.
        started->waitFor(OPEN_TIMEOUT);
        if (!started->isDone() || !started->isSuccess())
            throw SshException("Could not start sftp subsystem", SshException::SUBSYSTEM_FAILED);
        auto packet = createPacket();
        packet->write(SSH_FXP_INIT);
        packet->writeInt(MAX_VERSION);
        Log::debug("Sending SSH_FXP_INIT version={}", MAX_VERSION);
        // An INIT carries no request id, so nothing is entered in awaited_ and the answer is read
        // directly by awaitVersion().
        sendMessage(std::move(packet));
        auto message = awaitVersion();
        if (message.empty()) throw common::util::EOFException("The SFTP subsystem sent an empty message");
        if (message[0] != SSH_FXP_VERSION) {
            session->close(false);
            throw SshException("Unexpected response from SFTP subsystem.", SshException::CHANNEL_FAILURE);
        }
        ByteArrayReader reader(std::move(message));
        return processVersionMessage(reader);
    } catch (const SshIOException& e) {
        throw e.getRealException();
    } catch (const common::util::CancelledException&) {
        throw;
    } catch (const common::util::ReplyTimeoutException&) {
        throw;
    } catch (...) {
        // Cancellations and timeouts keep their type above, so callers can tell them apart. What
        // is left, the SshExceptions thrown in this method included, becomes the cause of a
        // CHANNEL_FAILURE.
        throw SshException(std::nullopt, SshException::CHANNEL_FAILURE, std::current_exception());
    }
}

// VERSION has no request id, so awaitReply() cannot match it. Frames are read here without
// claiming reading_, which works because the constructor has not finished and no other caller
// exists yet.
std::vector<uint8_t> SftpChannel::awaitVersion() {
    common::util::BlockingWaits::assertMayBlock("SFTP VERSION");
    const int64_t boundMs = getReplyTimeoutMs();
    const auto started = Clock::now();
    for (;;) {
        const auto left = silenceLeft(started, boundMs);
        if (left <= std::chrono::milliseconds::zero())
            throw common::util::ReplyTimeoutException(boundMs, describe("VERSION"));
        // An empty result means the silence ran out; the next round finds no time left and throws.
        // Without a bound the read gets zero, its sign for waiting on.
        if (auto frame = readFrameWithin(boundMs > 0 ? left : std::chrono::milliseconds::zero()))
            return std::move(*frame);
    }
}

int32_t SftpChannel::processVersionMessage(ByteArrayReader& reader) {
    reader.skip(1);
    const auto server = static_cast<int32_t>(reader.readInt());
    // A server at 3 gives 3; one at 7 or above gives MAX_VERSION. It must be set before the
    // charset calls below, which refuse to work while the version is -1.
    version_ = server < 7 ? server : MAX_VERSION;
    Log::trace("Version is {} [Server={} Client={}]", version_, server, MAX_VERSION);

    Extensions extensions;
    try {
        // Name and value pairs run to the end of the message. If one is cut short, the pairs
        // before it are kept; a repeated name keeps its last value.
        while (reader.available() > 0) {
            auto name = reader.readString(UTF_8);
            auto data = reader.readBinaryString();
            Log::trace("Processed extension '{}'", name);
            extensions.insert_or_assign(std::move(name), std::move(data));
        }
    } catch (const IOException& e) {
        Log::debug("The SFTP server's extension data ends inside a pair: {}", e.what());
    }

    // Version 5 looks for "supported" and later versions for "supported2". The two are laid out
    // differently, hence the two parsers.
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
            // An unknown charset throws before anything is sent. If the message fails after the
            // charset was set, announced stays false and the fallback below sets UTF-8 again, so
            // both steps count together.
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

    // Copied to the field first, because the next line moves the map into the connection's
    // property.
    extensions_ = extensions;
    getConnection()->setProperty(EXTENSIONS_PROPERTY, std::move(extensions));
    return version_;
}

// 0 goes with using the server's own charset, 1 with the fall back to UTF-8.
void SftpChannel::sendTranslationControl(bool translate) {
    const uint8_t data[] = {static_cast<uint8_t>(translate ? 1 : 0)};
    // Nobody waits for its reply, which is dropped when it comes.
    forgetRequest(sendExtensionMessage("filename-translation-control", data));
}

// The order of the reads is the layout of the data. Data that ends early throws partway: the
// values read so far stay set and the later ones keep what they had.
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
        // A value that was not read is empty and is left out of the log.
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
        // A name starts with a four-byte length, so one to three bytes left over end the list
        // quietly. The names carry no count here and run to the end of the data.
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
        // Too little left for a count means the list was left out, which is accepted as no names.
        if (reader.available() < 4) return;
        const auto count = static_cast<int32_t>(reader.readInt()); // 2^31 and above: no names
        // A count larger than the data makes readString() throw, which ends the parsing; the names
        // inserted before that remain.
        for (int32_t i = 0; i < count; ++i) {
            auto name = reader.readString(UTF_8);
            Log::trace("Server supports '{}' {}", name, kind);
            into.insert(std::move(name));
        }
    };
    try {
        readSupportedValues(reader);
        // The two block vectors are not kept, but they must be read to reach the name lists behind
        // them.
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
