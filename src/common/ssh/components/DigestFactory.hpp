#pragma once
// The factory interface of digests; each answers to its dashed and undashed name.
#include "common/ssh/components/ComponentInstanceFactory.hpp"

namespace common::ssh::components {

class Digest;

class DigestFactory : public ComponentInstanceFactory<Digest> {};

} // namespace common::ssh::components
