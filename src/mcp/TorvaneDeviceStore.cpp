#include "mcp/TorvaneDeviceStore.hpp"

#include "common/util/HomeDirectory.hpp"

#include <utility>

namespace mcp {

TorvaneDeviceStore::TorvaneDeviceStore(std::filesystem::path baseDir) : baseDir_(std::move(baseDir)) {}

TorvaneDeviceStore TorvaneDeviceStore::defaultStore() {
    return TorvaneDeviceStore(common::util::homeDirectory() / ".torvane-mcp");
}

} // namespace mcp
