#pragma once
// Where the enrolment credentials live: a folder under the user's home directory.
#include <filesystem>

namespace mcp {

class TorvaneDeviceStore {
public:
    explicit TorvaneDeviceStore(std::filesystem::path baseDir);

    // Rooted at ".torvane-mcp" in the user's home directory; reads and creates
    // nothing. IOException when there is no home directory to find.
    static TorvaneDeviceStore defaultStore();

    const std::filesystem::path& baseDir() const noexcept { return baseDir_; }

private:
    std::filesystem::path baseDir_;
};

} // namespace mcp
