#pragma once
// The base of the sinks: a level fixed when the sink is made.
#include "common/logger/LoggerContext.hpp"

namespace common::logger {

class AbstractLoggingContext : public LoggerContext {
public:
    explicit AbstractLoggingContext(LogLevel level) noexcept;

    LogLevel getLevel() const noexcept { return level_; }
    // The level rule alone; a sink with more to check overrides it.
    bool isLogging(LogLevel level) noexcept override;

private:
    const LogLevel level_;
};

} // namespace common::logger
