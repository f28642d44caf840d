/*
 * Turns numbers, addresses and streamable values into text at the end of the caller's string,
 * leaving what is already there.
 */
#include "common/logger/LogArgument.hpp"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace common::logger::detail {

void appendSigned(std::string& out, long long value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendUnsigned(std::string& out, unsigned long long value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendFloating(std::string& out, double value) {
    char digits[32];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr; // shortest exact form
    out.append(digits, end);
}

void appendAddress(std::string& out, const void* address) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%p", address);
    if (n > 0) out.append(text, static_cast<size_t>(n));
}

void appendStreamed(std::string& out, const void* value, void (*put)(std::ostream&, const void*)) {
    // A fresh stream for each value keeps formatting flags from carrying over to the next
    // argument.
    std::ostringstream os;
    put(os, value);
    out += os.str();
}

} // namespace common::logger::detail
