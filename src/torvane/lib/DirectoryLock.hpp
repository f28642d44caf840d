#pragma once
// Serialises work on one credentials directory between the threads of this
// process and between processes: one mutex per directory, then flock on a
// lock file inside it. Covers whatever must not run twice at once there
// (creating the key store; checking, refreshing and saving a token).
#include "common/util/UniqueFd.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace torvane::lib {

class DirectoryLock {
public:
    static constexpr const char* LOCK_FILE_NAME = ".lock";

    // Blocks until both locks are held; not re-entrant, so a thread that holds
    // a directory's lock must not take it again. The directory must exist; the lock
    // file is made in it (0600) when missing. IOException when it cannot be
    // opened or locked.
    explicit DirectoryLock(const std::filesystem::path& directory);
    ~DirectoryLock(); // releases flock, then the mutex

    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> held_;
    common::util::UniqueFd fd_;
};

} // namespace torvane::lib
