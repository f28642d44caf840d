#pragma once
// The file sink: appends lines to a log file, follows the file when another
// program deletes or replaces it, reopens it after an idle period, rolls it
// over to numbered files past its size limit, and backs off after a failed write.
#include "common/logger/AbstractLoggingContext.hpp"
#include "common/util/ShutdownHooks.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace common::util {
class RandomAccessOutputStream;
}

namespace common::logger {

// Thread-safe: a re-entrant lock of its own covers each write (idle check,
// reopen, roll-over check, write, failure handling), close and the shutdown
// action; it is taken after the default context's lock, never before it.
// isLogging reads two atomics only.
class FileLoggingContext : public AbstractLoggingContext {
public:
    // Whether a symbolic link at the file's own path is followed or refused
    // (the process's log refuses it, so a planted link cannot redirect it).
    enum class Links { FOLLOW, REFUSE };

    static constexpr std::chrono::milliseconds RETRY_DELAY{5000};
    static constexpr size_t WRITER_BUFFER_SIZE = 65536;

    // Creates the missing directories (0700) and opens the file (created
    // 0600). An idle period of 0 or less never closes the file for idleness.
    // IOException when the file cannot be opened.
    FileLoggingContext(LogLevel level, std::filesystem::path logFile, int32_t maxFiles, int64_t maxSize,
                       int64_t idlePeriodMs, Links links = Links::FOLLOW);
    FileLoggingContext(const FileLoggingContext&) = delete;
    FileLoggingContext& operator=(const FileLoggingContext&) = delete;
    ~FileLoggingContext() override;

    // The level rule, and the sink is healthy or its retry time has come.
    bool isLogging(LogLevel level) noexcept override;
    void log(LogLevel level, std::string_view message, const std::exception_ptr& error,
             LogArguments arguments) override;
    // The prefix line (buffered), then the text; no line end follows.
    void raw(LogLevel level, std::string_view text) override;
    void newline() override;
    // Flushes and closes the file; the next write opens it again.
    void close() override;

    const std::filesystem::path& getLogFile() const noexcept { return logFile_; }

protected:
    // The monotonic clock of the idle and retry times.
    virtual std::chrono::steady_clock::time_point now() const noexcept;
    // Opens the file for reading and writing at its end, creating it when
    // missing, makes an existing regular file 0600 and reads its identity.
    // IOException when any of it fails. Under the lock.
    virtual void createLogFile();

private:
    struct FileKey {
        dev_t device;
        ino_t inode;
        bool operator==(const FileKey&) const = default;
    };
    // Lets the shutdown action reach the sink only while it exists.
    struct ShutdownGuard {
        std::mutex mutex;
        FileLoggingContext* sink;
    };

    void logToFile(std::string_view text, bool flush);
    void maybeCloseIfIdle(std::chrono::steady_clock::time_point time);
    void ensureOpen();
    void checkRollingLog();
    void reopen();
    void writeText(std::string_view text, bool flush);
    void tryRecover(std::string_view text, bool flush) noexcept;
    void closeLog() noexcept;

    const std::filesystem::path logFile_; // absolute
    const int32_t maxFiles_;
    const int64_t maxSize_;
    const std::chrono::milliseconds idlePeriod_;
    const Links links_;

    std::recursive_mutex mutex_;
    // Present together or absent together.
    std::unique_ptr<common::util::RandomAccessOutputStream> file_;
    std::string writer_; // encoded text not yet in the file
    std::optional<FileKey> fileKey_;

    std::optional<std::chrono::steady_clock::time_point> lastWrite_;
    std::atomic<bool> healthy_{true};
    std::atomic<int64_t> retryAt_{0}; // steady clock, nanoseconds

    std::shared_ptr<ShutdownGuard> guard_;
    std::optional<common::util::ShutdownHooks::Id> hook_;
};

} // namespace common::logger
