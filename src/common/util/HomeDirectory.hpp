#pragma once
// Where the user's own files live.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace common::util {

// HOME when it is set and not empty, else the password database's home for
// the real user. IOException when neither gives a directory: guessing (the
// working directory, say) would put the user's files somewhere unexpected.
std::filesystem::path homeDirectory();

// What homeDirectory decides, from sources given: home is HOME's value (null
// when unset), and passwordHome looks up a uid's home (none when the database
// has no entry for it).
std::filesystem::path homeDirectory(const char* home, uid_t uid,
                                    const std::function<std::optional<std::string>(uid_t)>& passwordHome);

// The home directory of uid's password database entry; none without an entry.
std::optional<std::string> passwordDatabaseHome(uid_t uid);

} // namespace common::util
