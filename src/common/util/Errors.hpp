#pragma once
// The error kinds that every subsystem shares. SshException and friends build on these.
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

} // namespace common::util
