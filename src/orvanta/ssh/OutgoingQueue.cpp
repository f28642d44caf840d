/*
 * Keeps posted messages in two lanes and charges their cost to one shared byte count, which
 * decides when reading from the peer pauses and resumes. Posting adds through joined; taking and
 * clearing subtract through left, and a resume seen there stays in resumed_ until takeResumed
 * collects it. dropAll bypasses left: it hands both lanes to the caller and zeroes the counts
 * itself.
 */
#include "orvanta/ssh/OutgoingQueue.hpp"

#include "common/logger/Log.hpp"
#include "common/sshd/SshMessage.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orvanta::ssh {

using common::logger::Log;

void leaveCount(std::size_t& count, std::size_t cost, [[maybe_unused]] const char* what) noexcept {
    if (cost > count) {
#ifndef NDEBUG
        std::fprintf(stderr, "Unbalanced %s count: %zu bytes leave, %zu counted\n", what, cost, count);
        std::fflush(stderr);
        std::abort();
#endif
        // Keeps the unsigned subtraction from wrapping: with 100 counted and 128 leaving, the
        // count ends at 0, not at a huge value that would hold reading paused.
        cost = count;
    }
    count -= cost;
}

bool OutgoingQueue::post(std::shared_ptr<common::sshd::SshMessage> message, Lane lane, bool disconnect) {
    // Both questions are asked before the message is moved into its queue entry, which leaves this
    // pointer null.
    const std::size_t held = message->heldBytes();
    const bool answer = message->answersPeer();
    auto& queue = lane == Lane::KEY_EXCHANGE ? keyExchange_ : general_;
    // The size was asked once: what joins the count now is what leaves it.
    queue.push_back(Queued{std::move(message), MESSAGE_COST + held, answer, disconnect});
    if (lane == Lane::GENERAL && disconnect) ++disconnects_;
    return joined(queue.back());
}

std::shared_ptr<common::sshd::SshMessage> OutgoingQueue::take(common::util::ByteBuffer& buffer, bool rekeying,
                                                              bool& held) {
    held = false;
    if (general_.empty() && keyExchange_.empty()) return nullptr;
    auto* queue = &general_;
    auto at = general_.begin();
    if (rekeying) {
        // A re-key holds the general lane back, but never a DISCONNECT: it goes
        // next, so the connection ends whatever state the exchange is in.
        const auto disconnect =
            disconnects_ == 0 ? general_.end()
                              : std::find_if(general_.begin(), general_.end(),
                                             [](const Queued& queued) { return queued.disconnect; });
        if (disconnect == general_.end()) disconnects_ = 0;
        if (disconnect != general_.end()) {
            at = disconnect;
        } else if (keyExchange_.empty()) {
            held = true;
            return nullptr;
        } else {
            queue = &keyExchange_;
            at = keyExchange_.begin();
        }
    } else if (general_.empty()) {
        queue = &keyExchange_; // nothing holds key-exchange messages back
        at = keyExchange_.begin();
    }
    // Copied, not moved: if the write below throws, the entry must still hold its message. The
    // count and the queue change only after the write has succeeded.
    auto message = at->message;
    message->writeMessageIntoBuffer(buffer);
    if (left(*at)) resumed_ = true;
    // Read before the erase, which invalidates the iterator.
    const bool disconnect = at->disconnect;
    queue->erase(at);
    if (queue == &general_ && disconnect) --disconnects_;
    return message;
}

void OutgoingQueue::clearKeyExchange() {
    // Dropped messages leave the count too, so a clear alone can bring it below the resume bound.
    for (const auto& queued : keyExchange_)
        if (left(queued)) resumed_ = true;
    keyExchange_.clear();
}

OutgoingQueue::Dropped OutgoingQueue::dropAll() {
    Dropped dropped;
    dropped.general.swap(general_);
    dropped.keyExchange.swap(keyExchange_);
    disconnects_ = 0;
    bytes_ = answers_ = 0; // what they counted leaves with them
    return dropped;
}

bool OutgoingQueue::frontIsPlain() const {
    // Only the general front is asked, as that is what take picks outside a re-key.
    return disconnects_ == 0 && keyExchange_.empty() && !general_.empty() &&
           general_.front().message->hasLocalSentNotice();
}

bool OutgoingQueue::joined(const Queued& queued) {
    bytes_ += queued.cost;
    if (queued.answer) answers_ += queued.cost;
    if (bytes_ > highWater_.load()) highWater_.store(bytes_);
    // A message without held bytes costs 128, so 65536 of them make exactly 8 MiB and do not
    // pause; the next one does. While paused, further posts return false, so each pause is
    // reported and counted once.
    if (readPaused_.load() || bytes_ <= PAUSE_BYTES) return false;
    readPaused_.store(true);
    pauses_.fetch_add(1);
    Log::debug("Outgoing queues hold {} bytes: no more input is read until they drain", bytes_);
    return true;
}

bool OutgoingQueue::left(const Queued& queued) {
    leaveCount(bytes_, queued.cost, "outgoing queue");
    if (queued.answer) leaveCount(answers_, queued.cost, "queued answer");
    // The gap between the two bounds stops single messages from toggling reading: at 128 bytes
    // each, 32768 left are exactly 4 MiB and stay paused, 32767 resume.
    if (!readPaused_.load() || bytes_ >= RESUME_BYTES) return false;
    readPaused_.store(false);
    Log::debug("Outgoing queues hold {} bytes: input is read again", bytes_);
    return true;
}

} // namespace orvanta::ssh
