#pragma once
// An open remote file or directory: the server's opaque handle, the channel it
// belongs to and the file it was opened for. Reads, writes, one listing page at
// a time, close. Takes no lock: the channel matches replies to callers, and the
// closed flag is atomic so a close is seen by the next call on any thread.
//
// A read or write longer than one piece (SftpChannel's transfer limits) goes in
// pieces at consecutive offsets, kept in flight together in a bounded window
// (for reads also bounded in bytes; a write's pieces go out several to a send);
// every reply is collected before the call returns. A call that fits in one
// piece is one request.
#include "client/sftp/SftpFile.hpp"
#include "common/util/UnsignedInteger32.hpp"
#include "common/util/UnsignedInteger64.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::util { class ByteArrayReader; }

namespace client::sftp {

class SftpChannel;

class SftpHandle {
public:
    // Pieces of one call in flight at once.
    static constexpr std::size_t MAX_PIECES_IN_FLIGHT = 64;
    // Bytes one read asks for and has not been answered: what the server may
    // send ahead into the channel's receive cache. 64 pieces of the default
    // 32 KiB; with larger pieces fewer go out, so a read is not held in memory
    // by the piece size.
    static constexpr std::size_t MAX_READ_BYTES_IN_FLIGHT = 2u << 20;
    // Bytes of WRITE requests that a long write builds into one send (one
    // request at least). Each send waits for its last byte to go out, so a
    // request at a time would wait once per request.
    static constexpr std::size_t MAX_WRITE_BATCH_BYTES = 1u << 20;

    SftpHandle(std::vector<uint8_t> handle, std::shared_ptr<SftpChannel> channel, SftpFile file);
    SftpHandle(const SftpHandle&) = delete;
    SftpHandle& operator=(const SftpHandle&) = delete;

    // Bytes placed in buffer from offset, or -1 at end of file. A negative
    // position is an IllegalArgumentException, nothing sent.
    int32_t read(int64_t position, std::span<uint8_t> buffer, int32_t offset, int32_t length);
    int32_t readFile(common::util::UnsignedInteger64 position, std::span<uint8_t> buffer, int32_t offset,
                     int32_t length);
    // Returns once the server has confirmed every byte.
    void write(int64_t position, std::span<const uint8_t> data, int32_t offset, int32_t length);
    void writeFile(common::util::UnsignedInteger64 position, std::span<const uint8_t> data, int32_t offset,
                   int32_t length);
    // One WRITE of the whole slice, not awaited: the caller waits for the id.
    common::util::UnsignedInteger32 postWriteRequest(int64_t position, std::span<const uint8_t> data, int32_t offset,
                                                     int32_t length);

    // Entries of one NAME reply, or -1 at the end of the directory.
    int32_t listChildren(const std::function<void(SftpFile)>& callback);
    int32_t listChildren(std::vector<SftpFile>& into);
    // The entries of a NAME reply whose reader stands at its body, each path
    // under parent when one is given.
    int32_t extractFiles(common::util::ByteArrayReader& reply, const std::optional<std::string>& parent,
                         const std::function<void(SftpFile)>& callback);

    // SftpStatusException SSH_FX_INVALID_HANDLE once closed.
    void checkValidHandle() const;
    // Marks the handle closed first, so it stays closed when the CLOSE fails;
    // a second call does nothing. IOException "Failed to close handle." on failure.
    void close();
    bool isClosed() const noexcept { return closed_.load(); }

    const std::vector<uint8_t>& getHandle() const noexcept { return handle_; }
    const std::shared_ptr<SftpChannel>& getSftpChannel() const noexcept { return channel_; }
    const SftpFile& getFile() const noexcept { return file_; }

    // Equal by handle bytes alone.
    friend bool operator==(const SftpHandle& a, const SftpHandle& b) noexcept { return a.handle_ == b.handle_; }
    // 31 plus the array hash of the handle bytes.
    int32_t hashCode() const noexcept;

private:
    struct Piece;
    int32_t readOnePiece(uint64_t position, std::span<uint8_t> target);
    int32_t readPieces(uint64_t position, std::span<uint8_t> target, std::size_t pieceSize);
    void writePieces(uint64_t position, std::span<const uint8_t> data, std::size_t pieceSize);
    common::util::UnsignedInteger32 sendRead(uint64_t position, uint32_t length);
    common::util::UnsignedInteger32 sendWrite(uint64_t position, std::span<const uint8_t> data);
    // Appends one framed WRITE to frames, for SftpChannel::sendMessages.
    common::util::UnsignedInteger32 appendWrite(std::vector<uint8_t>& frames, uint64_t position,
                                                std::span<const uint8_t> data);
    // The reply to one READ: its byte count copied into target, -1 at EOF.
    // Without copy the reply is checked but its bytes are left out (a piece
    // after the end of what the call returns).
    int32_t takeReadReply(const common::util::UnsignedInteger32& id, uint64_t position, std::span<uint8_t> target,
                          bool copy);
    [[noreturn]] void throwStatus(common::util::ByteArrayReader& reply, int32_t code) const;
    // Closes the handle, then raises the reason-6 error.
    [[noreturn]] void unexpectedReply();

    const std::vector<uint8_t> handle_;
    const std::shared_ptr<SftpChannel> channel_;
    const SftpFile file_;
    std::atomic<bool> closed_{false};
};

} // namespace client::sftp
