/*
 * Both constructors only supply the text of std::runtime_error; without an argument, what() is an
 * empty string.
 */
#include "common/permissions/UnauthorizedException.hpp"

namespace common::permissions {

UnauthorizedException::UnauthorizedException() : std::runtime_error("") {}

UnauthorizedException::UnauthorizedException(const std::string& message) : std::runtime_error(message) {}

} // namespace common::permissions
