#pragma once
// The messages a transport has posted and not yet written: the general lane,
// the key-exchange lane, what they count against the read bound, and the
// order in which the writer takes them. No socket and no codec: the writer
// asks for the next message, which writes its payload into the buffer it is
// given; framing and encryption stay with the transport.
//
// Rules, each a test of OutgoingQueueTest:
//   - a message counts MESSAGE_COST and its heldBytes (asked once, as
//     it joins), and exactly that leaves with it, written or dropped;
//   - above PAUSE_BYTES reading stops, below RESUME_BYTES it resumes; nothing
//     queued is dropped by the bound;
//   - during a re-key only the key-exchange lane goes out, except a
//     DISCONNECT, which goes first whatever the lane;
//   - outside a re-key the general lane goes first, then the key-exchange lane.
//
// Not thread-safe: the transport calls every member under its outgoing lock,
// which also covers the encoding of what was taken. The pause flag, its count
// and the high-water mark are atomics, read without the lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace common::sshd { class SshMessage; }
namespace common::util { class ByteBuffer; }

namespace orvanta::ssh {

// What leaves a count was counted as it joined, so it can never be more than
// the count holds; a debug build ends the process should it be.
void leaveCount(std::size_t& count, std::size_t cost, const char* what) noexcept;

class OutgoingQueue {
public:
    // The bound on what waits: above the first count the socket is not read (a
    // peer that sends requests and never reads our replies makes them pile
    // up), below the second reading resumes.
    static constexpr std::size_t PAUSE_BYTES = std::size_t{8} << 20;
    static constexpr std::size_t RESUME_BYTES = std::size_t{4} << 20;
    // What a queued message counts besides its held bytes: the object and its
    // queue slot, so that a flood of one-byte replies is bounded by what it costs.
    static constexpr std::size_t MESSAGE_COST = 128;

    enum class Lane { GENERAL, KEY_EXCHANGE };

    // A queued message and what it counted as it joined; exactly that leaves with it.
    struct Queued {
        std::shared_ptr<common::sshd::SshMessage> message;
        std::size_t cost;
        bool answer;
        bool disconnect;
    };
    // What a close drops, to be freed outside the lock.
    struct Dropped {
        std::deque<Queued> general;
        std::deque<Queued> keyExchange;
    };

    // Queues the message at the end of its lane; a disconnect counts for the
    // re-key hold only in the general lane. True when reading stops by it.
    bool post(std::shared_ptr<common::sshd::SshMessage> message, Lane lane, bool disconnect);
    // The next message to write, its payload written into the buffer, or null:
    // nothing queued, or (held set) a re-key holds back all there is. A message
    // whose write throws stays queued and counted.
    std::shared_ptr<common::sshd::SshMessage> take(common::util::ByteBuffer& buffer, bool rekeying, bool& held);
    // Drops the key-exchange lane: a new exchange posts its own KEXINIT.
    void clearKeyExchange();
    // Empties both lanes and zeroes the counts, for the close.
    Dropped dropAll();

    // Whether take would give a message now.
    bool wantsToWrite(bool rekeying) const noexcept {
        if (rekeying) return !keyExchange_.empty() || disconnects_ > 0;
        return !general_.empty() || !keyExchange_.empty();
    }
    // The next message may be written on any thread: plain general traffic
    // whose sent notice is local, with no DISCONNECT or exchange message waiting.
    bool frontIsPlain() const;
    // Reading resumed since the last call, by a take or a clear: the writer
    // then turns read interest back on.
    bool takeResumed() noexcept {
        const bool resumed = resumed_;
        resumed_ = false;
        return resumed;
    }

    std::size_t messages() const noexcept { return general_.size() + keyExchange_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }
    // Of bytes(), the answers to the peer.
    std::size_t answerBytes() const noexcept { return answers_; }
    bool isReadPaused() const noexcept { return readPaused_.load(); }
    uint64_t pauses() const noexcept { return pauses_.load(); }
    std::size_t highWater() const noexcept { return highWater_.load(); }

private:
    bool joined(const Queued& queued);
    bool left(const Queued& queued);

    std::deque<Queued> general_;
    std::deque<Queued> keyExchange_;
    std::size_t disconnects_ = 0; // in general_
    std::size_t bytes_ = 0;       // both lanes
    std::size_t answers_ = 0;     // of them, answers to the peer
    bool resumed_ = false;
    std::atomic<bool> readPaused_{false};
    std::atomic<uint64_t> pauses_{0};
    std::atomic<std::size_t> highWater_{0};
};

} // namespace orvanta::ssh
