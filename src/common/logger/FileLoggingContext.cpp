/*
 * Appends log text to one file and copes with that file being deleted, replaced, too large, idle
 * or failing. Text passes through logToFile, which under the mutex closes an idle file, opens one
 * if needed, compares it with what is at the path and then writes. An error is reported on
 * standard error, sets a retry time and leads to one immediate attempt to reopen and write again.
 * If that fails too, text is dropped until the retry time. A shutdown hook closes the file through
 * a shared guard that can outlive the sink.
 */
#include "common/logger/FileLoggingContext.hpp"

#include "common/logger/DefaultLoggerContext.hpp"
#include "common/util/Errors.hpp"
#include "common/util/IOUtils.hpp"
#include "common/util/RandomAccessOutputStream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace common::logger {

using common::util::IOException;

namespace {

// Resolved once at construction, so a later change of working directory does not move the log.
std::filesystem::path absolutePath(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) throw IOException("Cannot resolve log file " + path.string() + ": " + ec.message());
    return absolute.lexically_normal();
}

// Missing directories are made 0700; a failure shows when the file is opened.
void makeDirectories(const std::filesystem::path& dir) {
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        // A directory that is already there gives EEXIST and the walk goes on; for /srv/a/b the
        // prefixes /srv, /srv/a and /srv/a/b are tried in turn.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// Plain integers let the retry time be kept in an atomic and compared without the mutex.
int64_t ticks(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

} // namespace

FileLoggingContext::FileLoggingContext(LogLevel level, std::filesystem::path logFile, int32_t maxFiles,
                                       int64_t maxSize, int64_t idlePeriodMs, Links links)
    : AbstractLoggingContext(level),
      logFile_(absolutePath(logFile)),
      maxFiles_(maxFiles),
      maxSize_(maxSize),
      idlePeriod_(idlePeriodMs),
      links_(links) {
    struct stat st;
    if (::lstat(logFile_.c_str(), &st) != 0) makeDirectories(logFile_.parent_path());
    {
        std::scoped_lock lock(mutex_);
        FileLoggingContext::createLogFile();
    }
    // The hook holds the guard and not the sink. Its action may still run after the sink is gone,
    // and it then finds a null pointer under the guard's mutex.
    guard_ = std::make_shared<ShutdownGuard>();
    guard_->sink = this;
    try {
        hook_ = common::util::ShutdownHooks::add([guard = guard_] {
            std::scoped_lock lock(guard->mutex);
            if (guard->sink != nullptr) guard->sink->close();
        });
    } catch (const common::util::IllegalStateException&) {
        // The process is already ending; the destructor closes the file.
    }
}

FileLoggingContext::~FileLoggingContext() {
    {
        // Waits for a shutdown action that is closing this sink right now.
        std::scoped_lock lock(guard_->mutex);
        // Must come before the hook is removed: from here on an action that starts late does
        // nothing. The guard's mutex is released before remove is called.
        guard_->sink = nullptr;
    }
    if (hook_) {
        try {
            common::util::ShutdownHooks::remove(*hook_);
        } catch (...) {
            // Shutdown has begun: the action finds the sink gone.
        }
    }
    std::scoped_lock lock(mutex_);
    closeLog();
}

std::chrono::steady_clock::time_point FileLoggingContext::now() const noexcept {
    // A steady clock keeps the idle and retry periods right when the wall clock is changed.
    return std::chrono::steady_clock::now();
}

bool FileLoggingContext::isLogging(LogLevel level) noexcept {
    if (!levelTakes(getLevel(), level)) return false;
    // Takes no mutex. After a failure it answers false until the retry time, which spares callers
    // the work on lines that logToFile would drop, and then true so that a new attempt is made.
    return healthy_.load(std::memory_order_acquire) || ticks(now()) >= retryAt_.load(std::memory_order_acquire);
}

void FileLoggingContext::log(LogLevel level, std::string_view message, const std::exception_ptr& error,
                             LogArguments arguments) {
    if (!levelTakes(getLevel(), level)) return;
    logToFile(DefaultLoggerContext::prepareLog(level, message, error, arguments), true);
}

void FileLoggingContext::raw(LogLevel level, std::string_view text) {
    if (!levelTakes(getLevel(), level)) return;
    // The prefix is buffered without a flush, so it normally goes out in one write with the text
    // that follows.
    logToFile(DefaultLoggerContext::prepareLog(level, "", nullptr, {}), false);
    logToFile(text, true);
}

void FileLoggingContext::newline() { logToFile("\n", true); }

void FileLoggingContext::close() {
    std::scoped_lock lock(mutex_);
    closeLog();
}

void FileLoggingContext::logToFile(std::string_view text, bool flush) {
    std::scoped_lock lock(mutex_);
    const auto time = now();
    // Relaxed loads are enough here, because these two values are stored under the mutex held by
    // this call.
    if (!healthy_.load(std::memory_order_relaxed) && ticks(time) < retryAt_.load(std::memory_order_relaxed)) return;
    try {
        // The order matters: the idle check may close the file, ensureOpen brings it back, and
        // checkRollingLog needs an open file to compare with the path.
        maybeCloseIfIdle(time);
        ensureOpen();
        checkRollingLog();
        if (!file_) return;
        writeText(text, flush);
        lastWrite_ = time;
        healthy_.store(true, std::memory_order_release);
    } catch (...) {
        const auto error = std::current_exception();
        std::string report = "Failed to log to " + logFile_.filename().string() + "\n";
        report += DefaultLoggerContext::formatError(error);
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
        // Stored before healthy_ is cleared, so a thread in isLogging that sees the sink unhealthy
        // also sees the new retry time and not an older one.
        retryAt_.store(ticks(time + RETRY_DELAY), std::memory_order_release);
        healthy_.store(false, std::memory_order_release);
        tryRecover(text, flush);
    }
}

void FileLoggingContext::maybeCloseIfIdle(std::chrono::steady_clock::time_point time) {
    // No timer is involved: an idle file is closed when the next text arrives, and ensureOpen then
    // opens the path afresh. A period of 0 or less turns this off, and before the first write
    // there is nothing to measure.
    if (idlePeriod_.count() > 0 && lastWrite_ && time - *lastWrite_ >= idlePeriod_) closeLog();
}

void FileLoggingContext::ensureOpen() {
    if (file_ && file_->isOpen()) return;
    closeLog();
    createLogFile();
    healthy_.store(true, std::memory_order_release);
}

void FileLoggingContext::checkRollingLog() {
    if (!file_) return;
    // When links are refused, a link planted at the path is a replacement.
    struct stat atPath;
    // lstat looks at a link itself, stat at the file it leads to. The choice matches the
    // O_NOFOLLOW flag in createLogFile.
    const int found = links_ == Links::REFUSE ? ::lstat(logFile_.c_str(), &atPath) : ::stat(logFile_.c_str(), &atPath);
    if (found != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            throw IOException("Cannot read the attributes of " + logFile_.string() + ": " + std::strerror(errno));
        reopen(); // deleted: a new, empty file takes its place
        return;
    }
    // Device and inode together identify a file. A rename by another program leaves the open
    // descriptor on the old file, and the differing key reveals it.
    const FileKey pathKey{atPath.st_dev, atPath.st_ino};
    if (fileKey_ && *fileKey_ != pathKey) {
        reopen(); // replaced: follow the file now at the path
        return;
    }
    struct stat opened;
    if (::fstat(file_->fd(), &opened) != 0)
        throw IOException("Cannot read the length of " + logFile_.string() + ": " + std::strerror(errno));
    const int64_t length = opened.st_size;
    if (length > atPath.st_size && !fileKey_) {
        reopen(); // cannot tell the two files apart
        return;
    }
    // With a known identity the file is opened for appending, so each write
    // already lands at the reported end.
    if (length > maxSize_) {
        // Closing first sends buffered text to the old file before rollover works on the path;
        // createLogFile then starts the new one.
        closeLog();
        common::util::IOUtils::rollover(logFile_, maxFiles_);
        createLogFile();
    }
}

void FileLoggingContext::reopen() {
    closeLog();
    createLogFile();
}

void FileLoggingContext::createLogFile() {
    // O_APPEND puts each write at the current end of the file, even when another process appends
    // to it as well.
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
    if (links_ == Links::REFUSE) flags |= O_NOFOLLOW;
    const int fd = ::open(logFile_.c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == ELOOP && links_ == Links::REFUSE)
            throw IOException("Cannot open log file " + logFile_.string() + ": it is a symbolic link");
        throw IOException("Cannot open log file " + logFile_.string() + ": " + std::strerror(errno));
    }
    auto file = std::make_unique<common::util::RandomAccessOutputStream>(fd);
    // A file left by someone else may be readable by others; a device such as
    // /dev/null is not ours to change.
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw IOException("Cannot read the attributes of " + logFile_.string() + ": " + std::strerror(errno));
    // The mode given to open applies to a new file alone and is narrowed by the umask, so the mode
    // is compared and set here for a file that already existed too.
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        throw IOException("Cannot make log file " + logFile_.string() + " private: " + std::strerror(errno));
    // Members change after the checks have passed, so a throw above leaves them as they were.
    file_ = std::move(file);
    writer_.clear();
    fileKey_ = FileKey{st.st_dev, st.st_ino};
}

void FileLoggingContext::writeText(std::string_view text, bool flush) {
    writer_ += text;
    // Unflushed text waits in the buffer until a flush or until WRITER_BUFFER_SIZE is reached.
    if (!flush && writer_.size() < WRITER_BUFFER_SIZE) return;
    try {
        file_->write(writer_);
    } catch (...) {
        // Dropped on failure, because tryRecover is given the current text again and would
        // otherwise write it twice. Text buffered by earlier calls is lost with it.
        writer_.clear();
        throw;
    }
    writer_.clear();
}

// Runs under the mutex held by logToFile, with one attempt and no loop. Success clears the
// unhealthy state at once, so the retry delay has no effect then.
void FileLoggingContext::tryRecover(std::string_view text, bool flush) noexcept {
    try {
        closeLog();
        createLogFile();
        if (!file_) return;
        writeText(text, flush);
        lastWrite_ = now();
        healthy_.store(true, std::memory_order_release);
    } catch (...) {
        // Not healthy until the retry time.
    }
}

// Can be called again with no file open. It tries to write what is still buffered and ignores a
// failure, then resets file, buffer and key together so that none describes a file no longer open.
void FileLoggingContext::closeLog() noexcept {
    if (file_) {
        if (!writer_.empty() && file_->isOpen()) {
            try {
                file_->write(writer_);
            } catch (...) {
            }
        }
        common::util::IOUtils::closeStream(file_.get());
    }
    file_.reset();
    writer_.clear();
    fileKey_.reset();
}

} // namespace common::logger
