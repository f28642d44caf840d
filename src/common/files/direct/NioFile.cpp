/*
 * Implements local files on POSIX calls and std::filesystem. Construction normalises the path and,
 * with the sandbox on, checks it against home; later queries go back to the file system by that
 * path. Children and resolved paths pass through the same constructor with the same home, factory
 * and flag, so the check covers them too. The streams own their descriptor and keep the path only
 * to name it in errors.
 */
#include "common/files/direct/NioFile.hpp"

#include "common/files/FileNotFoundException.hpp"
#include "common/files/direct/NioFileFactory.hpp"
#include "common/logger/Log.hpp"
#include "common/permissions/PermissionDeniedException.hpp"
#include "common/sftp/FileTime.hpp"
#include "common/sftp/PosixPermissions.hpp"
#include "common/util/Errors.hpp"
#include "common/util/UniqueFd.hpp"
#include "common/util/UnsignedInteger64.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace common::files::direct {
namespace {

using common::sftp::SftpFileAttributes;
using common::util::IOException;
using common::util::UniqueFd;

// The error is passed by value, so later calls may change errno without harm.
// FileNotFoundException is itself an IOException, so a handler for the latter catches both and
// must come second.
[[noreturn]] void throwError(int error, const std::filesystem::path& path) {
    if (error == ENOENT) throw FileNotFoundException(path.string());
    throw IOException(path.string() + ": " + std::strerror(error));
}

bool statFollowing(const std::filesystem::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// The symlink case needs a mode from lstat, because stat would report the link's target instead.
int32_t typeCode(mode_t mode) {
    if (S_ISLNK(mode)) return SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK;
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode))
        return SftpFileAttributes::SSH_FILEXFER_TYPE_SPECIAL;
    if (S_ISDIR(mode)) return SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;
    if (S_ISREG(mode)) return SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR;
    return SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN;
}

// The database's name, or the number as text when it has no entry.
std::string ownerName(uid_t uid) {
    // The strings of the entry live in this buffer, so the name has to become a std::string before
    // the function returns. Any failed lookup, also one whose entry outgrows the buffer, ends in
    // the number: uid 1000 gives "1000".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_name;
    return std::to_string(gid);
}

class FdInputStream : public InputStream {
public:
    FdInputStream(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    int64_t read(std::span<uint8_t> target) override {
        if (!fd_.valid()) throw IOException("Stream closed");
        // A read into an empty target returns 0, which the test below would take for the end of
        // the file.
        if (target.empty()) return 0;
        while (true) {
            const ssize_t n = ::read(fd_.get(), target.data(), target.size());
            if (n > 0) return n;
            if (n == 0) return -1;
            // EINTR means a signal came before any byte was read, so the loop simply tries again.
            if (errno != EINTR) throwError(errno, path_);
        }
    }
    void close() override { fd_.reset(); }

private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

class FdOutputStream : public OutputStream {
public:
    FdOutputStream(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    void write(std::span<const uint8_t> bytes) override {
        if (!fd_.valid()) throw IOException("Stream closed");
        // The kernel may take fewer bytes than offered: if 4 of 10 are written, the next round
        // offers the other 6. After a failure midway the earlier bytes stay in the file.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throwError(errno, path_);
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }
    void close() override {
        if (!fd_.valid()) return;
        // A failed close can mean lost data (NFS, quotas): report it.
        const int fd = fd_.release();
        // The stream has already given up the descriptor, so a throw here cannot lead to a second
        // close of a number that may be in use again. For the same reason EINTR is not retried:
        // Linux has freed the descriptor by then.
        if (::close(fd) != 0 && errno != EINTR) throwError(errno, path_);
    }

private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

std::filesystem::path resolved(const std::filesystem::path& home, const std::string& text) {
    if (text.empty()) return home;
    return home / text; // an absolute text replaces home
}

} // namespace

// Works on the text, so the path need not exist. "/a/b/../c/" becomes "/a/c/" and then "/a/c"; the
// size test leaves "/" whole. The sandbox comparison and getName() both count on there being no
// slash at the end.
std::filesystem::path NioFile::normalise(const std::filesystem::path& path) {
    auto normal = std::filesystem::absolute(path).lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

NioFile::NioFile(const std::string& path, std::shared_ptr<const NioFileFactory> factory, std::filesystem::path home,
                 bool sandbox)
    : NioFile(resolved(home, path), std::move(factory), home, sandbox) {}

NioFile::NioFile(const std::filesystem::path& path, std::shared_ptr<const NioFileFactory> factory,
                 std::filesystem::path home, bool sandbox)
    : path_(normalise(path)), home_(std::move(home)), factory_(std::move(factory)), sandbox_(sandbox) {
    if (sandbox_) {
        const std::string base = normalise(home_).string();
        const std::string mine = path_.string();
        // A shared prefix is not enough, the next character must be a slash: home "/srv/a" admits
        // "/srv/a/x" but not "/srv/ab". The root is its own case because it already ends in the
        // slash.
        const bool inside = mine == base || (mine.size() > base.size() && mine.compare(0, base.size(), base) == 0 &&
                                             (base == "/" || mine[base.size()] == '/'));
        if (!inside) {
            std::error_code ec;
            // The resolved home serves only the message. When it cannot be resolved, that error is
            // thrown in place of the denial.
            const auto real = std::filesystem::canonical(home_, ec);
            if (ec) throwError(ec.value(), home_);
            throw common::permissions::PermissionDeniedException(
                "You cannot access paths outside of the sandbox path " + real.string() + ". The path " +
                path.string() + " was requested.");
        }
    }
    // A missing path passes, since createFolder() and getOutputStream() need an object for what is
    // not there yet.
    if (exists()) (void)getAttributes();
}

// Any failure of stat counts as absence, so a dangling link or a parent directory that may not be
// searched gives false as well.
bool NioFile::exists() const {
    struct stat st{};
    return statFollowing(path_, st);
}

bool NioFile::isDirectory() const {
    struct stat st{};
    return statFollowing(path_, st) && S_ISDIR(st.st_mode);
}

bool NioFile::isFile() const {
    struct stat st{};
    return statFollowing(path_, st) && S_ISREG(st.st_mode);
}

std::string NioFile::getName() const {
    if (path_ == path_.root_path()) return "";
    return path_.filename().string();
}

int64_t NioFile::length() const {
    struct stat st{};
    if (!statFollowing(path_, st)) throwError(errno, path_);
    return st.st_size;
}

sftp::SftpFileAttributes NioFile::getAttributes() const {
    // This check follows links while lstat below does not: a dangling link counts as missing, but
    // a link to a directory is described as a symlink with the link's own size. A path that
    // vanishes between the two calls fails with its path as the message.
    if (!exists()) throw FileNotFoundException("");
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) throwError(errno, path_);
    auto builder = SftpFileAttributes::SftpFileAttributesBuilder::ofType(typeCode(st.st_mode), "UTF-8");
    builder.withSize(common::util::UnsignedInteger64(static_cast<uint64_t>(st.st_size)));
    // lstat gives the POSIX attributes too: this file system always has them.
    builder.withGroup(groupName(st.st_gid));
    builder.withUsername(ownerName(st.st_uid));
    builder.withLastAccessTime(sftp::FileTime::of(st.st_atim.tv_sec, static_cast<uint64_t>(st.st_atim.tv_nsec)));
    builder.withLastModifiedTime(sftp::FileTime::of(st.st_mtim.tv_sec, static_cast<uint64_t>(st.st_mtim.tv_nsec)));
    sftp::PosixPermissions::PosixPermissionsBuilder permissions;
    // Keeps the nine permission bits and drops the file type, set-id and sticky bits: 0104755
    // becomes 0755.
    permissions.withBitmaskFlags(st.st_mode & 0777);
    builder.withPermissions(sftp::PosixPermissions(permissions));
    return builder.build();
}

std::vector<NioFile> NioFile::getChildren() const {
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) throwError(errno, path_);
    std::vector<NioFile> children;
    // Making a child reads its attributes and can throw, which fails the whole listing. The
    // exception is held here so that closedir runs first.
    std::exception_ptr failure;
    try {
        while (true) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end. It must be cleared each round, as making the previous child may have set it.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) throwError(errno, path_);
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            children.emplace_back(path_ / name, factory_, home_, sandbox_);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (::closedir(dir) != 0) {
        const int error = errno;
        if (!failure) throwError(error, path_);
        // The first failure is the one to report.
        common::logger::Log::debug("Closing the listing of {} failed after an earlier failure: {}", path_.string(),
                                   std::string(std::strerror(error)));
    }
    if (failure) std::rethrow_exception(failure);
    return children;
}

bool NioFile::createFolder() const {
    std::error_code ec;
    // Links are not followed, so a dangling link gives false here although exists() denies it.
    if (std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return false;
    return std::filesystem::create_directories(path_, ec) && !ec;
}

std::unique_ptr<InputStream> NioFile::getInputStream() const {
    // O_CLOEXEC keeps the descriptor from programs this process starts.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throwError(errno, path_);
    return std::make_unique<FdInputStream>(std::move(fd), path_);
}

std::unique_ptr<OutputStream> NioFile::getOutputStream() const {
    // An existing file is emptied at this open, before any write. The mode 0644, less the umask,
    // applies only to a newly created file.
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throwError(errno, path_);
    return std::make_unique<FdOutputStream>(std::move(fd), path_);
}

std::unique_ptr<OutputStream> NioFile::outputStreamOf(UniqueFd fd, std::filesystem::path path) {
    return std::make_unique<FdOutputStream>(std::move(fd), std::move(path));
}

// Resolves against this path, not home: on "/srv/a", "b" gives "/srv/a/b", an empty text gives
// "/srv/a" again, and "/c" replaces the path altogether.
NioFile NioFile::resolveFile(const std::string& path) const { return NioFile(resolved(path_, path), factory_, home_, sandbox_); }

// Hands the exception back instead of throwing it, so the caller decides when to rethrow.
std::exception_ptr NioFile::translateException(const std::filesystem::filesystem_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory)
        return std::make_exception_ptr(FileNotFoundException(error.path1().string()));
    return std::make_exception_ptr(error);
}

} // namespace common::files::direct
