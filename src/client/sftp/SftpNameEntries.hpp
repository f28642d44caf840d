#pragma once
// The entries of an SSH_FXP_NAME reply, read the same way by the channel's
// reader and by a handle's listing: short name, the long name below version 4,
// then the attribute block. Below version 4 the owner and group names come
// from the long name, since that block carries numeric ids only.
#include "client/sftp/SftpFile.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace common::util { class ByteArrayReader; }

namespace client::sftp {

struct SftpNameEntries {
    // Reads count entries and hands each file to the callback, its path the
    // parent followed by the short name (the short name alone without a parent).
    static void read(common::util::ByteArrayReader& reader, int32_t count, int version, const std::string& charset,
                     const std::optional<std::string>& parent, const std::function<void(SftpFile)>& callback);

    // The most entries the bytes left can hold: a count beyond it never
    // reserves storage.
    static std::size_t mostEntries(const common::util::ByteArrayReader& reader, int version) noexcept;

    // The count of a NAME reply, checked against the bytes after it: SshException
    // PROTOCOL_VIOLATION "Invalid SFTP NAME count <count as sent>" for one of
    // 2^31 or more, or more than mostEntries allows.
    static int32_t readCount(common::util::ByteArrayReader& reader, int version);
};

} // namespace client::sftp
