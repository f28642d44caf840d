#pragma once
// The factory interface of public-key types (certificate types included).
#include "common/ssh/components/ComponentInstanceFactory.hpp"

namespace common::ssh::components {

class SshPublicKey;

class SshPublicKeyFactory : public ComponentInstanceFactory<SshPublicKey> {};

} // namespace common::ssh::components
