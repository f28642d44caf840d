// The requests on paths and directories, and the ATTRS and NAME readers.
#include "client/sftp/SftpChannel.hpp"

#include "client/sftp/SftpChannelErrors.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "client/sftp/SftpMessage.hpp"
#include "client/sftp/SftpNameEntries.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"

namespace client::sftp {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using common::util::UnsignedInteger32;

namespace {

// Size, permissions, the three times, ACL, owner and group, subsecond times;
// from version 5 the bits as well.
constexpr uint32_t ATTRIBUTE_MASK_V4 = 0x1FD, ATTRIBUTE_MASK_V5 = 0x3FD;

// The callers below reach this after their request has returned normally. An exception from the
// request skips the event.
void fire(Event& event) { common::events::EventServiceImplementation::getInstance().fireEvent(event); }

} // namespace

// Sends the request whose message code is given in type, such as SSH_FXP_STAT from openDirectory,
// and decodes the answer with extractAttributes. requestName serves the log and the description of
// the wait; it doesn't affect what is sent.
SftpFileAttributes SftpChannel::getAttributes(const std::string& path, int type, const std::string& requestName) {
    return withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(type);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        const int version = getVersion();
        // From version 4 the request also says which attributes are wanted. Version 3 sends no
        // mask, version 4 sends 0x1FD, and version 5 or later sends 0x3FD, which adds the bit
        // 0x200. An older server doesn't expect the extra field.
        if (version >= 4) packet->writeInt(version >= 5 ? ATTRIBUTE_MASK_V5 : ATTRIBUTE_MASK_V4);
        Log::debug("Sending {} for {}", requestName, path);
        sendMessage(std::move(packet));
        // Drops the 8 characters of the prefix, so "SSH_FXP_STAT" is described as "STAT"; a name
        // without the prefix is used whole. The view points into requestName, which outlives this
        // call.
        const std::string_view name(requestName);
        auto reply = getResponse(id, describe(name.starts_with("SSH_FXP_") ? name.substr(8) : name, path));
        return extractAttributes(reply, path);
    });
}

// Turns an ATTRS reply into attributes. No request id is passed in, so the status branch takes it
// from the reply itself.
SftpFileAttributes SftpChannel::extractAttributes(SftpMessage& reply, const std::string& path) {
    return withChannelErrors([&] {
        switch (reply.getType()) {
        case SSH_FXP_ATTRS: {
            auto attributes =
                SftpFileAttributes::SftpFileAttributesBuilder::of(reply, getVersion(), getCharsetEncoding()).build();
            if (Log::isDebugEnabled())
                Log::debug("Received SSH_FXP_ATTRS for {} attrs={}", path, attributes.toLogString());
            return attributes;
        }
        case SSH_FXP_STATUS:
            processStatusResponse(reply, path, reply.getRequestId());
            // An OK status carries no attributes, so returning from processStatusResponse is still
            // an error here.
            throw common::util::IllegalStateException("Received unexpected SSH_FX_OK in status response!");
        default:
            // The reply can't be matched to what was asked, so the channel is given up, not just
            // this request.
            close();
            throw SshException("The server responded with an unexpected message.", SshException::CHANNEL_FAILURE);
        }
    });
}

// Unlike the other requests here, this one uses withChannelErrorsNamed, so an ordinary I/O error
// surfaces with its type's name as the message. changePermissions inherits that.
void SftpChannel::setAttributes(const std::string& path, const SftpFileAttributes& attributes) {
    withChannelErrorsNamed([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_SETSTAT);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        packet->write(attributes.toByteArray(getVersion()));
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_SETSTAT for {} attrs={}", path, attributes.toLogString());
        sendMessage(std::move(packet));
        getOKRequestStatus(id, path, describe("SETSTAT", path));
    });
}

// Sets permissions alone on attributes of unknown type, so the SETSTAT isn't given a size, owner
// or time to change.
void SftpChannel::changePermissions(const std::string& path, const common::sftp::PosixPermissions& permissions) {
    auto attributes = SftpFileAttributes::SftpFileAttributesBuilder::ofType(
                          SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, getCharsetEncoding())
                          .withPermissions(permissions)
                          .build();
    setAttributes(path, attributes);
}

// Asks the server to resolve the path. The answer is a NAME list that must hold exactly one entry,
// whose path is returned.
std::string SftpChannel::getAbsolutePath(const std::string& path) {
    return withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_REALPATH);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        Log::debug("Sending SSH_FXP_REALPATH for {}", path);
        sendMessage(std::move(packet));
        auto reply = getResponse(id, describe("REALPATH", path));
        return getSingleFileResponse(reply, "SSH_FXP_REALPATH", path, id).getAbsolutePath();
    });
}

// Waits for the server's OK before returning. Unlike removeDirectory, it fires no event.
void SftpChannel::makeDirectory(const std::string& path, const SftpFileAttributes& attributes) {
    withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_MKDIR);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        packet->write(attributes.toByteArray(getVersion()));
        if (Log::isDebugEnabled()) Log::debug("Sending SSH_FXP_MKDIR for {} attrs={}", path, attributes.toLogString());
        sendMessage(std::move(packet));
        getOKRequestStatus(id, path, describe("MKDIR", path));
    });
}

// Shared by the requests whose body is a single path and whose answer is a plain status. debugLine
// is a log format with one placeholder, filled by path; name goes into the description of the
// wait. A refusal leaves as an exception, so callers may treat a normal return as success.
void SftpChannel::sendPathRequest(int type, const std::string& path, const char* debugLine, const char* name) {
    withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(type);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        Log::debug(debugLine, path);
        sendMessage(std::move(packet));
        getOKRequestStatus(id, path, describe(name, path));
    });
}

void SftpChannel::removeDirectory(const std::string& path) {
    sendPathRequest(SSH_FXP_RMDIR, path, "Sending SSH_FXP_RMDIR for {}", "RMDIR");
    // Built after the request has returned, so listeners hear of a directory that the server has
    // already removed.
    Event event(this, EventCodes::EVENT_SFTP_DIRECTORY_DELETED, true);
    event.addAttribute(EventCodes::ATTRIBUTE_DIRECTORY_PATH, path);
    fire(event);
}

void SftpChannel::removeFile(const std::string& path) {
    sendPathRequest(SSH_FXP_REMOVE, path, "Sending SSH_FXP_REMOVE for {}", "REMOVE");
    Event event(this, EventCodes::EVENT_SFTP_FILE_DELETED, true);
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, path);
    fire(event);
}

// Version 1 is refused locally, versions 2 to 4 send the two paths, and version 5 or later adds a
// flags word. The rename event carries both names and follows the server's OK.
void SftpChannel::renameFile(const std::string& oldPath, const std::string& newPath) {
    const int version = getVersion();
    // Checked before a request id is taken, so nothing goes to a server that lacks the operation.
    if (version < 2)
        throw SftpStatusException(SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                                  "Renaming files is not supported by the server SFTP version " +
                                      std::to_string(version));
    withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_RENAME);
        packet->writeUINT32(id);
        packet->writeString(oldPath, getCharsetEncoding());
        packet->writeString(newPath, getCharsetEncoding());
        // The field exists from version 5, where it has to be present even with no option set.
        if (version >= 5) packet->writeInt(0); // neither overwrite, atomic nor native
        Log::debug("Sending SSH_FXP_RENAME from {} to {} flags={}", oldPath, newPath, 0);
        sendMessage(std::move(packet));
        // A refusal is reported against the new path, while the wait is described by the old one.
        getOKRequestStatus(id, newPath, describe("RENAME", oldPath));
    });
    Event event(this, EventCodes::EVENT_SFTP_FILE_RENAMED, true);
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, oldPath);
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NEW_NAME, newPath);
    fire(event);
}

// Needs version 3 or later. The two branches differ in message code and in the order of the paths,
// so a change to one can't simply be copied to the other.
void SftpChannel::createSymbolicLink(const std::string& linkPath, const std::string& targetPath) {
    const int version = getVersion();
    if (version < 3)
        throw SftpStatusException(SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                                  "Symbolic links are not supported by the server SFTP version " +
                                      std::to_string(version));
    withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        if (version >= 6) {
            // Version 6 has no SYMLINK: LINK with the new link first, then what
            // it points to, and the symbolic flag.
            packet->write(SSH_FXP_LINK);
            packet->writeUINT32(id);
            packet->writeString(linkPath, getCharsetEncoding());
            packet->writeString(targetPath, getCharsetEncoding());
            packet->writeBoolean(true);
        } else {
            packet->write(SSH_FXP_SYMLINK);
            packet->writeUINT32(id);
            // Here the target goes first and the new link second, the opposite of the LINK branch.
            // Swapping them would exchange the roles of the two paths.
            packet->writeString(targetPath, getCharsetEncoding());
            packet->writeString(linkPath, getCharsetEncoding());
        }
        Log::debug("Sending SSH_FXP_SYMLINK to link {} to {}", targetPath, linkPath);
        sendMessage(std::move(packet));
        // The description names the message really sent, LINK from version 6 and SYMLINK below.
        getOKRequestStatus(id, targetPath, describe(version >= 6 ? "LINK" : "SYMLINK", linkPath));
    });
}

// Takes three round trips: REALPATH to resolve the path, STAT to check it, then OPENDIR. A failure
// in either of the first two ends the call before a directory handle is requested, so none is left
// open.
std::shared_ptr<SftpHandle> SftpChannel::openDirectory(const std::string& path) {
    const auto canonical = getAbsolutePath(path);
    auto attributes = getAttributes(canonical, SSH_FXP_STAT, "SSH_FXP_STAT");
    // Anything not reported as a directory is refused, including an entry whose type the server
    // leaves unknown.
    if (attributes.type() != SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY)
        throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE, path + " is not a directory");
    return withChannelErrors([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_OPENDIR);
        packet->writeUINT32(id);
        packet->writeString(canonical, getCharsetEncoding());
        Log::debug("Sending SSH_FXP_OPENDIR for {}", path);
        sendMessage(std::move(packet));
        // The server is given the canonical path, but the handle's file keeps the path as the
        // caller wrote it. The attributes are moved because this is their last use.
        return getHandle(id, SftpFile(path, std::move(attributes), std::string()), describe("OPENDIR", canonical));
    });
}

// Expects a NAME reply, so the caller must check the type first. The count precedes the entries in
// the message and has to be read before them.
std::vector<SftpFile> SftpChannel::extractFiles(SftpMessage& reply) {
    const int version = getVersion();
    const int32_t count = SftpNameEntries::readCount(reply, version);
    std::vector<SftpFile> files;
    files.reserve(static_cast<std::size_t>(count));
    // The callback appends to the local vector by reference, so the entries keep the order in
    // which they are delivered.
    SftpNameEntries::read(reply, count, version, getCharsetEncoding(), std::nullopt,
                          [&files](SftpFile file) { files.push_back(std::move(file)); });
    return files;
}

// Serves requests that must yield one file, such as REALPATH. requestName appears in the error
// text, while path and requestId are handed to the status handling.
SftpFile SftpChannel::getSingleFileResponse(SftpMessage& reply, const std::string& requestName, const std::string& path,
                                            const UnsignedInteger32& requestId) {
    return withChannelErrors([&] {
        switch (reply.getType()) {
        case SSH_FXP_NAME: {
            auto files = extractFiles(reply);
            // An empty list is refused as well as a longer one, which also guarantees that front()
            // below is valid.
            if (files.size() != 1) {
                close();
                throw SshException("Server responded to " + requestName + " with too many files!",
                                   SshException::CHANNEL_FAILURE);
            }
            if (Log::isDebugEnabled())
                Log::debug("Received SSH_FXP_NAME with value {}", files.front().getAbsolutePath());
            // Moves the entry out of the local vector. The lambda returns it by value, so nothing
            // refers to the vector once it is gone.
            return std::move(files.front());
        }
        case SSH_FXP_STATUS:
            processStatusResponse(reply, path, requestId);
            // An OK status names no file, so it can't satisfy the request.
            throw common::util::IllegalStateException("Received unexpected SSH_FX_OK in status response!");
        default:
            close();
            throw SshException("The server responded with an unexpected message", SshException::CHANNEL_FAILURE);
        }
    });
}

} // namespace client::sftp
