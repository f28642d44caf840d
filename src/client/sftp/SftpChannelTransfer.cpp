// The piece sizes of split reads and writes: the server's "limits@openssh.com"
// lengths when it announced the extension, asked once per channel when a
// transfer first needs them, else 32 KiB; a read piece never asks for more than
// a DATA reply can carry within our inbound message limit, and a write piece
// is at most 64 KiB.
#include "client/sftp/SftpChannel.hpp"

#include "client/sftp/SftpMessage.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <algorithm>

namespace client::sftp {

using common::logger::Log;

namespace {

constexpr const char* LIMITS_EXTENSION = "limits@openssh.com";
// Type, request id and the data's length before the bytes of a DATA reply.
constexpr std::size_t DATA_HEADER = 9;

} // namespace

std::size_t SftpChannel::getReadPieceSize() {
    const auto inbound =
        static_cast<std::size_t>(std::max<int64_t>(getConnection()->getContext()->getMaximumPacketLength(), 0));
    const std::size_t carried = inbound > DATA_HEADER ? inbound - DATA_HEADER : 1;
    return std::min(transferLimits().read, carried);
}

std::size_t SftpChannel::getWritePieceSize() { return transferLimits().write; }

bool SftpChannel::hasExtension(const std::string& name) const { return getExtensions().count(name) > 0; }

const SftpChannel::TransferLimits& SftpChannel::transferLimits() {
    std::scoped_lock lock(limitsMutex_);
    if (!limits_) limits_ = hasExtension(LIMITS_EXTENSION) ? askLimits() : TransferLimits{};
    return *limits_;
}

// A length of 0 is one the server does not report. A refusal or a reply that
// cannot be read leaves the defaults; a failed channel fails the transfer.
SftpChannel::TransferLimits SftpChannel::askLimits() {
    TransferLimits limits;
    const auto id = sendExtensionMessage(LIMITS_EXTENSION, {});
    auto reply = getResponse(id, describe("EXTENDED", LIMITS_EXTENSION));
    if (reply.getType() != SSH_FXP_EXTENDED_REPLY) {
        Log::debug("The server answered {} with message type {}; using the default transfer sizes", LIMITS_EXTENSION,
                   reply.getType());
        return limits;
    }
    try {
        reply.readUINT64(); // packet length: the read and write lengths below it are what count
        const uint64_t read = reply.readUINT64().value();
        const uint64_t write = reply.readUINT64().value();
        if (read > 0) limits.read = static_cast<std::size_t>(std::min<uint64_t>(read, MAX_TRANSFER_PIECE));
        if (write > 0) limits.write = static_cast<std::size_t>(std::min<uint64_t>(write, MAX_WRITE_PIECE));
    } catch (const common::util::IOException& e) {
        Log::debug("Cannot read the {} reply: {}", LIMITS_EXTENSION, e.what());
        return TransferLimits{};
    }
    Log::debug("Transfer pieces: read {} write {} bytes", limits.read, limits.write);
    return limits;
}

} // namespace client::sftp
