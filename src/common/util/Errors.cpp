/*
 * Looks inside an error for its cause, its type name and its message. typeNameOf and messageOf
 * rethrow the pointer they are given and catch it again at once, so the error does not leave them.
 * Both answer a null pointer before that, because rethrowing needs a real exception.
 */
#include "common/util/Errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace common::util {
namespace {

std::string demangle(const char* mangled) {
    int status = 0;
    // The demangled text is allocated with malloc, so free has to release it.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

} // namespace

std::exception_ptr causeOf(const std::exception& error) noexcept {
    // A cross-cast: std::nested_exception is no relative of std::exception, so the object's
    // dynamic type decides whether it is there.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    return nested ? nested->nested_ptr() : nullptr;
}

std::string typeNameOf(const std::exception_ptr& error) {
    if (!error) return {};
    // Rethrowing is the only portable way to reach the dynamic type behind the pointer.
    try {
        std::rethrow_exception(error);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : std::string("unknown");
    }
}

std::optional<std::string> messageOf(const std::exception_ptr& error) {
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

} // namespace common::util
