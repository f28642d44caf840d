/*
 * Builds the exception; the base copies the message text before message_ takes it by move.
 */
#include "common/ssh/ChannelOpenException.hpp"

#include <utility>

namespace common::ssh {

ChannelOpenException::ChannelOpenException(std::optional<std::string> message, int32_t reason)
    : std::runtime_error(message.value_or("")), message_(std::move(message)), reason_(reason) {}

} // namespace common::ssh
