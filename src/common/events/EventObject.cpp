/*
 * Builds the text form of an event from its run-time type and its source's address.
 */
#include "common/events/EventObject.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace common::events {

std::string EventObject::toString() const {
    int status = 0;
    // The class is polymorphic, so typeid gives the derived type: an Event prints its own name.
    const char* mangled = typeid(*this).name();
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    char address[32];
    std::snprintf(address, sizeof address, "%p", source_);
    return std::string(status == 0 && name ? name.get() : mangled) + "[source=" + address + "]";
}

} // namespace common::events
