#pragma once
// An operation that is not permitted (a channel that may not be opened, say).
#include <stdexcept>
#include <string>

namespace common::permissions {

class PermissionDeniedException : public std::runtime_error {
public:
    explicit PermissionDeniedException(const std::string& message);
};

} // namespace common::permissions
