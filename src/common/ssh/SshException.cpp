#include "common/ssh/SshException.hpp"

#include "common/util/Errors.hpp"

#include <thread>
#include <utility>

namespace common::ssh {
namespace {

std::string chooseMessage(std::optional<std::string> message, const std::exception_ptr& cause) {
    if (message) return std::move(*message);
    if (!cause) return "Unknown cause";
    if (auto own = common::util::messageOf(cause)) return std::move(*own);
    return common::util::typeNameOf(cause);
}

// A nested_exception captures whatever is being handled where it is made, so
// the empty one is made where nothing is: on a thread of its own when the first
// need comes inside a catch block.
const std::nested_exception& noCause() {
    static const std::nested_exception empty = [] {
        if (!std::current_exception()) return std::nested_exception();
        std::optional<std::nested_exception> made;
        std::thread([&made] { made.emplace(); }).join();
        return *made;
    }();
    return empty;
}

std::nested_exception carrying(const std::exception_ptr& cause) {
    if (!cause) return noCause();
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        return std::nested_exception();
    }
}

} // namespace

SshException::SshException(std::optional<std::string> message, int32_t reason, std::exception_ptr cause)
    : std::runtime_error(chooseMessage(std::move(message), cause)), std::nested_exception(carrying(cause)),
      reason_(reason) {}

SshException::SshException(std::optional<std::string> message, int32_t reason)
    : SshException(std::move(message), reason, nullptr) {}

SshException::SshException(std::optional<std::string> message)
    : SshException(std::move(message), INTERNAL_ERROR, nullptr) {}

SshException::SshException(std::optional<std::string> message, std::exception_ptr cause)
    : SshException(std::move(message), INTERNAL_ERROR, std::move(cause)) {}

SshException::SshException(std::exception_ptr cause) : SshException(std::nullopt, INTERNAL_ERROR, std::move(cause)) {}

SshException::SshException(std::exception_ptr cause, int32_t reason)
    : SshException(std::nullopt, reason, std::move(cause)) {}

} // namespace common::ssh
