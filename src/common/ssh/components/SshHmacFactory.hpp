#pragma once
// The factory interface of packet MACs.
#include "common/ssh/components/ComponentInstanceFactory.hpp"

namespace common::ssh::components {

class SshHmac;

class SshHmacFactory : public ComponentInstanceFactory<SshHmac> {};

} // namespace common::ssh::components
