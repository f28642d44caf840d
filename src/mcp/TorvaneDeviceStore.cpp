#include "mcp/TorvaneDeviceStore.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mcp {
namespace {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::filesystem::current_path();
}

} // namespace

TorvaneDeviceStore::TorvaneDeviceStore(std::filesystem::path baseDir) : baseDir_(std::move(baseDir)) {}

TorvaneDeviceStore TorvaneDeviceStore::defaultStore() {
    return TorvaneDeviceStore(homeDirectory() / ".torvane-mcp");
}

} // namespace mcp
