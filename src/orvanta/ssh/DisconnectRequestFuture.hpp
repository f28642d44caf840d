#pragma once
// Done, with success, once a transport has closed, whatever ended it.
#include "common/ssh/AbstractRequestFuture.hpp"

namespace orvanta::ssh {

class DisconnectRequestFuture final : public common::ssh::AbstractRequestFuture {};

} // namespace orvanta::ssh
