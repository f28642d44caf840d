#pragma once
// Thrown by message processing to stop the reader until pending output has
// been written. Carries no message.
#include <exception>

namespace common::nio {

class WriteOperationRequest : public std::exception {
public:
    const char* what() const noexcept override { return "WriteOperationRequest"; }
};

} // namespace common::nio
