#pragma once
// The console sink. It writes to standard error: standard output carries the
// MCP stream in stdio mode. The default context calls it under its own lock,
// so its lines never interleave with each other.
#include "common/logger/AbstractLoggingContext.hpp"

namespace common::logger {

class ConsoleLoggingContext : public AbstractLoggingContext {
public:
    explicit ConsoleLoggingContext(LogLevel level) noexcept;

    void close() override {}
    void log(LogLevel level, std::string_view message, const std::exception_ptr& error,
             LogArguments arguments) override;
    void newline() override;
    // The prefix line, the text and a line end.
    void raw(LogLevel level, std::string_view text) override;
};

} // namespace common::logger
