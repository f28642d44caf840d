#pragma once
// The SSH connection protocol (RFC 4254) as the transport's active service
// once the user is authenticated: it routes the connection-layer messages
// (80 to 100) to their handlers and channels, owns the table of channel ids,
// sends and answers global requests, and pings an idle peer when asked to.
// The side of the connection (start-up, the channels a peer may open, the
// context) is the subclass's.
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/ThreadChecks.hpp"
#include "orvanta/ssh/ConnectionService.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/SshContext.hpp" // getContext answers it: a complete type

#include <atomic>
#include <deque>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace common::ssh { class GlobalRequest; }
namespace common::util { class ByteArrayReader; }

namespace orvanta::ssh {

class ChannelNG;
class Connection;
class GlobalRequestHandler;
class SshTransport;

// Threads: processMessage and everything it handles at once run on the
// transport's active-service queue; channel DATA, EXTENDED_DATA, EOF and CLOSE
// on this object's channelDataIn queue; the ping on its callbacks queue; the
// rest from any thread.
// Locks: a channel's own lock before channelsMutex_; globalRequestMutex_
// (held only to queue and post a request) before pendingMutex_ and the
// transport's queue; pendingMutex_ and channelsMutex_ are leaves.
class ConnectionProtocol : public common::ssh::ExecutorOperationSupport,
                           public Service,
                           public ConnectionService,
                           public std::enable_shared_from_this<ConnectionProtocol> {
public:
    // The keep-alive request, sent on idle ticks and recognised from the peer.
    static constexpr const char* PING_REQUEST = "ping@zentrope.dev";

    // The id of "ConnectionProtocol.channelDataIn", made once for the process.
    static int32_t channelDataIn();

    class GlobalRequestMessage final : public common::sshd::SshMessage {
    public:
        GlobalRequestMessage(std::shared_ptr<common::ssh::GlobalRequest> request, bool wantReply);
        bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
        void messageSent(uint64_t sequenceNumber) override;
        bool hasLocalSentNotice() const override { return true; } // only logs
        std::size_t heldBytes() const override { return name_.size(); } // our own request's data is the request's

    private:
        const std::shared_ptr<common::ssh::GlobalRequest> request_;
        const std::vector<uint8_t> name_; // encoded when made
        const bool wantReply_;
    };

    class GlobalRequestSuccess final : public common::sshd::SshMessage {
    public:
        GlobalRequestSuccess(std::string name, std::vector<uint8_t> data);
        bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
        void messageSent(uint64_t sequenceNumber) override;
        bool hasLocalSentNotice() const override { return true; } // only logs
        std::size_t heldBytes() const override { return name_.size() + data_.size(); }
        bool answersPeer() const override { return true; }

    private:
        const std::string name_;
        const std::vector<uint8_t> data_;
    };

    class GlobalRequestFailure final : public common::sshd::SshMessage {
    public:
        explicit GlobalRequestFailure(std::string name);
        bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
        void messageSent(uint64_t sequenceNumber) override;
        bool hasLocalSentNotice() const override { return true; } // only logs
        std::size_t heldBytes() const override { return name_.size(); } // the peer's name
        bool answersPeer() const override { return true; }

    private:
        const std::string name_;
    };

    // ---- Channel open messages (defined with the open handlers) -------------
    class ChannelOpenMessage;
    class ChannelOpenConfirmationMessage;
    class ChannelFailureMessage;
    // ---- end of the channel open messages ----------------------------------

    // The connection is the transport's; ChannelLimit comes from its context.
    ConnectionProtocol(std::shared_ptr<SshTransport> transport, std::shared_ptr<Connection> connection,
                       std::string username);
    ~ConnectionProtocol() override;

    // Runs onStart; called once the service is the transport's active one.
    void start();

    // ---- Service ----------------------------------------------------------
    // "%d channels currently open".
    std::string getIdleLog() override;
    // The context's KeepAliveInterval.
    int32_t getIdleTimeoutSeconds() override;
    // Dumps the channels' state and, while IdleConnectionTimeout is 0, queues
    // the ping; always false.
    bool idle() override;
    bool processMessage(const std::vector<uint8_t>& message) override;
    // Channel data keeps the shared payload in its task, without a copy.
    bool processSharedMessage(const std::shared_ptr<const std::vector<uint8_t>>& message) override;
    // Force-closes the open channels and fails a pending global request.
    void stop() override;

    // The subclass's context.
    SshContext& getContext() override = 0;

    // ---- ConnectionService ----------------------------------------------
    std::shared_ptr<SshTransport> getTransport() const override;
    // Allocates an id and sends CHANNEL_OPEN; the outcome arrives through the
    // channel's open future.
    void openChannel(const std::shared_ptr<ChannelNG>& channel) override;

    // CHANNEL_OPEN_CONFIRMATION for a channel the peer opened, then the
    // channel is open; the response data is not sent.
    void sendChannelOpenConfirmation(const std::shared_ptr<ChannelNG>& channel,
                                     const std::vector<uint8_t>& responseData);
    // CHANNEL_OPEN_FAILURE (2, "Connection failed.") to the channel's peer,
    // then its id is freed.
    void sendChannelOpenFailure(const std::shared_ptr<ChannelNG>& channel);

    // ---- Channel ids --------------------------------------------------------
    // The lowest free id, now held by the channel; -1 when none is free.
    int32_t allocateChannel(const std::shared_ptr<ChannelNG>& channel);
    // Gives the channel's id back; nothing else is checked.
    void freeChannel(const ChannelNG& channel);
    // The channel that holds the id, else null.
    std::shared_ptr<ChannelNG> getChannel(int32_t id) const;

    // Disconnects the transport with the reason and text.
    void close(int32_t reason, const std::string& text);

    // ---- Global requests --------------------------------------------------
    // Posts the request without want-reply; nothing waits for an answer.
    void sendGlobalRequest(const std::shared_ptr<common::ssh::GlobalRequest>& request);
    // Posts the request with want-reply and waits up to the time-out for its
    // reply; afterwards the request's done flag tells whether one came. The
    // requests of several callers go out side by side and take the replies in
    // the order sent; one whose caller gave up (GlobalRequest::abandon) keeps
    // its place, so its late reply is its own. When the connection ends
    // first, throws its end (SshException CONNECTION_CLOSED).
    void sendGlobalRequestAndWait(const std::shared_ptr<common::ssh::GlobalRequest>& request,
                                  std::chrono::milliseconds timeout);
    void sendGlobalRequestSuccess(const std::string& name, std::vector<uint8_t> data);
    void sendGlobalRequestFailure(const std::string& name);

    const std::string& getUsername() const noexcept { return username_; }
    const std::shared_ptr<Connection>& getConnection() const noexcept { return connection_; }
    // Once stop has run: the connection has ended.
    bool isStopped() const noexcept { return stopped_.load(); }

    // Debug builds: ends the process unless this thread is handling one of
    // this service's messages (its dispatch marks the thread).
    void assertOnActiveService(
        const common::util::ThreadChecks::Place& where = common::util::ThreadChecks::Place::here()) const noexcept {
        common::util::ThreadChecks::assertOnActiveService(static_cast<const Service*>(this), where);
    }

protected:
    virtual void onStart() = 0;
    // The channel that answers a peer's CHANNEL_OPEN of that type; may throw
    // the open errors, which refuse the open.
    virtual std::shared_ptr<ChannelNG> createChannel(const std::string& channelType,
                                                     const std::shared_ptr<Connection>& connection) = 0;
    // The context's handler of incoming global requests of that name; none by default.
    virtual std::shared_ptr<GlobalRequestHandler> getContextGlobalRequestHandler(const std::string& name);

    // Posts through the transport; nothing once it is gone.
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message);

private:
    class ChannelDataTask;

    // 80 to 82.
    void processGlobalRequest(common::util::ByteArrayReader& reader);
    void processGlobalRequestSuccess(common::util::ByteArrayReader& reader);
    void processGlobalRequestFailure();
    // 90 to 92; the reader is past the number byte.
    void processChannelOpen(common::util::ByteArrayReader& reader);
    void processChannelOpenConfirmation(common::util::ByteArrayReader& reader);
    void processChannelOpenFailure(common::util::ByteArrayReader& reader);
    // DISCONNECT 2 "Unexpected channel open response for channel <id>".
    void refuseOpenResponse(int32_t id);
    // Both forms of processMessage; `shared` holds `message`, or is null.
    bool dispatchMessage(const std::vector<uint8_t>& message,
                         const std::shared_ptr<const std::vector<uint8_t>>& shared);
    // 94 to 97: find the channel, then queue the work on channelDataIn; the
    // task keeps `shared`, or a copy of the message when it is null.
    void queueChannelData(uint8_t id, const std::vector<uint8_t>& message,
                          const std::shared_ptr<const std::vector<uint8_t>>& shared);
    // 93, 98, 99 and 100, at once.
    void processWindowAdjust(common::util::ByteArrayReader& reader);
    void processChannelRequest(common::util::ByteArrayReader& reader);
    void processChannelRequestResponse(common::util::ByteArrayReader& reader, bool success);

    // The keep-alive task: one ping, and the transport killed when no reply comes.
    void ping();
    // The oldest request still awaiting its reply, out of the queue; null when none.
    std::shared_ptr<common::ssh::GlobalRequest> takeAnsweredGlobalRequest();

    const std::weak_ptr<SshTransport> transport_; // the transport holds its active service
    const std::shared_ptr<Connection> connection_;
    const std::string username_;

    // The free ids are the freed ones plus nextChannelId_ up to the limit, so
    // a large ChannelLimit costs nothing until its ids are used.
    const int32_t channelLimit_;
    mutable std::mutex channelsMutex_;
    int32_t nextChannelId_ = 0;                                    // under channelsMutex_
    std::set<int32_t> freedChannelIds_;                            // under channelsMutex_
    std::map<int32_t, std::shared_ptr<ChannelNG>> activeChannels_; // under channelsMutex_

    mutable std::mutex handlersMutex_;
    std::map<std::string, std::shared_ptr<GlobalRequestHandler>, std::less<>> globalRequestHandlers_;

    std::mutex globalRequestMutex_; // a sender's queueing and posting, never its wait
    mutable std::mutex pendingMutex_;
    // Sent with want-reply and not answered yet, oldest first; under pendingMutex_.
    std::deque<std::shared_ptr<common::ssh::GlobalRequest>> pendingGlobalRequests_;
    std::atomic<bool> stopped_{false};
};

} // namespace orvanta::ssh
