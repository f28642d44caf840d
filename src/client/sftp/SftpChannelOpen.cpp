// Opening files: the version-3 open flags as every caller gives them, sent
// unchanged below version 5 and translated into desired access and a flags
// word with its disposition from 5; the HANDLE reader.
#include "client/sftp/SftpChannel.hpp"

#include "client/sftp/SftpChannelErrors.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "client/sftp/SftpMessage.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpFileAttributes;
using common::ssh::SshException;
using common::util::UnsignedInteger32;

namespace {

// An open without attributes still has to fill the attributes field of the packet. This builds one
// of unknown type with nothing further set, and the two-argument openFile passes it on.
SftpFileAttributes emptyAttributes(const std::string& charset) {
    return SftpFileAttributes::SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, charset)
        .build();
}

} // namespace

std::shared_ptr<SftpHandle> SftpChannel::openFile(const std::string& path, int32_t flags) {
    return openFile(path, flags, emptyAttributes(getCharsetEncoding()));
}

// Picks the wire form by negotiated version. Below 5 the packet is built here; from 5 the flags
// are translated and openFileVersion5 builds it. Both ways wait for the reply in getHandle and
// then pass the handle through opened.
std::shared_ptr<SftpHandle> SftpChannel::openFile(const std::string& path, int32_t flags,
                                                  const SftpFileAttributes& attributes) {
    if (getVersion() >= 5) {
        // The pair comes back as access, then flags, while openFileVersion5 takes flags before
        // access. Both are int32_t, so the compiler would accept a swap.
        const auto [desiredAccess, openFlags] = translateOpenFlags(flags);
        return openFileVersion5(path, openFlags, desiredAccess, attributes);
    }
    return withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_OPEN);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        packet->writeInt(flags);
        // Encoded for the negotiated version, because the attribute layout differs between
        // protocol versions.
        packet->write(attributes.toByteArray(getVersion()));
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_OPEN for {} flags={} attrs={}", path, flags, attributes.toLogString());
        sendMessage(std::move(packet));
        // getHandle throws when the server refuses, so opened runs only for a handle that was
        // really granted.
        return opened(getHandle(id, SftpFile(path, attributes), describe("OPEN", path)));
    });
}

// Builds two words: what the handle may do, and how the file is opened or created. OPEN_WRITE with
// OPEN_CREATE and OPEN_TRUNCATE gives write data and write attributes as access, and
// SSH_FXF_CREATE_TRUNCATE as the flags word. OPEN_READ alone gives the two read bits and
// SSH_FXF_OPEN_EXISTING.
std::pair<int32_t, int32_t> SftpChannel::translateOpenFlags(int32_t flags) {
    Log::trace("Converting openFile request to version 5+ format");
    int32_t access = 0, word = 0;
    if (flags & OPEN_READ) {
        access = ACE4_READ_DATA | ACE4_READ_ATTRIBUTES;
        Log::trace("OPEN_READ present, adding ACE4_READ_DATA, ACE4_READ_ATTRIBUTES");
    }
    if (flags & OPEN_WRITE) {
        access |= ACE4_WRITE_DATA | ACE4_WRITE_ATTRIBUTES;
        Log::trace("OPEN_WRITE present, adding ACE4_WRITE_DATA, ACE4_WRITE_ATTRIBUTES ");
    }
    if (flags & OPEN_APPEND) {
        access |= ACE4_APPEND_DATA | ACE4_WRITE_DATA | ACE4_WRITE_ATTRIBUTES;
        // A plain assignment, which is fine while word is still 0. Moved below the disposition
        // chain, it would wipe out the disposition.
        word = SSH_FXF_APPEND_DATA;
        Log::trace("OPEN_APPEND present, adding ACE4_APPEND_DATA,ACE4_WRITE_DATA, ACE4_WRITE_ATTRIBUTES");
    }
    // The dispositions are alternatives in the protocol, not independent options, so the chain
    // below adds exactly one of them.
    const bool create = flags & OPEN_CREATE, truncate = flags & OPEN_TRUNCATE;
    if (flags & OPEN_EXCLUSIVE) {
        // OPEN_CREATE isn't needed for this: OPEN_EXCLUSIVE alone also asks for a new file.
        word |= SSH_FXF_CREATE_NEW; // wins over create and truncate
        Log::trace("OPEN_EXCLUSIVE present, adding SSH_FXF_CREATE_NEW");
    } else if (create && truncate) {
        word |= SSH_FXF_CREATE_TRUNCATE;
        Log::trace("OPEN_CREATE and OPEN_TRUNCATE present, adding SSH_FXF_CREATE_TRUNCATE");
    } else if (create) {
        word |= SSH_FXF_OPEN_OR_CREATE;
    } else if (truncate) {
        // Truncation without OPEN_CREATE asks for an existing file and doesn't request that a
        // missing one be made.
        word |= SSH_FXF_TRUNCATE_EXISTING;
        Log::trace("OPEN_TRUNCATE present, adding SSH_FXF_TRUNCATE_EXISTING");
    } else {
        // Reached when neither create, truncate nor exclusive is given, as for a plain read.
        word |= SSH_FXF_OPEN_EXISTING;
    }
    if (flags & OPEN_TEXT) {
        word |= SSH_FXF_ACCESS_TEXT_MODE;
        Log::trace("OPEN_TEXT present adding SSH_FXF_ACCESS_TEXT_MODE");
    }
    return {access, word};
}

// Expects flags already translated by translateOpenFlags, not the version-3 bits.
std::shared_ptr<SftpHandle> SftpChannel::openFileVersion5(const std::string& path, int32_t flags, int32_t desiredAccess,
                                                          const SftpFileAttributes& attributes) {
    return withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_OPEN);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        // On the wire the access word comes before the flags word, the reverse of the parameter
        // order.
        packet->writeInt(desiredAccess);
        packet->writeInt(flags);
        packet->write(attributes.toByteArray(getVersion()));
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_OPEN for {} accessFlags={} flags={} attrs={}", path, desiredAccess, flags,
                       attributes.toLogString());
        sendMessage(std::move(packet));
        return opened(getHandle(id, SftpFile(path, attributes), describe("OPEN", path)));
    });
}

// Announces a granted file handle and returns it unchanged. It dereferences the handle, so it must
// not be null. openDirectory doesn't come through here, so opening a directory doesn't fire this
// event.
std::shared_ptr<SftpHandle> SftpChannel::opened(std::shared_ptr<SftpHandle> handle) {
    common::events::Event event(this, common::events::EventCodes::EVENT_SFTP_FILE_OPENED, true);
    event.addAttribute(common::events::EventCodes::ATTRIBUTE_FILE_NAME, handle->getFile().getAbsolutePath());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
    return handle;
}

// Waits for the reply to requestId and wraps the handle bytes for both files and directories.
// shared_from_this requires that a shared_ptr already owns the channel; otherwise it throws
// instead of returning a handle.
std::shared_ptr<SftpHandle> SftpChannel::getHandle(const UnsignedInteger32& requestId, const SftpFile& file,
                                                   const std::string& awaited) {
    return withChannelErrors([&] {
        auto reply = awaitReply(requestId, awaited, true);
        auto bytes = getHandleResponse(reply, file, requestId);
        return std::make_shared<SftpHandle>(std::move(bytes), shared_from_this(), file);
    });
}

std::vector<uint8_t> SftpChannel::getHandleResponse(SftpMessage& reply, const SftpFile& file,
                                                    const UnsignedInteger32& requestId) {
    return withChannelErrors([&] {
        switch (reply.getType()) {
        case SSH_FXP_HANDLE: {
            // A handle is opaque bytes, not text, so it is read without a charset and logged as
            // Base64.
            auto handle = reply.readBinaryString();
            if (Log::isDebugEnabled())
                Log::debug("Received SSH_FXP_HANDLE for {} handle={}", file.getAbsolutePath(),
                           common::util::Base64::encodeBytes(handle, true));
            return handle;
        }
        case SSH_FXP_STATUS:
            processStatusResponse(reply, file.getAbsolutePath(), requestId);
            // Reached when processStatusResponse returns instead of throwing. A status of OK holds
            // no handle, so it can't count as success here.
            throw common::util::IllegalStateException("Received unexpected SSH_FX_OK in status response!");
        default: {
            // A reply of another type doesn't fit the request, so the channel is closed before
            // throwing. The number in the error text is the message type, not the request id.
            const int type = reply.getType();
            close();
            throw SshException("The server responded with an unexpected message! id=" + std::to_string(type),
                               SshException::CHANNEL_FAILURE);
        }
        }
    });
}

} // namespace client::sftp
