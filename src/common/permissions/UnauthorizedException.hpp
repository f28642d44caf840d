#pragma once
// A permission that a policy refused (a forward the forwarding policy does not grant).
// Not an SshException: callers tell the two apart.
#include <stdexcept>
#include <string>

namespace common::permissions {

class UnauthorizedException : public std::runtime_error {
public:
    UnauthorizedException();
    explicit UnauthorizedException(const std::string& message);
};

} // namespace common::permissions
