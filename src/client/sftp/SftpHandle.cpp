/*
 * Reads, writes and lists through one open remote handle, and closes it. Calls check closed_ and
 * their ranges, then send requests carrying handle_ over the shared channel and match replies by
 * request id. Transfers larger than the channel's piece size are split and pipelined: several
 * requests are outstanding at once, and their replies are taken in sending order. Failures in a
 * pipelined call are held until the outstanding replies are in, so none is left behind for a later
 * call. Once close() has begun, further operations are rejected.
 */
#include "client/sftp/SftpHandle.hpp"

#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpChannelErrors.hpp"
#include "client/sftp/SftpMessage.hpp"
#include "client/sftp/SftpNameEntries.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using common::util::UnsignedInteger32;
using common::util::UnsignedInteger64;

namespace {

// Positions arrive signed but travel as unsigned 64-bit, so -1 would otherwise turn into a huge
// offset.
uint64_t positionOf(int64_t position) {
    if (position < 0)
        throw common::util::IllegalArgumentException("Negative file position " + std::to_string(position));
    return static_cast<uint64_t>(position);
}

// The room from offset to the buffer's end, or the error text when length does not fit.
void checkRange(std::size_t size, int32_t offset, int32_t length, const char* tooLong) {
    if (offset < 0 || length < 0) throw common::util::IllegalArgumentException("Negative offset or length");
    // Compares with the room left instead of adding offset and length, and the first test keeps
    // that subtraction from wrapping. With size 10 and offset 8, length 2 fits and length 3
    // throws; offset 10 with length 0 is allowed.
    if (static_cast<std::size_t>(offset) > size || static_cast<std::size_t>(length) > size - offset)
        throw std::out_of_range(tooLong);
}

// A framed WRITE before its handle and data bytes: length, type, id, the
// handle's length, offset, the data's length.
constexpr std::size_t WRITE_HEADER = 4 + 1 + 4 + 4 + 8 + 4;

} // namespace

// One READ awaiting its answer. The length is kept to release its share of the byte window and to
// tell a short answer from a full one.
struct SftpHandle::Piece {
    UnsignedInteger32 id;
    std::size_t offset; // from the call's start
    std::size_t length;
};

SftpHandle::SftpHandle(std::vector<uint8_t> handle, std::shared_ptr<SftpChannel> channel, SftpFile file)
    : handle_(std::move(handle)), channel_(std::move(channel)), file_(std::move(file)) {}

// Looks only at the local flag and asks the server nothing. close() sets the flag before it sends
// CLOSE, so a call starting during a close is refused too.
void SftpHandle::checkValidHandle() const {
    if (closed_.load())
        throw SftpStatusException(SftpStatusException::INVALID_HANDLE, "The handle is not an open file handle!");
}

int32_t SftpHandle::read(int64_t position, std::span<uint8_t> buffer, int32_t offset, int32_t length) {
    return readFile(UnsignedInteger64(positionOf(position)), buffer, offset, length);
}

// Returns the number of bytes placed at buffer[offset] onward, or -1 when the end of file is met
// before any byte. The count can be below length, so a caller wanting the full range must continue
// from position plus the count.
int32_t SftpHandle::readFile(UnsignedInteger64 position, std::span<uint8_t> buffer, int32_t offset, int32_t length) {
    checkValidHandle();
    checkRange(buffer.size(), offset, length, "Output array size is smaller than read length!");
    const auto target = buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    return withChannelErrors([&] {
        const std::size_t piece = channel_->getReadPieceSize();
        if (target.size() <= piece) return readOnePiece(position.value(), target);
        return readPieces(position.value(), target, piece);
    });
}

int32_t SftpHandle::readOnePiece(uint64_t position, std::span<uint8_t> target) {
    const auto id = sendRead(position, static_cast<uint32_t>(target.size()));
    return takeReadReply(id, position, target, true);
}

// The pieces go out in order, at most MAX_PIECES_IN_FLIGHT and
// MAX_READ_BYTES_IN_FLIGHT unanswered (one piece always); each answer is
// taken in the same order, so the first short piece or EOF ends the bytes
// returned and no piece is sent after it. Every reply is taken before
// the call returns; the first failure is raised after that.
int32_t SftpHandle::readPieces(uint64_t position, std::span<uint8_t> target, std::size_t pieceSize) {
    std::deque<Piece> inFlight;
    // next is the offset of the next piece to ask for, filled the end of the contiguous bytes
    // received, and asked the bytes requested but not yet answered. For 100 bytes in pieces of 40,
    // the requests are 0+40, 40+40 and 80+20; if the second returns 10 bytes, the call returns 50
    // and the third reply is discarded.
    std::size_t next = 0, filled = 0, asked = 0;
    bool ended = false, endOfFile = false;
    std::exception_ptr failure;
    for (;;) {
        while (!ended && !failure && next < target.size() && inFlight.size() < MAX_PIECES_IN_FLIGHT) {
            const std::size_t length = std::min(pieceSize, target.size() - next);
            // The byte limit applies only when something is in flight; otherwise a piece larger
            // than the limit could never be sent and the loop would end early.
            if (!inFlight.empty() && asked + length > MAX_READ_BYTES_IN_FLIGHT) break;
            try {
                inFlight.push_back({sendRead(position + next, static_cast<uint32_t>(length)), next, length});
                asked += length;
            } catch (...) {
                // Held back, not thrown: requests already sent still have replies coming, which
                // the rest of the loop must take.
                failure = std::current_exception();
            }
            next += length;
        }
        if (inFlight.empty()) break;
        const Piece piece = inFlight.front();
        inFlight.pop_front();
        asked -= piece.length;
        try {
            // After a short piece, end of file or failure, replies are still taken but not copied,
            // so bytes beyond the returned count are not filled from later pieces.
            const int32_t n = takeReadReply(piece.id, position + piece.offset,
                                            target.subspan(piece.offset, piece.length), !ended && !failure);
            if (!ended && !failure) {
                if (n < 0) {
                    // Only an end of file on the very first piece means that nothing was read. On
                    // a later piece, filled already holds the count of the full pieces before it.
                    endOfFile = piece.offset == 0;
                    ended = true;
                } else {
                    filled = piece.offset + static_cast<std::size_t>(n);
                    // A short answer stops further requests, since continuing at the next piece
                    // would leave a gap in the buffer. An empty DATA reply counts as short and so
                    // ends the call too.
                    ended = static_cast<std::size_t>(n) < piece.length;
                }
            }
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return endOfFile ? -1 : static_cast<int32_t>(filled);
}

// Sends without waiting; the returned id must later go to takeReadReply(), or the answer stays
// uncollected.
UnsignedInteger32 SftpHandle::sendRead(uint64_t position, uint32_t length) {
    const auto id = channel_->nextRequestId();
    auto packet = channel_->createPacket();
    packet->write(SftpChannel::SSH_FXP_READ);
    packet->writeUINT32(id);
    packet->writeBinaryString(handle_);
    packet->writeUINT64(UnsignedInteger64(position));
    packet->writeInt(length);
    if (Log::isDebugEnabled())
        Log::debug("Sending SSH_FXP_READ for {} bytes at position {} for {} requestId={}", length, position,
                   file_.getFilename(), id.toString());
    channel_->sendMessage(std::move(packet));
    return id;
}

// Waits for the answer to id and returns its byte count, or -1 for an end-of-file status. Other
// statuses throw. With copy false the reply is consumed and checked but target stays untouched.
int32_t SftpHandle::takeReadReply(const UnsignedInteger32& id, uint64_t position, std::span<uint8_t> target,
                                  bool copy) {
    auto reply = channel_->getResponse(id, SftpChannel::describe("READ", file_.getAbsolutePath()));
    switch (reply.getType()) {
    case SftpChannel::SSH_FXP_DATA: {
        const auto data = reply.readBinaryStringView();
        // Never more than was asked: a longer reply would spill past this piece.
        if (data.size() > target.size())
            throw std::out_of_range("The server sent " + std::to_string(data.size()) + " bytes for a read of " +
                                    std::to_string(target.size()));
        if (copy && !data.empty()) std::memcpy(target.data(), data.data(), data.size());
        if (Log::isDebugEnabled())
            Log::debug("Received SSH_FXP_DATA with {} bytes at position {} for {} requestId={}", data.size(), position,
                       file_.getFilename(), id.toString());
        return static_cast<int32_t>(data.size());
    }
    case SftpChannel::SSH_FXP_STATUS: {
        const auto code = static_cast<int32_t>(reply.readInt());
        if (code == SftpStatusException::SSH_FX_EOF) return -1;
        throwStatus(reply, code);
    }
    default:
        unexpectedReply();
    }
}

// Expects the reader to stand just behind the status code, because from version 3 on the error
// text follows it. Neither path returns, which the switch cases calling this rely on.
void SftpHandle::throwStatus(common::util::ByteArrayReader& reply, int32_t code) const {
    if (channel_->getVersion() >= 3) throw SftpStatusException(code, reply.readString());
    throw SftpStatusException(code);
}

// Closes this handle, not the channel, and then throws, so callers need no return after it.
void SftpHandle::unexpectedReply() {
    try {
        close();
    } catch (const std::exception&) {
        // The handle is closed either way; the reply's fault is what matters.
    }
    throw SshException("The server responded with an unexpected message", SshException::CHANNEL_FAILURE);
}

void SftpHandle::write(int64_t position, std::span<const uint8_t> data, int32_t offset, int32_t length) {
    writeFile(UnsignedInteger64(positionOf(position)), data, offset, length);
}

// Returns only after the server has answered OK for the whole slice. If a split write fails, some
// pieces may already be stored, as nothing is rolled back.
void SftpHandle::writeFile(UnsignedInteger64 position, std::span<const uint8_t> data, int32_t offset, int32_t length) {
    checkValidHandle();
    checkRange(data.size(), offset, length, "Incorrect data array size!");
    const auto slice = data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    withChannelErrors([&] {
        const std::size_t piece = channel_->getWritePieceSize();
        if (slice.size() <= piece) {
            const auto id = sendWrite(position.value(), slice);
            channel_->getOKRequestStatus(id, file_.getAbsolutePath(),
                                         SftpChannel::describe("WRITE", file_.getAbsolutePath()));
        } else {
            writePieces(position.value(), slice, piece);
        }
    });
}

// As readPieces: in order, a bounded window, every answer taken; no piece is
// sent after a failure, which is raised once the others have answered. The
// pieces go out in batches of up to MAX_WRITE_BATCH_BYTES of data, the first
// alone; once the window is full, the next batch waits until a batch's worth
// of pieces (at most half the window), or room for the rest, has been
// answered, so that sends stay few however long the call.
void SftpHandle::writePieces(uint64_t position, std::span<const uint8_t> data, std::size_t pieceSize) {
    // Counted in pieces. If a batch held ten pieces and the window 64, sending would resume once
    // ten places were free; if it held 100, the cap would make that 32. The lower bound of 1
    // covers pieces larger than a batch.
    const std::size_t refill = std::clamp<std::size_t>(MAX_WRITE_BATCH_BYTES / pieceSize, 1, MAX_PIECES_IN_FLIGHT / 2);
    std::deque<UnsignedInteger32> inFlight;
    std::vector<uint8_t> batch;
    // The bound counts data bytes: the headers come on top.
    batch.reserve(std::min(data.size(), MAX_WRITE_BATCH_BYTES) +
                  MAX_PIECES_IN_FLIGHT * (WRITE_HEADER + handle_.size()));
    std::size_t next = 0;
    std::exception_ptr failure;
    for (;;) {
        const std::size_t free = MAX_PIECES_IN_FLIGHT - inFlight.size();
        // Worked out once per answer taken. An empty window always gives room, because refill is
        // at most half of it, so the loop cannot stop with data unsent unless a send failed.
        const bool room = free >= refill || data.size() - next <= free * pieceSize;
        while (room && !failure && next < data.size() && inFlight.size() < MAX_PIECES_IN_FLIGHT) {
            batch.clear();
            // Marks where this batch's ids begin, so a failed send can drop those and keep the ids
            // of earlier batches, whose answers are still collected.
            const std::size_t first = inFlight.size();
            try {
                // The first send is one piece, so the server has work while the next batch is built.
                const std::size_t bound = next == 0 ? 0 : MAX_WRITE_BATCH_BYTES;
                std::size_t carried = 0;
                do {
                    const std::size_t length = std::min(pieceSize, data.size() - next);
                    // Testing carried first lets a batch take at least one piece whatever the
                    // bound. With the bound at 0 for the first send, the second piece always
                    // breaks out, giving exactly one.
                    if (carried > 0 && carried + length > bound) break;
                    inFlight.push_back(appendWrite(batch, position + next, data.subspan(next, length)));
                    carried += length;
                    next += length;
                } while (next < data.size() && inFlight.size() < MAX_PIECES_IN_FLIGHT);
                channel_->sendMessages(batch);
            } catch (...) {
                // The session has gone with the send: nobody answers this batch.
                inFlight.erase(inFlight.begin() + static_cast<std::ptrdiff_t>(first), inFlight.end());
                failure = std::current_exception();
            }
        }
        // Reached with nothing outstanding only when the data is all sent and answered, or a
        // failure has stopped the sending.
        if (inFlight.empty()) break;
        const auto id = inFlight.front();
        inFlight.pop_front();
        try {
            channel_->getOKRequestStatus(id, file_.getAbsolutePath(),
                                         SftpChannel::describe("WRITE", file_.getAbsolutePath()));
        } catch (...) {
            // Keeps the first failure, as later ones are often just its consequences, and goes on
            // taking the remaining answers.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Sends one WRITE and returns its id without waiting. The caller must collect the status for that
// id itself, and the data is not split, so the length has to suit a single packet.
UnsignedInteger32 SftpHandle::postWriteRequest(int64_t position, std::span<const uint8_t> data, int32_t offset,
                                               int32_t length) {
    checkValidHandle();
    checkRange(data.size(), offset, length, "Incorrect data array size!");
    const uint64_t at = positionOf(position);
    return withChannelErrors([&] {
        return sendWrite(at, data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    });
}

UnsignedInteger32 SftpHandle::sendWrite(uint64_t position, std::span<const uint8_t> data) {
    const auto id = channel_->nextRequestId();
    auto packet = channel_->createPacket();
    packet->write(SftpChannel::SSH_FXP_WRITE);
    packet->writeUINT32(id);
    packet->writeBinaryString(handle_);
    packet->writeUINT64(UnsignedInteger64(position));
    packet->writeBinaryString(data);
    if (Log::isDebugEnabled())
        Log::debug("Sending SSH_FXP_WRITE with {} bytes at position {} for {} requestId={}", data.size(), position,
                   file_.getFilename(), id.toString());
    channel_->sendMessage(std::move(packet));
    return id;
}

// Appends one complete WRITE frame to frames, so that several can leave in a single send. Unlike
// sendWrite(), it builds the length prefix by hand and sends nothing; the id is only answered once
// the caller has sent the buffer.
UnsignedInteger32 SftpHandle::appendWrite(std::vector<uint8_t>& frames, uint64_t position,
                                          std::span<const uint8_t> data) {
    const auto id = channel_->nextRequestId();
    const auto put32 = [&frames](uint64_t v) {
        // Big-endian, highest byte first, as SSH integers are: 0x01020304 goes out as 01 02 03 04.
        // The cast drops anything above 32 bits, which is why the position is written in two
        // halves.
        for (int shift = 24; shift >= 0; shift -= 8) frames.push_back(static_cast<uint8_t>(v >> shift));
    };
    // The length prefix does not count its own 4 bytes: a 4-byte handle with 100 data bytes gives
    // 21 + 4 + 100 = 125.
    put32(WRITE_HEADER - 4 + handle_.size() + data.size());
    frames.push_back(static_cast<uint8_t>(SftpChannel::SSH_FXP_WRITE));
    put32(id.longValue());
    put32(handle_.size());
    frames.insert(frames.end(), handle_.begin(), handle_.end());
    put32(position >> 32);
    put32(position & 0xFFFFFFFFu);
    put32(data.size());
    frames.insert(frames.end(), data.begin(), data.end());
    if (Log::isDebugEnabled())
        Log::debug("Sending SSH_FXP_WRITE with {} bytes at position {} for {} requestId={}", data.size(), position,
                   file_.getFilename(), id.toString());
    return id;
}

int32_t SftpHandle::listChildren(std::vector<SftpFile>& into) {
    return listChildren([&into](SftpFile file) { into.push_back(std::move(file)); });
}

// Fetches one batch of entries per call. Call it until it returns -1; 0 means an empty batch, not
// the end of the directory. The callback runs within this call, before the count is returned.
int32_t SftpHandle::listChildren(const std::function<void(SftpFile)>& callback) {
    checkValidHandle();
    return withChannelErrors([&]() -> int32_t {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_READDIR);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_READDIR for {} requestId={}", file_.getFilename(), id.toString());
        channel_->sendMessage(std::move(packet));
        auto reply = channel_->getResponse(id, SftpChannel::describe("READDIR", file_.getAbsolutePath()));
        switch (reply.getType()) {
        case SftpChannel::SSH_FXP_NAME: {
            Log::debug("Received results");
            const int32_t count = extractFiles(reply, file_.getAbsolutePath(), callback);
            Log::debug("There are {} results in this packet", count);
            return count;
        }
        case SftpChannel::SSH_FXP_STATUS: {
            const auto code = static_cast<int32_t>(reply.readInt());
            Log::debug("Received status {}", code);
            if (code == SftpStatusException::SSH_FX_EOF) return -1;
            throwStatus(reply, code);
        }
        default:
            unexpectedReply();
        }
    });
}

int32_t SftpHandle::extractFiles(common::util::ByteArrayReader& reply, const std::optional<std::string>& parent,
                                 const std::function<void(SftpFile)>& callback) {
    std::optional<std::string> base = parent;
    // Makes the parent ready to prefix names: "/a" becomes "/a/", "/" stays, and an empty parent
    // becomes "/".
    if (base && (base->empty() || base->back() != '/')) base->push_back('/');
    const int version = channel_->getVersion();
    // Never -1: that is the end of the directory, which only a STATUS EOF says.
    const int32_t count = SftpNameEntries::readCount(reply, version);
    if (count == 0) return 0;
    SftpNameEntries::read(reply, count, version, channel_->getCharsetEncoding(), base, callback);
    return count;
}

void SftpHandle::close() {
    // The exchange lets just one caller send CLOSE; later or concurrent calls return at once,
    // possibly before the server has answered. The flag stays set if the request fails, so close()
    // is not retried.
    if (closed_.exchange(true)) return;
    try {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_CLOSE);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_CLOSE for {} requestId={}", file_.getFilename(), id.toString());
        channel_->sendMessage(std::move(packet));
        channel_->getOKRequestStatus(id, file_.getAbsolutePath(),
                                     SftpChannel::describe("CLOSE", file_.getAbsolutePath()));
    } catch (const SshException&) {
        // The original exception stays attached as the nested one. Throwing here also skips the
        // event below, so the file-closed event is fired only after the server has confirmed the
        // close.
        std::throw_with_nested(common::util::IOException("Failed to close handle."));
    } catch (const common::ssh::SshIOException&) {
        std::throw_with_nested(common::util::IOException("Failed to close handle."));
    } catch (const SftpStatusException&) {
        std::throw_with_nested(common::util::IOException("Failed to close handle."));
    }
    common::events::Event event(this, common::events::EventCodes::EVENT_SFTP_FILE_CLOSED, true);
    event.addAttribute(common::events::EventCodes::ATTRIBUTE_FILE_NAME, file_.getAbsolutePath());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

// Bytes are sign-extended before they are added, so 0xFF counts as -1: a handle of that single
// byte gives 31*1 - 1 = 30, and 61 with the final 31. Unsigned arithmetic makes overflow wrap.
int32_t SftpHandle::hashCode() const noexcept {
    uint32_t h = 1;
    for (const uint8_t b : handle_) h = 31 * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    return static_cast<int32_t>(31u + h);
}

} // namespace client::sftp
