#pragma once
// One background thread, "FileWatchingService", that watches the directories
// of registered files and calls a file's callback when that file is written
// (closed after writing, or renamed into place).
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace common::logger {

class FileWatchingCallback;

// Thread-safe. Callbacks run on the watcher thread, one at a time, with no
// lock of the service held.
class FileWatchingService {
public:
    // Made, and its thread started, on the first call; lives until the
    // process ends, stopped by a shutdown action. IOException when the
    // platform's watch cannot be opened (the next call tries again).
    static FileWatchingService& getInstance();

    FileWatchingService(const FileWatchingService&) = delete;
    FileWatchingService& operator=(const FileWatchingService&) = delete;

    // Keeps the callback under the file's absolute path (replacing an earlier
    // one) and watches its directory. IOException when the directory cannot
    // be watched; the callback is then not kept.
    void registerFile(const std::filesystem::path& path, std::shared_ptr<FileWatchingCallback> callback);

    // Ends the thread within one turn of its loop, then closes the watch.
    // Any thread may call it, more than once.
    void stopThread() noexcept;

private:
    class Watch;

    FileWatchingService();
    ~FileWatchingService() = delete; // never destroyed: callbacks may run while statics go

    void run() noexcept;
    void readEvents();
    void doOnChange(const std::filesystem::path& path);

    std::atomic<bool> stop_{false};
    std::unique_ptr<Watch> watch_;
    std::mutex mutex_; // the tables below
    std::map<std::filesystem::path, std::shared_ptr<FileWatchingCallback>> registrations_;
    std::map<int, std::filesystem::path> directories_; // by watch descriptor
    std::mutex stopMutex_;
    std::thread thread_;
};

} // namespace common::logger
