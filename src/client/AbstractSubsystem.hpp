#pragma once
// The base of a protocol that runs as an SSH subsystem on a session channel of
// its own, with messages framed by a four-byte big-endian length. It opens the
// session and keeps it findable through the connection's property map; the
// subclass asks for its subsystem by name once the session is open.
//
// Frames are read whole under the subsystem's lock; sends build the frame in a
// pooled packet that goes back to the pool once its bytes have gone out.
//
// Bytes the session owes go out before any other: the rest of a frame whose
// send a cancellation or the reply bound ended part-way, and whole frames
// queued by callers that must not wait for window. The next send posts them
// first; with none coming, the end of the send under way or a WINDOW_ADJUST
// posts what the window takes, without waiting. A frame begun and not
// finished within ReplyTimeout of silence on the window (the idle time-out
// without one) closes the session: the stream could not be framed again.
#include "client/SessionChannelNG.hpp"
#include "common/ssh/Packet.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace orvanta::ssh { class Connection; }

namespace client::tasks {

class AbstractSubsystem {
public:
    static constexpr std::chrono::milliseconds OPEN_TIMEOUT{60000};

    // The session channel's sizes, which the subclass supplies.
    struct Sizes {
        int32_t maximumPacketSize;
        common::util::UnsignedInteger32 maximumWindowSize; // the initial window too
        common::util::UnsignedInteger32 minimumWindowSize;
    };

    // Gives one packet back to the process-wide pool when run, once.
    class PacketReturner {
    public:
        explicit PacketReturner(std::unique_ptr<common::ssh::Packet> packet) : packet_(std::move(packet)) {}
        void operator()();
        const common::ssh::Packet* packet() const noexcept { return packet_.get(); }

    private:
        std::unique_ptr<common::ssh::Packet> packet_;
    };

    virtual ~AbstractSubsystem();
    AbstractSubsystem(const AbstractSubsystem&) = delete;
    AbstractSubsystem& operator=(const AbstractSubsystem&) = delete;

    // The session kept in the connection's property map; null without an entry.
    // The map holds it weakly: the session refers to its connection.
    std::shared_ptr<SessionChannelNG> getSession() const;
    const std::string& getIdentifier() const noexcept { return identifier_; }

    // One frame's body; blocks until the whole frame has arrived. SshException
    // PROTOCOL_VIOLATION for a negative length or one above the connection's
    // maximum packet length (the session stays open); CHANNEL_FAILURE "The
    // channel unexpectedly terminated" when the stream ends inside a frame,
    // the session then closed.
    std::vector<uint8_t> nextMessage();
    // Sends the packet as one frame. A failed send closes the session and
    // raises SshException CHANNEL_FAILURE with the I/O error as cause: the
    // caller would otherwise wait for an answer to a request that never left.
    // A cancellation or reply bound that ends the send passes unchanged and
    // the session stays: ended part-way through a frame, the rest of that
    // frame is owed and goes out later (see above), so the framing holds.
    void sendMessage(std::unique_ptr<common::ssh::Packet> packet);

protected:
    // Opens the session and waits up to OPEN_TIMEOUT: IllegalStateException
    // "Could not open session channel" at once on a refusal; a session that
    // timed out is closed, so a late confirmation is answered with CLOSE.
    // Whatever ends the wait (a cancelled call too), the listener it attached
    // is detached and the session closed before the constructor fails.
    AbstractSubsystem(std::shared_ptr<orvanta::ssh::Connection> connection, const Sizes& sizes,
                      std::chrono::milliseconds openTimeout = OPEN_TIMEOUT);

    // When the session closes: closes its input stream.
    virtual void onCloseSession(SessionChannelNG& session);
    // Bytes that are whole frames, sent as one blocking send after what the
    // session owes; fails as sendMessage. Ended between two frames, the rest
    // is not sent. One call at a time: the subclass keeps its sends apart.
    void sendFrames(std::span<const uint8_t> frames, std::function<void()> sent = {});
    // Whole frames that go out after what is being sent, posted here only as
    // far as the window takes them now: never waits, so a reader or a caller
    // that gave up may call it. Dropped when the session has ended.
    void queueFrames(std::span<const uint8_t> frames);

    const std::shared_ptr<orvanta::ssh::Connection>& getConnection() const noexcept { return connection_; }

private:
    class CloseListener;
    class Session;
    void readFully(std::span<uint8_t> target);
    // Waits until the peer's window takes at least one byte; how many it
    // takes. Fails before anything of the send was posted: CancelledException,
    // WindowSpaceTimeoutException after ReplyTimeout without an adjustment.
    std::size_t awaitWindow(Session& session, std::size_t posted, std::size_t total);
    // Posts what the session owes, waiting for window as a send does.
    void sendOwed(Session& session);
    // How long a frame begun may wait for window to finish: ReplyTimeout, else the idle time-out.
    std::chrono::milliseconds owedBound() const;
    [[noreturn]] void terminated();

    const std::string identifier_;
    const std::shared_ptr<orvanta::ssh::Connection> connection_;
    std::shared_ptr<CloseListener> listener_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<orvanta::ssh::ChannelNG::ChannelInputStream> input_;
    std::mutex readMutex_;
};

} // namespace client::tasks
