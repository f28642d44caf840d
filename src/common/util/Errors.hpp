#pragma once
// The error kinds that every subsystem shares. SshException and friends build on these.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace common::util {

// A broken stream, a bad file, data that ends too soon.
class IOException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EOFException : public IOException {
public:
    using IOException::IOException;
};

// A call made with an argument that it cannot use.
class IllegalArgumentException : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Text that does not hold a number of the wanted kind or range.
class NumberFormatException : public IllegalArgumentException {
public:
    using IllegalArgumentException::IllegalArgumentException;
};

// A call made when the object (or the process) is not in a state to serve it.
class IllegalStateException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What an error wraps: the cause its std::nested_exception base holds, or null
// (also for a wrapper made with no cause). Safer than std::rethrow_if_nested,
// which ends the process on a wrapper that holds nothing.
std::exception_ptr causeOf(const std::exception& error) noexcept;

// The qualified type name of an error ("common::util::EOFException"); empty for
// a null pointer.
std::string typeNameOf(const std::exception_ptr& error);

// The error's own message; none when it is empty or the error is no std::exception.
std::optional<std::string> messageOf(const std::exception_ptr& error);

} // namespace common::util
