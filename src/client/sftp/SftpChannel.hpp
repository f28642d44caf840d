#pragma once
// The SFTP protocol engine of one session, on a session channel of its own.
// Construction starts the "sftp" subsystem and settles the version (6 offered,
// the server's taken when lower), the file-name character set and the
// server's capabilities; afterwards any number of threads send requests and
// wait for their replies at once.
//
// The channel has no thread. One waiting thread at a time reads a reply from
// the session and files it under its request id for whoever asked; the table
// check, the reader flag and the wait are one step under one lock, so no
// reply is missed between a check and a wait. Only ids handed out and not yet
// answered are kept: any other reply is dropped, so a peer cannot grow the
// table. Closing the channel ends every wait.
//
// Every wait for the server is bounded by the context's ReplyTimeout as the
// longest silence on the channel: any byte read restarts every waiter's bound.
// A request also fails once ReplyTimeout has passed since the first reply to
// a request sent after it, so a server that answers all but one id cannot
// hold that caller while other traffic flows. A waiter that gives up (a
// bound, or its tool call's cancellation) leaves the frame it was reading
// half-read for the next reader, so the session stays usable, and its id is
// no longer awaited, so a late reply is dropped; a late HANDLE to an OPEN or
// OPENDIR given up on is closed on the server when it is read, by a CLOSE
// queued to go out without anyone waiting for window. A send that gives up
// part-way through its frame leaves the rest of it to go out later (see
// AbstractSubsystem), so the session stays usable after it too.
#include "client/AbstractSubsystem.hpp"
#include "client/sftp/SftpMessage.hpp"
#include "common/util/UnsignedInteger32.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// --- sftp2 additions ---
namespace common::sftp {
class PosixPermissions;
class SftpFileAttributes;
} // namespace common::sftp
namespace client::sftp {
class SftpFile;
class SftpHandle;
} // namespace client::sftp
// --- end of sftp2 additions ---

namespace client::sftp {

class SftpChannel : public client::tasks::AbstractSubsystem, public std::enable_shared_from_this<SftpChannel> {
public:
    // Message types.
    static constexpr int32_t SSH_FXP_INIT = 1;
    static constexpr int32_t SSH_FXP_VERSION = 2;
    static constexpr int32_t SSH_FXP_OPEN = 3;
    static constexpr int32_t SSH_FXP_CLOSE = 4;
    static constexpr int32_t SSH_FXP_READ = 5;
    static constexpr int32_t SSH_FXP_WRITE = 6;
    static constexpr int32_t SSH_FXP_LSTAT = 7;
    static constexpr int32_t SSH_FXP_FSTAT = 8;
    static constexpr int32_t SSH_FXP_SETSTAT = 9;
    static constexpr int32_t SSH_FXP_FSETSTAT = 10;
    static constexpr int32_t SSH_FXP_OPENDIR = 11;
    static constexpr int32_t SSH_FXP_READDIR = 12;
    static constexpr int32_t SSH_FXP_REMOVE = 13;
    static constexpr int32_t SSH_FXP_MKDIR = 14;
    static constexpr int32_t SSH_FXP_RMDIR = 15;
    static constexpr int32_t SSH_FXP_REALPATH = 16;
    static constexpr int32_t SSH_FXP_STAT = 17;
    static constexpr int32_t SSH_FXP_RENAME = 18;
    static constexpr int32_t SSH_FXP_READLINK = 19;
    static constexpr int32_t SSH_FXP_SYMLINK = 20;
    static constexpr int32_t SSH_FXP_LINK = 21;
    static constexpr int32_t SSH_FXP_BLOCK = 22;
    static constexpr int32_t SSH_FXP_UNBLOCK = 23;
    static constexpr int32_t SSH_FXP_STATUS = 101;
    static constexpr int32_t SSH_FXP_HANDLE = 102;
    static constexpr int32_t SSH_FXP_DATA = 103;
    static constexpr int32_t SSH_FXP_NAME = 104;
    static constexpr int32_t SSH_FXP_ATTRS = 105;
    static constexpr int32_t SSH_FXP_EXTENDED = 200;
    static constexpr int32_t SSH_FXP_EXTENDED_REPLY = 201;

    // The version offered in INIT; the highest one spoken.
    static constexpr int32_t MAX_VERSION = 6;

    // Connection properties written by the negotiation.
    static constexpr const char* VERSION_PROPERTY = "sftpVersion";       // int32_t
    static constexpr const char* EXTENSIONS_PROPERTY = "sftpExtensions"; // Extensions
    using Extensions = std::map<std::string, std::vector<uint8_t>>;

    // Request ids: from 1, one more per request, atomically; never reset, no
    // wrap-around: past 4294967295 the NumberFormatException of UnsignedInteger32.
    class RequestIdCounter {
    public:
        explicit RequestIdCounter(int64_t last = 0) noexcept : last_(last) {}
        common::util::UnsignedInteger32 next();
        int64_t last() const noexcept { return last_.load(); }

    private:
        std::atomic<int64_t> last_;
    };

    // Opens the session with the FileSystemPolicy sizes, starts "sftp" and
    // negotiates. IllegalStateException "Could not open session channel" from
    // the open; SshException CHANNEL_FAILURE with the failure as its cause for
    // every failure of the start-up (the session is then closed).
    explicit SftpChannel(std::shared_ptr<orvanta::ssh::Connection> connection);
    ~SftpChannel() override;

    // The connection the session runs on.
    using AbstractSubsystem::getConnection;

    // The negotiated version, as stored on the connection.
    int32_t getVersion() const;
    // Every pair of the server's VERSION (also under "sftpExtensions" on the connection).
    const Extensions& getExtensions() const noexcept { return extensions_; }
    // The file-name character set of paths and names in requests and replies.
    std::string getCharsetEncoding() const;
    // SshException BAD_API_USAGE before a version is settled (-1); IOException
    // for a name the platform does not know, keeping the old one.
    void setCharsetEncoding(const std::string& charset);

    // Empties the reply table, ends every wait and closes the session
    // (unforced). Id counter, version and character set stay.
    void close();
    bool isClosed() const;

    // The sizes the session opens with, from the context's FileSystemPolicy at each call.
    int32_t getMaximumPacketSize() const;
    common::util::UnsignedInteger32 getMaximumWindowSize() const;
    common::util::UnsignedInteger32 getMinimumWindowSize() const;

    // ---- Sending --------------------------------------------------------
    // NumberFormatException past 4294967295; the id is awaited from here
    // until its reply has been taken.
    common::util::UnsignedInteger32 nextRequestId();
    // An empty packet from the process-wide pool.
    std::unique_ptr<common::ssh::Packet> createPacket();
    // Sends the packet whole, one packet at a time on this channel; the packet
    // goes back to the pool. A failed send closes the session and raises
    // SshException CHANNEL_FAILURE; one that a cancellation or the reply
    // bound ended passes that on and leaves the session usable, the rest of
    // a frame it began owed. Either way the request's id is no longer
    // awaited: a late reply is dropped, a late HANDLE closed.
    void sendMessage(std::unique_ptr<common::ssh::Packet> packet);
    // Messages already framed, each with its own length, sent whole and in
    // order as one blocking send: a run of requests then waits once for its
    // bytes to go out, not once per request. Fails as sendMessage.
    void sendMessages(std::span<const uint8_t> frames);
    // SSH_FXP_EXTENDED: the name as a UTF-8 string, then the data as raw bytes.
    // Returns the id at once; the caller waits for the reply itself.
    common::util::UnsignedInteger32 sendExtensionMessage(const std::string& requestName,
                                                         std::span<const uint8_t> requestData);

    // ---- Replies --------------------------------------------------------
    // Blocks until the reply with the id has been read and takes it. A
    // failed read: SshException INTERNAL_ERROR around an I/O error (a reply
    // too short for its id, which is not stored), the SshException of the
    // framing unchanged otherwise; a reply length the framing refuses closes
    // the channel. On a closed channel: SshException CHANNEL_FAILURE "The
    // channel unexpectedly terminated". ReplyTimeoutException naming awaited
    // (see describe; "SFTP reply <id>" when empty) once the channel was silent
    // for the context's ReplyTimeout, CancelledException once the calling
    // tool call was cancelled (within Cancellation::POLL_STEP). The same
    // ReplyTimeoutException once ReplyTimeout has passed, while this caller
    // waited, since the first reply to a request with a later id.
    SftpMessage getResponse(const common::util::UnsignedInteger32& requestId, const std::string& awaited = {});
    // Requires a STATUS SSH_FX_OK: SftpStatusException for another code;
    // for another type the channel is closed and SshException CHANNEL_FAILURE
    // "The server responded with an unexpected message!".
    void getOKRequestStatus(const common::util::UnsignedInteger32& requestId, const std::string& path,
                            const std::string& awaited = {});
    // What a wait names when the server leaves it unanswered: "SFTP " and the
    // request's name, then its path or handle when it has one, cut short
    // (a server's name may be long).
    static std::string describe(std::string_view request, std::string_view subject = {});
    // The bound of one silence, ReplyTimeout from the connection's context; 0: none.
    int64_t getReplyTimeoutMs() const;
    // Reads a STATUS after its id: returns for SSH_FX_OK, else SftpStatusException
    // with the message (UTF-8) from version 3, the code alone below. Truncated
    // fields: SshException INTERNAL_ERROR, the channel left open. The path and
    // id serve the log lines.
    void processStatusResponse(SftpMessage& reply, const std::string& path,
                               const common::util::UnsignedInteger32& requestId);

    // ---- Server capabilities ("supported", "supported2") ---------------
    // Kept for the channel's life; nothing consults them before a request.
    const std::optional<common::util::UnsignedInteger32>& getSupportedAttributeMask() const noexcept {
        return supportedAttributeMask_;
    }
    const std::optional<common::util::UnsignedInteger32>& getSupportedAttributeBits() const noexcept {
        return supportedAttributeBits_;
    }
    const std::optional<common::util::UnsignedInteger32>& getSupportedOpenFlags() const noexcept {
        return supportedOpenFlags_;
    }
    const std::optional<common::util::UnsignedInteger32>& getSupportedAccessMask() const noexcept {
        return supportedAccessMask_;
    }
    const std::optional<int32_t>& getMaxReadSize() const noexcept { return maxReadSize_; }
    const std::set<std::string>& getSupportedExtensions() const noexcept { return supportedExtensions_; }
    const std::set<std::string>& getSupportedAttributeExtensions() const noexcept {
        return supportedAttributeExtensions_;
    }

    // Replies read but not yet taken; for tests and diagnostics.
    std::size_t getPendingReplyCount() const;

    // --- sftp2 additions ---
    // Open flags of version 3, in which every caller describes an open.
    static constexpr int32_t OPEN_READ = 0x01;
    static constexpr int32_t OPEN_WRITE = 0x02;
    static constexpr int32_t OPEN_APPEND = 0x04;
    static constexpr int32_t OPEN_CREATE = 0x08;
    static constexpr int32_t OPEN_TRUNCATE = 0x10;
    static constexpr int32_t OPEN_EXCLUSIVE = 0x20;
    static constexpr int32_t OPEN_TEXT = 0x40;
    // Desired access and the flags word of versions 5 and later, as far as
    // the translation of the open flags uses them. The low three bits of the
    // flags word are the disposition.
    static constexpr int32_t ACE4_READ_DATA = 0x1;
    static constexpr int32_t ACE4_WRITE_DATA = 0x2;
    static constexpr int32_t ACE4_APPEND_DATA = 0x4;
    static constexpr int32_t ACE4_READ_ATTRIBUTES = 0x80;
    static constexpr int32_t ACE4_WRITE_ATTRIBUTES = 0x100;
    static constexpr int32_t SSH_FXF_CREATE_NEW = 0;
    static constexpr int32_t SSH_FXF_CREATE_TRUNCATE = 1;
    static constexpr int32_t SSH_FXF_OPEN_EXISTING = 2;
    static constexpr int32_t SSH_FXF_OPEN_OR_CREATE = 3;
    static constexpr int32_t SSH_FXF_TRUNCATE_EXISTING = 4;
    static constexpr int32_t SSH_FXF_APPEND_DATA = 0x08;
    static constexpr int32_t SSH_FXF_ACCESS_TEXT_MODE = 0x20;

    // Transfer pieces: 32 KiB unless the server's "limits@openssh.com" says
    // otherwise, never above OpenSSH's own ceiling.
    static constexpr std::size_t DEFAULT_TRANSFER_PIECE = 32768;
    static constexpr std::size_t MAX_TRANSFER_PIECE = 261120;
    // A write piece stays smaller than the server allows: the server takes in
    // a whole WRITE before it writes the file and reads on, so a large piece
    // holds up the channel window behind it. 64 KiB uploads faster than
    // 255 KiB against OpenSSH's server, and no slower than 32 KiB.
    static constexpr std::size_t MAX_WRITE_PIECE = 65536;

    // Requests on paths. Each waits for its own reply; a refusal is
    // SftpStatusException, a channel failure SshException (an I/O error as
    // reason 5). type is SSH_FXP_STAT or SSH_FXP_LSTAT; requestName names it
    // in the debug line.
    common::sftp::SftpFileAttributes getAttributes(const std::string& path, int type, const std::string& requestName);
    // An ATTRS reply; IllegalStateException for a STATUS OK; any other type
    // closes the channel (reason 6).
    common::sftp::SftpFileAttributes extractAttributes(SftpMessage& reply, const std::string& path);
    void setAttributes(const std::string& path, const common::sftp::SftpFileAttributes& attributes);
    void changePermissions(const std::string& path, const common::sftp::PosixPermissions& permissions);
    std::string getAbsolutePath(const std::string& path);
    void makeDirectory(const std::string& path, const common::sftp::SftpFileAttributes& attributes);
    void removeDirectory(const std::string& path);
    void removeFile(const std::string& path);
    // SftpStatusException SSH_FX_OP_UNSUPPORTED below version 2, nothing sent.
    void renameFile(const std::string& oldPath, const std::string& newPath);
    // SftpStatusException SSH_FX_OP_UNSUPPORTED below version 3, nothing
    // sent; from version 6 a LINK with the symbolic flag.
    void createSymbolicLink(const std::string& linkPath, const std::string& targetPath);
    // REALPATH, STAT (links followed), then OPENDIR of the canonical path;
    // SftpStatusException SSH_FX_FAILURE for a non-directory, with no OPENDIR.
    std::shared_ptr<SftpHandle> openDirectory(const std::string& path);
    // The entries of a NAME reply; a negative count is an IOException.
    std::vector<SftpFile> extractFiles(SftpMessage& reply);
    // The one entry of a NAME reply; any other count or type closes the channel.
    SftpFile getSingleFileResponse(SftpMessage& reply, const std::string& requestName, const std::string& path,
                                   const common::util::UnsignedInteger32& requestId);

    // Opening files with the version-3 flags, translated from version 5.
    std::shared_ptr<SftpHandle> openFile(const std::string& path, int32_t flags);
    std::shared_ptr<SftpHandle> openFile(const std::string& path, int32_t flags,
                                         const common::sftp::SftpFileAttributes& attributes);
    std::shared_ptr<SftpHandle> openFileVersion5(const std::string& path, int32_t flags, int32_t desiredAccess,
                                                 const common::sftp::SftpFileAttributes& attributes);
    // (desired access, flags word) for the open flags.
    static std::pair<int32_t, int32_t> translateOpenFlags(int32_t flags);
    // awaited names the request in a time-out (see describe).
    std::shared_ptr<SftpHandle> getHandle(const common::util::UnsignedInteger32& requestId, const SftpFile& file,
                                          const std::string& awaited = {});
    // The bytes of a HANDLE reply; IllegalStateException for a STATUS OK; any
    // other type closes the channel (reason 6, the type in the text).
    std::vector<uint8_t> getHandleResponse(SftpMessage& reply, const SftpFile& file,
                                           const common::util::UnsignedInteger32& requestId);

    // The most bytes one READ asks for, and one WRITE carries. The first call
    // on a channel whose server announced "limits@openssh.com" asks it.
    std::size_t getReadPieceSize();
    std::size_t getWritePieceSize();

private:
    struct TransferLimits {
        std::size_t read = DEFAULT_TRANSFER_PIECE;
        std::size_t write = DEFAULT_TRANSFER_PIECE;
    };
    void sendPathRequest(int type, const std::string& path, const char* debugLine, const char* name);
    std::shared_ptr<SftpHandle> opened(std::shared_ptr<SftpHandle> handle);
    bool hasExtension(const std::string& name) const;
    const TransferLimits& transferLimits();
    TransferLimits askLimits();

    std::mutex limitsMutex_; // held while the limits are asked, the only time they change
    std::optional<TransferLimits> limits_;

    // --- end of sftp2 additions ---

protected:
    // The negotiation, run once by the constructor on its own thread.
    int32_t initializeSftp(const std::shared_ptr<client::SessionChannelNG>& session);
    int32_t processVersionMessage(common::util::ByteArrayReader& reader);
    void processSupported(std::span<const uint8_t> data);
    void processSupported2(std::span<const uint8_t> data);

private:
    static Sizes sizesFor(const orvanta::ssh::Connection& connection);
    void readSupportedValues(common::util::ByteArrayReader& reader);
    void logSupportedValues() const;
    void sendTranslationControl(bool translate);
    void forgetRequest(const common::util::UnsignedInteger32& requestId);
    // getResponse; opensHandle: a HANDLE that comes after the caller gave up is closed.
    SftpMessage awaitReply(const common::util::UnsignedInteger32& requestId, const std::string& awaited,
                           bool opensHandle);
    // Under mutex_: the caller of an OPEN or OPENDIR gives up on its reply.
    void abandonOpen(const common::util::UnsignedInteger32& requestId);
    // Queues SSH_FXP_CLOSE, unawaited, for each handle the server granted to
    // a request given up on; never waits; without mutex_.
    void closeLateHandles(std::vector<std::vector<uint8_t>> handles);
    // Under mutex_: a reply to this id came, so every earlier request still
    // awaited has been overtaken from now on.
    void overtake(const common::util::UnsignedInteger32& requestId);
    // Reads on for at most `silence` without a byte; files a whole reply when one came.
    void readOneReply(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds silence);
    // The next whole frame, the bytes of a partial one kept across calls;
    // nothing when `silence` passed without a byte (0: no bound). Only the
    // reader (reading_, or the constructor) calls it.
    std::optional<std::vector<uint8_t>> readFrameWithin(std::chrono::milliseconds silence);
    // What is left of a wait's silence bound that started at `since`; zero or
    // less once it has passed; max() without a bound.
    std::chrono::milliseconds silenceLeft(std::chrono::steady_clock::time_point since, int64_t boundMs) const;
    void heard() noexcept;
    // The first frame, within the reply bound: the server's VERSION.
    std::vector<uint8_t> awaitVersion();
    // The send gate, held for one packet or one caller's frames on the session.
    class SendHold {
    public:
        explicit SendHold(SftpChannel& channel) noexcept : channel_(&channel) {}
        ~SendHold();
        SendHold(const SendHold&) = delete;
        SendHold& operator=(const SendHold&) = delete;

    private:
        SftpChannel* channel_;
    };
    // Takes the send gate, waiting in steps that notice the tool call's
    // cancellation (a gate, not a timed mutex: the sanitizer sees those wrong).
    SendHold lockSend();
    void markClosed(); // under mutex_
    void closeSession();
    void fileReply(SftpMessage&& reply); // under mutex_
    void handOnReading();                // under mutex_

    // Settled by the negotiation, before other threads see the channel.
    int32_t version_ = MAX_VERSION;
    std::optional<common::util::UnsignedInteger32> supportedAttributeMask_;
    std::optional<common::util::UnsignedInteger32> supportedAttributeBits_;
    std::optional<common::util::UnsignedInteger32> supportedOpenFlags_;
    std::optional<common::util::UnsignedInteger32> supportedAccessMask_;
    std::optional<int32_t> maxReadSize_;
    std::set<std::string> supportedExtensions_;
    std::set<std::string> supportedAttributeExtensions_;
    Extensions extensions_;

    mutable std::mutex charsetMutex_;
    std::string charset_ = "UTF-8";

    RequestIdCounter requestIds_;
    // One packet on the session at a time: sendHeld_ under sendGateMutex_.
    std::mutex sendGateMutex_;
    std::condition_variable sendGateFree_;
    bool sendHeld_ = false;

    // The session's input and the frame being read from it: touched only by
    // the one reader of the moment, so a reader that gives up mid-frame
    // leaves the rest to the next.
    std::shared_ptr<orvanta::ssh::ChannelNG::ChannelInputStream> input_;
    uint8_t frameHeader_[4] = {};
    std::size_t frameHeaderFilled_ = 0;
    std::vector<uint8_t> frameBody_;
    std::size_t frameBodyFilled_ = 0;
    // When bytes last came on the channel (steady clock ticks): every waiter's bound restarts.
    std::atomic<std::chrono::steady_clock::rep> lastHeard_{0};

    // Frames handed to the thread that is sending them already, in turn.
    struct SendTurn;
    std::mutex turnsMutex_;
    std::deque<SendTurn*> turns_; // under turnsMutex_
    bool sendingTurns_ = false;   // under turnsMutex_: a thread sends the turns
    std::size_t turnsDone_ = 0;   // under turnsMutex_: turns that went out (or failed), for the waiters' bound
    // sendMessages once its frames are known to be whole.
    void sendFramesInTurn(std::span<const uint8_t> frames);
    // Sends the queued turns until none is left or this call is cancelled.
    void sendTurns(std::unique_lock<std::mutex>& lock, SendTurn& mine);

    // The reply table, the awaited ids, the reader flag and the close, under one lock.
    mutable std::mutex mutex_;
    // The callers blocked for a reply, each woken on its own.
    std::unordered_map<common::util::UnsignedInteger32, std::condition_variable*> waiting_;
    std::unordered_map<common::util::UnsignedInteger32, SftpMessage> replies_;
    // Ids handed out and not yet answered, in order, each with the time a
    // reply to a later id first came. Those with a time are always a prefix.
    std::map<common::util::UnsignedInteger32, std::optional<std::chrono::steady_clock::time_point>> awaited_;
    // OPEN and OPENDIR ids given up on whose reply has not come.
    std::unordered_set<common::util::UnsignedInteger32> abandonedOpens_;
    // Handles of such late replies, closed by the thread that read them.
    std::vector<std::vector<uint8_t>> lateHandles_;
    bool reading_ = false;
    bool closed_ = false;
};

} // namespace client::sftp
