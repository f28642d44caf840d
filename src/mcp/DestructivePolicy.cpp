/*
 * Maps a command-line text to a policy and back to a name, falling back to PROMPT whenever the
 * input or value is not recognised.
 */
#include "mcp/DestructivePolicy.hpp"

#include <algorithm>
#include <cctype>

namespace mcp {

DestructivePolicy DestructivePolicy::fromCli(const std::optional<std::string>& text) {
    static constexpr std::string_view allow = "allow";
    // Equal lengths are required before the comparison, which walks both texts by the length of
    // the first.
    if (!text || text->size() != allow.size()) return PROMPT;
    const bool same = std::equal(text->begin(), text->end(), allow.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    return same ? ALLOW : PROMPT;
}

const std::array<DestructivePolicy, 2>& DestructivePolicy::values() {
    static constexpr std::array<DestructivePolicy, 2> all{PROMPT, ALLOW};
    return all;
}

const char* DestructivePolicy::name() const noexcept {
    switch (value_) {
    case PROMPT: return "PROMPT";
    case ALLOW: return "ALLOW";
    }
    return "PROMPT";
}

} // namespace mcp
