#pragma once
// No channel class answers a channel type.
#include <stdexcept>
#include <string>

namespace common::ssh {

class UnsupportedChannelException : public std::runtime_error {
public:
    explicit UnsupportedChannelException(const std::string& message);
};

} // namespace common::ssh
