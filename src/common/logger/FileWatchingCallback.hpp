#pragma once
// Told when a watched file was modified; called on the watcher thread.
#include <filesystem>

namespace common::logger {

class FileWatchingCallback {
public:
    virtual ~FileWatchingCallback() = default;
    // The full path of the modified file.
    virtual void changed(const std::filesystem::path& path) = 0;
};

} // namespace common::logger
