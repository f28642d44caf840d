// Feeds the server URL normaliser arbitrary text. A refusal is an invalid-argument
// error with one of its fixed messages; an accepted URL is canonical: normalising it
// again gives it back unchanged.
#include "torvane/lib/ServerUrlNormalizer.hpp"

#include "common/util/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using common::util::IllegalArgumentException;
using torvane::lib::ServerUrlNormalizer;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool knownMessage(std::string_view message, std::string_view input) {
    for (const char* fixed : {"Server URL cannot be blank", "Server URL scheme must be http or https",
                              "Server URL must include a host", "Server URL must not include a path",
                              "Server URL must not include user-info, query, or fragment"})
        if (message == fixed) return true;
    // what() is C text: an input with a NUL shows up to it.
    const std::string invalid = "Invalid server URL: " + std::string(input);
    return message == std::string_view(invalid).substr(0, invalid.find('\0'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const std::string url = ServerUrlNormalizer::normalize(input);
        check(url.starts_with("https://") || url.starts_with("http://"));
        check(ServerUrlNormalizer::normalize(url) == url);
    } catch (const IllegalArgumentException& e) {
        check(knownMessage(e.what(), input));
    }
    return 0; // anything else escapes: a finding
}
