/*
 * Turns caller paths into remote paths and sends file-system requests for them over one SFTP
 * channel. The builder supplies a connection and an optional starting directory, and the
 * constructor makes the channel that the operations share. Relative paths are joined to cwd_,
 * which cd() replaces and pwd() copies under cwdMutex_. Most operations run resolveRemotePath()
 * first, which also rejects a closed channel, then hand the result to the channel and let its
 * status exceptions pass to the caller.
 */
#include "client/sftp/SftpClient.hpp"

#include "client/SshClient.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpChannelErrors.hpp"
#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "client/sftp/SftpMessage.hpp"
#include "common/logger/Log.hpp"
#include "common/sftp/PosixPermissions.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/FileUtils.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/Connection.hpp"

#include <cctype>

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using Attrs = SftpFileAttributes::SftpFileAttributesBuilder;

namespace {

// ASCII digits only, so "1001" passes while "", "-1" and "staff" fail; changeOwner() relies on
// this before numeric ids are sent.
bool isDecimal(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isDirectory(const SftpFileAttributes& attributes) {
    return attributes.type() == SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;
}

} // namespace

// ---- Builder and life cycle -------------------------------------------

SftpClient::SftpClientBuilder SftpClient::SftpClientBuilder::create() { return {}; }

SftpClient::SftpClientBuilder&
SftpClient::SftpClientBuilder::withConnection(std::shared_ptr<orvanta::ssh::Connection> connection) {
    // Checked when the connection is set, so a dead one fails here rather than at build().
    if (!connection || !connection->isConnected()) throw common::util::IllegalStateException("Not connected.");
    connection_ = std::move(connection);
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withClient(const client::SshClient& client) {
    return withConnection(client.getConnection());
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withRemotePath(std::string path) {
    remotePath_ = std::move(path);
    return *this;
}

std::unique_ptr<SftpClient> SftpClient::SftpClientBuilder::build() { return std::make_unique<SftpClient>(*this); }

// The starting directory is stored as given, without asking the server whether it exists; without
// one, cwd_ stays empty and relative paths go out unjoined.
SftpClient::SftpClient(SftpClientBuilder& builder) {
    if (!builder.connection_)
        throw common::util::IllegalStateException(
            "Either an existing connection or an existing client must be provided.");
    channel_ = std::make_shared<SftpChannel>(builder.connection_);
    cwd_ = builder.remotePath_.value_or(std::string());
}

SftpClient::~SftpClient() {
    try {
        if (channel_ && !channel_->isClosed()) channel_->close();
    } catch (...) {
        // the owner did not close it; nobody is left to tell
    }
}

void SftpClient::verifyConnection() const {
    if (channel_->isClosed())
        throw common::ssh::SshException("The SFTP connection has been closed",
                                        common::ssh::SshException::CONNECTION_CLOSED);
}

void SftpClient::quit() { channel_->close(); }

// Same as quit(), but an SshException is rethrown as SshIOException for callers that handle I/O
// errors; other exception types pass through unchanged.
void SftpClient::close() {
    try {
        quit();
    } catch (const common::ssh::SshException& e) {
        throw common::ssh::SshIOException(e);
    }
}

// ---- Paths -------------------------------------------------------------

bool SftpClient::isWindowsRoot(std::string_view path) noexcept {
    // Keeps the index 2 reads below in range; "C:" alone is therefore no root, while "C:/" is.
    if (path.size() < 3) return false;
    const auto first = static_cast<unsigned char>(path[0]);
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    return (letter && path[1] == ':' && path[2] == '/') || path[2] == '\\';
}

bool SftpClient::startsWithCustomRoot(std::string_view path) const noexcept {
    for (const auto& root : customRoots_)
        if (path.starts_with(root)) return true;
    return false;
}

std::string SftpClient::pwd() const {
    std::scoped_lock lock(cwdMutex_);
    return cwd_;
}

// With cwd "/home/u", "a/" becomes "/home/u/a", "" becomes "/home/u" and "/etc" stays as it is.
// With cwd "docs", "docs/x" is kept but "docs2/x" becomes "docs/docs2/x".
std::string SftpClient::resolveRemotePath(const std::string& path) const {
    verifyConnection();
    // One copy serves the tests and the join, so a cd() on another thread cannot mix two
    // directories in one result.
    const std::string cwd = pwd();
    // Under the working directory only when the path is it or goes on after a
    // separator: docs2/x is not under docs.
    const bool underCwd = cwd.empty() || (path.starts_with(cwd) && (path.size() == cwd.size() ||
                                                                      cwd.back() == '/' || path[cwd.size()] == '/'));
    std::string candidate;
    if (path.starts_with('/') || underCwd || isWindowsRoot(path) || startsWithCustomRoot(path))
        candidate = path;
    else
        candidate = cwd + (cwd.ends_with('/') ? "" : "/") + path;
    if (common::util::ProcessSettings::isTrue(DISABLE_SLASH_REMOVAL)) return candidate;
    // "/" is exempt because removing its only character would leave an empty path.
    if (candidate != "/" && candidate.ends_with('/')) candidate.pop_back();
    return candidate;
}

// ---- Working directory ---------------------------------------------------

void SftpClient::cd(const std::optional<std::string>& dir) {
    // A missing or empty dir skips resolution and asks the server for the absolute path of "",
    // instead of resolving to the current directory.
    const bool none = !dir || dir->empty();
    const std::string target = channel_->getAbsolutePath(none ? std::string() : resolveRemotePath(*dir));
    // The directory check comes before cwd_ is touched, so a failed cd() leaves the old directory
    // in force. An empty target skips it and clears cwd_.
    if (!target.empty() && !isDirectory(channel_->getAttributes(target, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT")))
        throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE,
                                  (dir ? *dir : std::string("null")) + " is not a directory");
    // Locked only for the swap: resolveRemotePath() takes the same mutex through pwd(), and the
    // server round trips above should not hold up other readers.
    std::scoped_lock lock(cwdMutex_);
    Log::debug("Changing dir from {} to {}", cwd_, target.empty() ? std::string("user default dir") : target);
    cwd_ = target;
}

std::string SftpClient::getAbsolutePath(const std::string& path) {
    return channel_->getAbsolutePath(resolveRemotePath(path));
}

// ---- Attributes ---------------------------------------------------------

SftpFileAttributes SftpClient::stat(const std::string& path) {
    return channel_->getAttributes(resolveRemotePath(path), SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
}

SftpFileAttributes SftpClient::statLink(const std::string& path) {
    // LSTAT describes a link itself, where the STAT used by stat() follows it to its target.
    return channel_->getAttributes(resolveRemotePath(path), SftpChannel::SSH_FXP_LSTAT, "SSH_FXP_LSTAT");
}

void SftpClient::chmod(const common::sftp::PosixPermissions& permissions, const std::string& path) {
    channel_->changePermissions(resolveRemotePath(path), permissions);
}

void SftpClient::chown(const std::string& owner, const std::string& path) {
    changeOwner(owner, std::nullopt, path);
}

void SftpClient::chown(const std::string& owner, const std::string& group, const std::string& path) {
    changeOwner(owner, group, path);
}

// An absent group means "keep the current one". Version 3 carries uid and gid as a pair, so the
// group must be sent back: owner "1001" on a file with gid 100 sends 1001 and 100.
void SftpClient::changeOwner(const std::string& owner, const std::optional<std::string>& group,
                             const std::string& path) {
    const std::string actual = resolveRemotePath(path);
    const int version = channel_->getVersion();
    // Version 3 carries numbers only: a name would go out as id 0.
    if (version < 4) {
        for (const auto* id : {&owner, group ? &*group : nullptr})
            if (id && !isDecimal(*id))
                throw SftpStatusException(SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                                          "SFTP version 3 takes numeric user and group ids only, not " + *id);
    }
    // Read first because the change needs the file's type and, when no group was given, its
    // present group.
    const auto current = channel_->getAttributes(actual, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
    auto change = Attrs::ofType(current.type(), channel_->getCharsetEncoding());
    change.withUidOrUsername(owner);
    if (group)
        change.withGidOrGroup(*group);
    else if (version < 4)
        change.withGid(current.gid().value_or(0));
    else
        change.withGidOrGroup(current.bestGroupOr());
    channel_->setAttributes(actual, change.build());
}

// ---- Files and links -----------------------------------------------------

void SftpClient::rename(const std::string& oldPath, const std::string& newPath) {
    // Renaming "/a/x.txt" to an existing directory "/pub" moves it to "/pub/x.txt"; an existing
    // target that is not a directory is refused.
    const std::string from = resolveRemotePath(oldPath);
    const std::string to = resolveRemotePath(newPath);
    std::optional<SftpFileAttributes> existing;
    try {
        // A status error here is taken to mean the target is free, and the plain rename goes
        // ahead; if that fails, its own error reaches the caller.
        existing = channel_->getAttributes(to, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
    } catch (const SftpStatusException&) {
        channel_->renameFile(from, to);
        return;
    }
    if (!isDirectory(*existing))
        throw SftpStatusException(SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS,
                                  newPath + " already exists on the remote filesystem");
    channel_->renameFile(from, common::util::FileUtils::checkEndsWith(to, "/") +
                                   common::util::FileUtils::lastPathElement(from));
}

// The posix form skips the target lookup, so it neither refuses an existing file nor moves into a
// directory: both paths go to the server as resolved.
void SftpClient::rename(const std::string& oldPath, const std::string& newPath, bool posix) {
    if (!posix) {
        rename(oldPath, newPath);
        return;
    }
    common::util::ByteArrayWriter data;
    // The extension's payload is the old path followed by the new one; swapping these lines would
    // reverse the rename.
    data.writeString(resolveRemotePath(oldPath), "UTF-8");
    data.writeString(resolveRemotePath(newPath), "UTF-8");
    const auto bytes = data.toByteArray();
    withChannelErrors([&] {
        const auto id = channel_->sendExtensionMessage(POSIX_RENAME_EXTENSION, bytes);
        channel_->getOKRequestStatus(id, newPath, SftpChannel::describe("EXTENDED", POSIX_RENAME_EXTENSION));
    });
}

void SftpClient::symlink(const std::string& path, const std::string& link) {
    relativeSymlink(resolveRemotePath(path), resolveRemotePath(link));
}

// Only the link's own location is resolved. The target is sent exactly as given, so "../lib" stays
// relative, whereas symlink() resolves it beforehand.
void SftpClient::relativeSymlink(const std::string& target, const std::string& link) {
    channel_->createSymbolicLink(resolveRemotePath(link), target);
}

// Expects a path that is already resolved. It asks for the link's target and judges by the reply
// type: a NAME means a link, any STATUS means false, including one for a missing path.
bool SftpClient::isSymbolicLink(const std::string& actual) {
    // READLINK came with protocol version 3, so older servers are not asked.
    if (channel_->getVersion() < 3) return false;
    return withChannelErrors([&] {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_READLINK);
        packet->writeUINT32(id);
        packet->writeString(actual, channel_->getCharsetEncoding());
        Log::debug("Sending SSH_FXP_READLINK for {}", actual);
        channel_->sendMessage(std::move(packet));
        const auto reply = channel_->getResponse(id, SftpChannel::describe("READLINK", actual));
        if (reply.getType() == SftpChannel::SSH_FXP_NAME) return true;
        if (reply.getType() == SftpChannel::SSH_FXP_STATUS) return false; // not a link
        // A reply of another type breaks the protocol, so the whole channel is closed, not just
        // this request abandoned.
        channel_->close();
        throw common::ssh::SshException("The server responded with an unexpected message!",
                                        common::ssh::SshException::CHANNEL_FAILURE);
    });
}

std::shared_ptr<SftpHandle> SftpClient::openFile(const std::string& path, int32_t flags) {
    return channel_->openFile(resolveRemotePath(path), flags);
}

} // namespace client::sftp
