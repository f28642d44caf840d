#pragma once
// A host name that does not exist, or exists without an address.
#include "common/util/Errors.hpp"

namespace common::net {

// The resolver said the name is unknown; a resolver that could not answer
// (a time-out, a failing server) raises a plain IOException instead.
class UnknownHostException : public common::util::IOException {
public:
    using IOException::IOException;
};

} // namespace common::net
