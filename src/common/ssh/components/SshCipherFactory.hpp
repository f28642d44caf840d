#pragma once
// The factory interface of packet ciphers.
#include "common/ssh/components/ComponentInstanceFactory.hpp"

namespace common::ssh::components {

class SshCipher;

class SshCipherFactory : public ComponentInstanceFactory<SshCipher> {};

} // namespace common::ssh::components
