#pragma once
// What every cipher, MAC, public-key type and key-exchange method reports about itself.
#include "common/ssh/SecurityLevel.hpp"

#include <cstdint>
#include <string>

namespace common::ssh {

// The three answers never change for the life of a component: tables sort and
// filter on them.
class SecureComponent {
public:
    virtual ~SecureComponent() = default;
    virtual std::string getAlgorithm() const = 0;      // the SSH name
    virtual int32_t getPriority() const = 0;           // higher is preferred
    virtual SecurityLevel getSecurityLevel() const = 0;
};

} // namespace common::ssh
