#pragma once
// How the request operations report channel failures: the SshException that an
// SshIOException carries in its place, any other I/O error as an SshException
// of reason 5 with the error's message and the error as cause. Status errors
// and SshException pass unchanged, and so do a wait's end by cancellation or
// by the reply bound: the caller (and the tool) tells those apart by type.
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"

#include <exception>
#include <optional>
#include <string>

namespace client::sftp {

template <class F>
decltype(auto) withChannelErrors(F&& body) {
    try {
        return body();
    } catch (const common::ssh::SshIOException& e) {
        throw e.getRealException();
    } catch (const common::util::CancelledException&) {
        throw;
    } catch (const common::util::ReplyTimeoutException&) {
        throw;
    } catch (const common::util::IOException&) {
        // No message of its own: the cause's, or its type's name when it has none.
        throw common::ssh::SshException(std::nullopt, common::ssh::SshException::INTERNAL_ERROR,
                                        std::current_exception());
    }
}

// As withChannelErrors, but the new SshException's message is the name of the
// I/O error's type.
template <class F>
decltype(auto) withChannelErrorsNamed(F&& body) {
    try {
        return body();
    } catch (const common::ssh::SshIOException& e) {
        throw e.getRealException();
    } catch (const common::util::CancelledException&) {
        throw;
    } catch (const common::util::ReplyTimeoutException&) {
        throw;
    } catch (const common::util::IOException&) {
        const auto cause = std::current_exception();
        throw common::ssh::SshException(common::util::typeNameOf(cause), common::ssh::SshException::INTERNAL_ERROR,
                                        cause);
    }
}

} // namespace client::sftp
