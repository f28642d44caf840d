/*
 * Hands the message to std::runtime_error unchanged and adds no state.
 */
#include "common/ssh/UnsupportedChannelException.hpp"

namespace common::ssh {

UnsupportedChannelException::UnsupportedChannelException(const std::string& message) : std::runtime_error(message) {}

} // namespace common::ssh
