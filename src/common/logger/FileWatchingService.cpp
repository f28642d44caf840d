#include "common/logger/FileWatchingService.hpp"

#include "common/logger/FileWatchingCallback.hpp"
#include "common/logger/ThreadName.hpp"
#include "common/util/Errors.hpp"
#include "common/util/IOUtils.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "common/util/UniqueFd.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace common::logger {

using common::util::IOException;

namespace {

// Writes that end with the writer closing the file, and files renamed into
// place (how editors save): each is one save, so one callback.
constexpr uint32_t WATCHED_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr int POLL_MS = 25;

} // namespace

// The platform's watch: one inotify descriptor.
class FileWatchingService::Watch {
public:
    Watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!fd_.valid()) throw IOException(std::string("Cannot open a file watch: ") + std::strerror(errno));
    }

    int add(const std::filesystem::path& directory) {
        if (!fd_.valid()) throw IOException("The file watch is closed");
        const int wd = inotify_add_watch(fd_.get(), directory.c_str(), WATCHED_EVENTS);
        if (wd < 0) throw IOException("Cannot watch " + directory.string() + ": " + std::strerror(errno));
        return wd;
    }
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    common::util::UniqueFd fd_;
};

FileWatchingService& FileWatchingService::getInstance() {
    // A failed first call leaves nothing made; the next one tries again.
    static FileWatchingService* instance = new FileWatchingService();
    return *instance;
}

FileWatchingService::FileWatchingService() : watch_(std::make_unique<Watch>()) {
    thread_ = std::thread([this] { run(); });
    try {
        common::util::ShutdownHooks::add([this] { stopThread(); });
    } catch (const common::util::IllegalStateException&) {
        // Made while the process ends: the thread ends with it.
    }
}

void FileWatchingService::registerFile(const std::filesystem::path& path,
                                       std::shared_ptr<FileWatchingCallback> callback) {
    std::error_code ec;
    const auto file = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) throw IOException("Cannot resolve " + path.string() + ": " + ec.message());
    std::scoped_lock lock(mutex_);
    registrations_[file] = std::move(callback);
    try {
        directories_[watch_->add(file.parent_path())] = file.parent_path();
    } catch (...) {
        registrations_.erase(file);
        throw;
    }
}

void FileWatchingService::stopThread() noexcept {
    stop_.store(true, std::memory_order_release);
    std::scoped_lock lock(stopMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FileWatchingService::run() noexcept {
    ThreadName::set("FileWatchingService");
    try {
        while (!stop_.load(std::memory_order_acquire)) {
            pollfd ready{watch_->fd(), POLLIN, 0};
            const int n = ::poll(&ready, 1, POLL_MS);
            if (n < 0 && errno != EINTR) break;
            if (n > 0) readEvents();
            std::this_thread::yield();
        }
    } catch (...) {
        // Any failure ends the watching quietly; logging goes on without reloads.
    }
    std::scoped_lock lock(mutex_);
    common::util::IOUtils::closeStream(watch_.get());
}

void FileWatchingService::readEvents() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(watch_->fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) throw IOException(std::string("Cannot read the file watch: ") + std::strerror(errno));

        std::vector<std::filesystem::path> changed;
        {
            std::scoped_lock lock(mutex_);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) continue; // events were lost; nothing to name
                const auto dir = directories_.find(event->wd);
                if (dir == directories_.end()) continue; // no longer watched: its events go
                if (event->mask & IN_IGNORED) {
                    directories_.erase(dir);
                    continue;
                }
                if ((event->mask & WATCHED_EVENTS) != 0 && event->len > 0)
                    changed.push_back(dir->second / std::string(event->name));
            }
        }
        for (const auto& path : changed) doOnChange(path);
    }
}

void FileWatchingService::doOnChange(const std::filesystem::path& path) {
    std::shared_ptr<FileWatchingCallback> callback;
    {
        std::scoped_lock lock(mutex_);
        const auto it = registrations_.find(path);
        if (it == registrations_.end()) return; // another file of a watched directory
        callback = it->second;
    }
    try {
        callback->changed(path);
    } catch (...) {
        // A failing callback must not end the watching of the others.
    }
}

} // namespace common::logger
