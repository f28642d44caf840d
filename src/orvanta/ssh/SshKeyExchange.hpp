#pragma once
// A key-exchange method as the context's key-exchange table holds it. The
// operations the transport drives it through come with the methods themselves.
#include "common/ssh/SecureComponent.hpp"

namespace orvanta::ssh {

class SshKeyExchange : public common::ssh::SecureComponent {};

} // namespace orvanta::ssh
