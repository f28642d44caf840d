#pragma once
// The SFTP client of one session: one SftpChannel, a remote working directory
// against which every path is resolved, and the higher operations (recursive
// removal, parent directories, filtered listings, renaming into a directory,
// owner changes) built from the channel's single requests.
//
// No thread of its own: each operation runs on the caller's thread, one
// request after the other. The working directory is copied in and out under
// a lock, so calls from several threads see one value or the other; a
// multi-request operation is still not atomic against another.
//
// What a server lists is bounded: a listing fails past MAX_LISTING_ENTRIES
// entries, MAX_LISTING_BYTES of names and entries (or MAX_EMPTY_PAGES pages without any), and rm's descent past
// MAX_REMOVE_DEPTH directory levels, each with an I/O error that names the bound.
#include "common/sftp/FileTime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::sftp {
class PosixPermissions;
class SftpFileAttributes;
} // namespace common::sftp
namespace orvanta::ssh { class Connection; }
namespace client { class SshClient; }

namespace client::sftp {

class SftpChannel;
class SftpFile;
class SftpHandle;

class SftpClient {
public:
    // Entries one listing may hold, plain or filtered.
    static constexpr std::size_t MAX_LISTING_ENTRIES = 1'000'000;
    // Bytes one listing may hold (rm's walk: all its levels together), each
    // entry counted as its name and its long name, the long name as no less
    // than LISTING_ENTRY_COST: past it "The listing of <path> exceeds 16 MiB".
    static constexpr std::size_t MAX_LISTING_BYTES = std::size_t{16} << 20;
    // What an entry costs at least besides its name: attributes, bookkeeping.
    static constexpr std::size_t LISTING_ENTRY_COST = 128;
    // Pages without entries one listing may send.
    static constexpr std::size_t MAX_EMPTY_PAGES = 1024;
    // Directory levels rm descends below the path it was given.
    static constexpr std::size_t MAX_REMOVE_DEPTH = 1024;
    // The server-side filtered listing of our own.
    static constexpr const char* FILTER_EXTENSION = "open-directory-with-filter@zentrope.dev";
    static constexpr const char* POSIX_RENAME_EXTENSION = "posix-rename@openssh.com";
    // Process settings, read at each use.
    static constexpr const char* DISABLE_SLASH_REMOVAL = "zentrope.disableSlashRemoval";
    static constexpr const char* DISABLE_LOCAL_FILTERING = "zentrope.disableLocalFiltering";

    // Used once, by one thread. No setters for custom roots, channel event
    // listeners or a file-name character set: nothing here sets them.
    class SftpClientBuilder {
    public:
        static SftpClientBuilder create();

        // IllegalStateException "Not connected." for a connection that is not
        // connected, keeping nothing.
        SftpClientBuilder& withConnection(std::shared_ptr<orvanta::ssh::Connection> connection);
        // withConnection with the client's connection.
        SftpClientBuilder& withClient(const client::SshClient& client);
        // The first working directory, stored as given.
        SftpClientBuilder& withRemotePath(std::string path);

        // Opens the channel. IllegalStateException "Either an existing
        // connection or an existing client must be provided." without a
        // connection; the channel's start-up failures pass unchanged.
        std::unique_ptr<SftpClient> build();

    private:
        friend class SftpClient;
        std::shared_ptr<orvanta::ssh::Connection> connection_;
        std::optional<std::string> remotePath_;
    };

    explicit SftpClient(SftpClientBuilder& builder);
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;
    // Closes the channel if nobody did; never throws.
    virtual ~SftpClient();

    // ---- Connection state ----------------------------------------------
    // SshException CONNECTION_CLOSED "The SFTP connection has been closed"
    // once the channel is closed.
    void verifyConnection() const;
    // Closes the channel; failures as SshException.
    void quit();
    // quit, with an SshException raised again inside an SshIOException.
    virtual void close();

    // ---- Paths ---------------------------------------------------------
    // The path to send: absolute, already under the working directory,
    // a Windows drive root or a custom root as it is, else joined to the
    // working directory; then one trailing "/" removed (not from "/"),
    // unless zentrope.disableSlashRemoval is true. Never normalised.
    std::string resolveRemotePath(const std::string& path) const;
    static bool isWindowsRoot(std::string_view path) noexcept;
    bool startsWithCustomRoot(std::string_view path) const noexcept;

    // ---- Working directory -------------------------------------------
    // As stored: possibly empty or relative.
    std::string pwd() const;
    // No or an empty dir: the server's default directory. SftpStatusException
    // SSH_FX_FAILURE "<dir> is not a directory" for a non-directory; a failed
    // cd keeps the old directory.
    void cd(const std::optional<std::string>& dir);
    // REALPATH of the resolved path.
    std::string getAbsolutePath(const std::string& path);

    // ---- Attributes -----------------------------------------------------
    common::sftp::SftpFileAttributes stat(const std::string& path);
    common::sftp::SftpFileAttributes statLink(const std::string& path);
    void chmod(const common::sftp::PosixPermissions& permissions, const std::string& path);
    // Version 3 takes numeric ids only: a name is refused before anything is
    // sent, and the owner-only form keeps the current gid. From version 4 the
    // member not given comes from the file's current attributes.
    void chown(const std::string& owner, const std::string& path);
    void chown(const std::string& owner, const std::string& group, const std::string& path);

    // ---- Directories -----------------------------------------------------
    std::vector<SftpFile> ls();
    // Every entry in the server's order, "." and ".." when sent. I/O errors
    // as SshException INTERNAL_ERROR with the cause.
    std::vector<SftpFile> ls(const std::string& path);
    // Entries whose names match the glob (or, with regexFilter, the regular
    // expression); the server filters when it knows FILTER_EXTENSION, else we
    // do, unless zentrope.disableLocalFiltering (SshException
    // UNSUPPORTED_OPERATION). maximumFiles 0 is no limit; otherwise reading
    // stops after the page that reaches it, the page kept whole.
    std::vector<SftpFile> ls(const std::string& path, const std::string& filter, bool regexFilter,
                             int32_t maximumFiles);
    // The same two listings, each entry handed to `each` as it is read rather
    // than kept: a caller that turns entries into something else holds one form only.
    void ls(const std::string& path, const std::function<void(SftpFile)>& each);
    void ls(const std::string& path, const std::string& filter, bool regexFilter, int32_t maximumFiles,
            const std::function<void(SftpFile)>& each);
    void mkdir(const std::string& dir);
    // Each missing prefix made in turn; an existing prefix must be a directory.
    void mkdirs(const std::string& dir);
    void rmdir(const std::string& dir);
    // The path itself by LSTAT (and READLINK, as some servers answer LSTAT
    // with the target's attributes): anything but a directory, a link
    // included, is removed as it is. A directory needs force when it holds entries, and
    // recurse when it holds directories; with force and without recurse a
    // subdirectory fails the call before anything is removed.
    void rm(const std::string& path, bool force, bool recurse);

    // ---- Files and links -------------------------------------------------
    // Into newPath when it is a directory; SftpStatusException
    // SSH_FX_FILE_ALREADY_EXISTS when it is anything else.
    void rename(const std::string& oldPath, const std::string& newPath);
    // posix: one POSIX_RENAME_EXTENSION request, no check, no fall-back.
    void rename(const std::string& oldPath, const std::string& newPath, bool posix);
    // The link `link` pointing to `path`, both resolved.
    void symlink(const std::string& path, const std::string& link);
    // The target goes out exactly as given.
    void relativeSymlink(const std::string& target, const std::string& link);
    // flags: the sum of SftpChannel::OPEN_*; none added.
    std::shared_ptr<SftpHandle> openFile(const std::string& path, int32_t flags);

    const std::shared_ptr<SftpChannel>& getSftpChannel() const noexcept { return channel_; }

    // ---- Long names ------------------------------------------------------
    // "%9s %d %-9s %-9s %10d %12s %s": permissions, links, owner, group, size,
    // modification time, name. Widths are minimums; nothing is cut.
    static std::string formatLongname(const common::sftp::SftpFileAttributes& attributes, std::string_view name);
    static std::string formatLongname(const common::sftp::SftpFileAttributes& attributes, std::string_view name,
                                      std::chrono::system_clock::time_point now);

    // "MMM dd hh:mm" within 180 days before now (or any time after it), else
    // "MMM dd  yyyy"; local time zone. Empty for no time, or one the platform
    // cannot break down into a date.
    static std::string getModTimeString(const std::optional<common::sftp::FileTime>& time);
    static std::string getModTimeString(const std::optional<common::sftp::FileTime>& time,
                                        std::chrono::system_clock::time_point now);

private:
    void changeOwner(const std::string& owner, const std::optional<std::string>& group, const std::string& path);
    // heldBytes: names' bytes the caller holds already, counted in the bound;
    // listedBytes: those of this listing.
    std::vector<SftpFile> listResolved(const std::string& actual, std::size_t heldBytes = 0,
                                       std::size_t* listedBytes = nullptr);
    // The bytes held after the listing, heldBytes included.
    std::size_t listEach(const std::string& actual, const std::function<void(SftpFile)>& each, std::size_t heldBytes);
    void makeDirectoryResolved(const std::string& actual);
    bool isSymbolicLink(const std::string& actual);

    std::shared_ptr<SftpChannel> channel_;
    mutable std::mutex cwdMutex_;
    std::string cwd_;
    const std::vector<std::string> customRoots_; // none in this system; kept for rule d
};

} // namespace client::sftp
