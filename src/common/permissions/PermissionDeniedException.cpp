/*
 * Hands the message to std::runtime_error, whose what() returns it.
 */
#include "common/permissions/PermissionDeniedException.hpp"

namespace common::permissions {

PermissionDeniedException::PermissionDeniedException(const std::string& message) : std::runtime_error(message) {}

} // namespace common::permissions
