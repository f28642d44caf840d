#pragma once
// One access-control entry of a version 4 to 6 attribute block. Stored and
// printed only: the client neither interprets nor checks its values.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace common::sftp {

class ACL {
public:
    ACL(int32_t type, int32_t flags, int32_t mask, std::optional<std::string> who)
        : type_(type), flags_(flags), mask_(mask), who_(std::move(who)) {}

    int32_t type() const noexcept { return type_; }
    int32_t flags() const noexcept { return flags_; }
    int32_t mask() const noexcept { return mask_; }
    const std::optional<std::string>& who() const noexcept { return who_; }

    // "ACL [type=0, flags=0, mask=-2147483648, who=null]"
    std::string toString() const;

    friend bool operator==(const ACL&, const ACL&) = default;

private:
    int32_t type_;
    int32_t flags_;
    int32_t mask_;
    std::optional<std::string> who_;
};

} // namespace common::sftp
