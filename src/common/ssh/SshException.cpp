#include "common/ssh/SshException.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace common::ssh {
namespace {

std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string chooseMessage(std::optional<std::string> message, const std::exception_ptr& cause) {
    if (message) return std::move(*message);
    if (cause) return SshException::typeName(cause);
    return "Unknown cause";
}

} // namespace

SshException::SshException(std::optional<std::string> message, int32_t reason, std::exception_ptr cause)
    : std::runtime_error(chooseMessage(std::move(message), cause)), reason_(reason), cause_(std::move(cause)) {}

SshException::SshException(std::optional<std::string> message, int32_t reason)
    : SshException(std::move(message), reason, nullptr) {}

SshException::SshException(std::optional<std::string> message)
    : SshException(std::move(message), INTERNAL_ERROR, nullptr) {}

SshException::SshException(std::optional<std::string> message, std::exception_ptr cause)
    : SshException(std::move(message), INTERNAL_ERROR, std::move(cause)) {}

SshException::SshException(std::exception_ptr cause)
    : SshException(messageOf(cause), INTERNAL_ERROR, cause) {}

SshException::SshException(std::exception_ptr cause, int32_t reason)
    : SshException(cause ? std::optional<std::string>(typeName(cause)) : std::nullopt, reason, cause) {}

std::string SshException::typeName(const std::exception_ptr& error) {
    if (!error) return {};
    // Rethrowing is the only portable way to reach the dynamic type behind the pointer.
    try {
        std::rethrow_exception(error);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : std::string("unknown");
    }
}

std::optional<std::string> SshException::messageOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const char* text = e.what();
        if (text && *text) return std::string(text);
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace common::ssh
