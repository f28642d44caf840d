/*
 * Finds the user's home directory, from the environment first and the password database second.
 * The overload without arguments gathers the real sources and passes them to the one that decides,
 * which calls the lookup only when HOME is null or empty.
 */
#include "common/util/HomeDirectory.hpp"

#include "common/util/Errors.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace common::util {

std::filesystem::path homeDirectory() {
    return homeDirectory(std::getenv("HOME"), ::getuid(), passwordDatabaseHome);
}

std::filesystem::path homeDirectory(const char* home, uid_t uid,
                                    const std::function<std::optional<std::string>(uid_t)>& passwordHome) {
    if (home != nullptr && *home != '\0') return home;
    const std::optional<std::string> entry = passwordHome(uid);
    if (entry && !entry->empty()) return *entry;
    const std::string user = " for uid " + std::to_string(uid);
    throw IOException(std::string("Cannot find the home directory: HOME is ") + (home ? "empty" : "not set") +
                      " and the password database has " + (entry ? "no home directory" : "no entry") + user);
}

std::optional<std::string> passwordDatabaseHome(uid_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    constexpr std::size_t MAX_BUFFER = 1 << 20;
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // The size doubles until it reaches 1 MiB, six rounds from 16384 bytes; an ERANGE after
        // that ends as no entry.
        if (rc == ERANGE && buffer.size() < MAX_BUFFER) { // an entry longer than the platform suggested
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        // pw_dir points into the local buffer, so its text is copied out here. A null one becomes
        // empty text, which the caller can tell apart from a missing entry.
        return std::string(found->pw_dir ? found->pw_dir : "");
    }
}

} // namespace common::util
