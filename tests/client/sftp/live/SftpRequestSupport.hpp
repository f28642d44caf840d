#pragma once
// Requests written by hand through the channel's own calls, for the tests
// that come before the request operations: STAT and REALPATH.
#include "client/sftp/SftpChannel.hpp"

#include <cstdint>
#include <string>

namespace sftptest {

using common::util::UnsignedInteger32;

// SSH_FXP_STAT (or another single-path request) in the channel's file-name
// character set; from version 4 the attribute flags follow the path.
inline UnsignedInteger32 sendPathRequest(client::sftp::SftpChannel& channel, int type, const std::string& path,
                                         bool withFlags = true) {
    const auto id = channel.nextRequestId();
    auto packet = channel.createPacket();
    packet->write(type);
    packet->writeUINT32(id);
    packet->writeString(path, channel.getCharsetEncoding());
    if (withFlags && channel.getVersion() >= 4 && type == client::sftp::SftpChannel::SSH_FXP_STAT)
        packet->writeInt(0x00000001); // size
    channel.sendMessage(std::move(packet));
    return id;
}

inline UnsignedInteger32 sendStat(client::sftp::SftpChannel& channel, const std::string& path) {
    return sendPathRequest(channel, client::sftp::SftpChannel::SSH_FXP_STAT, path);
}

// The size of an ATTRS reply (flags, then the size when flagged; from
// version 4 the type byte comes after the flags); -1 without one.
inline int64_t attrsSize(client::sftp::SftpMessage& reply, int32_t version) {
    const int64_t flags = reply.readInt();
    if (version >= 4) reply.read();
    if ((flags & 0x1) == 0) return -1;
    return reply.readUINT64().longValue();
}

} // namespace sftptest
