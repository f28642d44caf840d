#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace mcp {

// Whether destructive file operations need an explicit confirmation.
class DestructivePolicy {
public:
    enum Value : int32_t { PROMPT = 0, ALLOW = 1 };

    constexpr DestructivePolicy(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }

    // ALLOW only for "allow" in any case; anything else, blanks included, is PROMPT.
    static DestructivePolicy fromCli(const std::optional<std::string>& text);
    static const std::array<DestructivePolicy, 2>& values();
    const char* name() const noexcept;

private:
    Value value_;
};

} // namespace mcp
