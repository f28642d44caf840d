#pragma once
// The process-wide context behind the facade: settings, sinks and the highest
// level any sink takes, which the facade reads without a lock.
#include "common/logger/LoggerContext.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace common::logger {

class RootLoggerContext : public LoggerContext {
public:
    // Reads the settings again and rebuilds the sinks.
    virtual void loadFile() = 0;
    virtual void enableConsole(LogLevel level) = 0;
    virtual void enableFile(LogLevel level, const std::string& path, int32_t maxFiles, int64_t maxSize) = 0;
    // The setting's value (or the default) with its "${name}" tokens filled.
    virtual std::string getProperty(const std::string& name, const std::string& defaultValue) const = 0;

    // The highest level number some sink takes, -1 with no sink. A message
    // above it is refused without asking the sinks; a stale value only
    // decides whether one message is formatted.
    int32_t levelLimit() const noexcept { return levelLimit_.load(std::memory_order_relaxed); }

protected:
    void setLevelLimit(int32_t limit) noexcept { levelLimit_.store(limit, std::memory_order_relaxed); }

private:
    std::atomic<int32_t> levelLimit_{-1};
};

} // namespace common::logger
