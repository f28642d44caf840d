/*
 * Stores a sink's fixed level and answers isLogging by handing both levels to levelTakes.
 */
#include "common/logger/AbstractLoggingContext.hpp"

namespace common::logger {

AbstractLoggingContext::AbstractLoggingContext(LogLevel level) noexcept : level_(level) {}

bool AbstractLoggingContext::isLogging(LogLevel level) noexcept { return levelTakes(level_, level); }

} // namespace common::logger
