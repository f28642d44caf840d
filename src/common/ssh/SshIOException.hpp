#pragma once
// Carries an SshException through operations that may fail only with I/O errors.
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

namespace common::ssh {

// Has no message of its own: the real error is the one to report. Code that
// expects SshException unwraps it with getRealException and throws that.
class SshIOException : public common::util::IOException {
public:
    explicit SshIOException(SshException real);

    const SshException& getRealException() const noexcept { return real_; }

private:
    SshException real_;
};

} // namespace common::ssh
