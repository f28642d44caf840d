/*
 * Takes the SshException by value and moves it into place, leaving the I/O message empty.
 */
#include "common/ssh/SshIOException.hpp"

#include <utility>

namespace common::ssh {

SshIOException::SshIOException(SshException real) : common::util::IOException(""), real_(std::move(real)) {}

} // namespace common::ssh
