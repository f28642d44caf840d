#pragma once
// Everything that receives log messages: the sinks, the default context and
// the transport's per-connection context.
#include "common/logger/LogArgument.hpp"
#include "common/logger/LogLevel.hpp"

#include <exception>
#include <string_view>

namespace common::logger {

class LoggerContext {
public:
    virtual ~LoggerContext() = default;

    // Releases what the context holds; closing twice does nothing more.
    virtual void close() = 0;
    // Whether a message of that level would be written. Cheap: asked before
    // every message is built.
    virtual bool isLogging(LogLevel level) noexcept = 0;
    // One formatted line, the error's printed form after it when given.
    virtual void log(LogLevel level, std::string_view message, const std::exception_ptr& error,
                     LogArguments arguments) = 0;
    // A line end, whatever the level.
    virtual void newline() = 0;
    // The line prefix for the level, a line end, then the text.
    virtual void raw(LogLevel level, std::string_view text) = 0;
};

} // namespace common::logger
