/*
 * Takes a mutex shared by the threads of this process and then an exclusive flock on a file in the
 * directory, so one holder at a time works there. The mutex comes from a table keyed by the
 * normalised path. The constructor takes it in the initialiser list and the flock in its body; the
 * destructor releases the flock first, and the mutex follows with held_.
 */
#include "torvane/lib/DirectoryLock.hpp"

#include "common/util/Errors.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace torvane::lib {
namespace {

// One mutex per directory for the life of the process; the table only grows,
// by one entry per credentials directory.
std::shared_ptr<std::mutex> mutexFor(const std::filesystem::path& directory) {
    static std::mutex tableMutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> table;
    auto normal = std::filesystem::absolute(directory).lexically_normal();
    // "/a/dir/." normalises to "/a/dir/", which has no file name, so its parent "/a/dir" becomes
    // the key.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
    const std::string key = normal.string(); // "dir", "dir/" and "dir/." are one directory
    std::scoped_lock lock(tableMutex);
    auto& entry = table[key];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file, int error) {
    throw common::util::IOException(what + " " + file.string() + ": " + std::strerror(error));
}

} // namespace

DirectoryLock::DirectoryLock(const std::filesystem::path& directory)
    : mutex_(mutexFor(directory)), held_(*mutex_) {
    const auto file = directory / LOCK_FILE_NAME;
    fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // If this throws, the destructor does not run, but held_ is already built and unlocks the
    // mutex.
    if (!fd_.valid()) fail("Cannot open lock file", file, errno);
    // EINTR means a signal broke the wait, not that locking failed, so the wait starts again.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) fail("Cannot lock", file, errno);
    }
}

DirectoryLock::~DirectoryLock() {
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

} // namespace torvane::lib
