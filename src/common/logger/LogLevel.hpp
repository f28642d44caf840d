#pragma once
// The log levels, in rising order of detail. A context at level L takes a
// message of level M when M's number is at most L's.
#include <cstdint>
#include <string_view>

namespace common::logger {

enum class LogLevel : int32_t { NONE = 0, ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

constexpr bool levelTakes(LogLevel contextLevel, LogLevel messageLevel) noexcept {
    return static_cast<int32_t>(messageLevel) <= static_cast<int32_t>(contextLevel);
}

// The name a level is printed and configured as.
constexpr std::string_view levelName(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::NONE: return "NONE";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::WARN: return "WARN";
    case LogLevel::INFO: return "INFO";
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::TRACE: return "TRACE";
    }
    return "NONE"; // not a level of ours: print something harmless
}

} // namespace common::logger
