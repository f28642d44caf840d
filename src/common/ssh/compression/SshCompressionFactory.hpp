#pragma once
// The factory interface of compressions; each SSH context fills its own two tables.
#include "common/ssh/components/ComponentInstanceFactory.hpp"

namespace common::ssh::compression {

class SshCompression;

class SshCompressionFactory : public common::ssh::components::ComponentInstanceFactory<SshCompression> {};

} // namespace common::ssh::compression
