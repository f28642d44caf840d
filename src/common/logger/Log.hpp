#pragma once
// The logging facade of the SSH subsystems. A message goes to the thread's
// current context when one is bound and takes its level, else to the
// process-wide default context, which is built on first use.
//
// Callers test the level before they build an expensive message:
//     if (Log::isDebugEnabled()) Log::debug("{}: sent {}", name, describe(packet));
// A plain call with cheap arguments is fine too: a message that no context
// takes costs a thread-local read and two atomic loads, no lock and no
// allocation. Logging never fails its caller.
#include "common/logger/LogArgument.hpp"
#include "common/logger/LogLevel.hpp"
#include "common/logger/LoggerContext.hpp"
#include "common/logger/RootLoggerContext.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

namespace common::logger {

class DefaultLoggerContext;

class Log {
public:
    using Level = LogLevel;

    // True when the thread's current context takes the level, or else the
    // default context does (which is built when missing).
    static bool isLevelEnabled(Level level) noexcept;
    static bool isErrorEnabled() noexcept { return isLevelEnabled(Level::ERROR); }
    static bool isWarnEnabled() noexcept { return isLevelEnabled(Level::WARN); }
    static bool isInfoEnabled() noexcept { return isLevelEnabled(Level::INFO); }
    static bool isDebugEnabled() noexcept { return isLevelEnabled(Level::DEBUG); }
    static bool isTraceEnabled() noexcept { return isLevelEnabled(Level::TRACE); }

    // "{}" in the message takes the arguments' text forms in order; error,
    // when not null, is printed after the line.
    template <class... A>
    static void log(Level level, std::string_view message, const std::exception_ptr& error, const A&... args) {
        if (isLevelEnabled(level)) write(level, message, error, args...);
    }

    template <class... A>
    static void error(std::string_view message, const std::exception_ptr& error, const A&... args) {
        log(Level::ERROR, message, error, args...);
    }
    template <class... A>
    static void error(std::string_view message, const A&... args) {
        log(Level::ERROR, message, nullptr, args...);
    }
    template <class... A>
    static void warn(std::string_view message, const std::exception_ptr& error, const A&... args) {
        log(Level::WARN, message, error, args...);
    }
    template <class... A>
    static void warn(std::string_view message, const A&... args) {
        log(Level::WARN, message, nullptr, args...);
    }
    template <class... A>
    static void info(std::string_view message, const std::exception_ptr& error, const A&... args) {
        log(Level::INFO, message, error, args...);
    }
    template <class... A>
    static void info(std::string_view message, const A&... args) {
        log(Level::INFO, message, nullptr, args...);
    }
    template <class... A>
    static void debug(std::string_view message, const std::exception_ptr& error, const A&... args) {
        log(Level::DEBUG, message, error, args...);
    }
    template <class... A>
    static void debug(std::string_view message, const A&... args) {
        log(Level::DEBUG, message, nullptr, args...);
    }
    template <class... A>
    static void trace(std::string_view message, const std::exception_ptr& error, const A&... args) {
        log(Level::TRACE, message, error, args...);
    }
    template <class... A>
    static void trace(std::string_view message, const A&... args) {
        log(Level::TRACE, message, nullptr, args...);
    }

    // A block of text (a dump) after a prefix line; with newline the line is
    // then ended through the same context.
    static void raw(Level level, std::string_view text, bool newline = true) noexcept;

    // Built on the first call. IllegalStateException (with the I/O error
    // nested) when building fails; nothing is kept and the next call tries again.
    static DefaultLoggerContext& getDefaultContext();

    // The thread's binding, made and removed by the transport's connection
    // manager around each task of a connection. Only the owning thread reads it.
    static void setupCurrentContext(std::shared_ptr<LoggerContext> context) noexcept;
    static void clearCurrentContext() noexcept;
    static LoggerContext* getCurrentContext() noexcept { return current_; }

    // One of the six upper-case names; IllegalArgumentException otherwise.
    static Level levelOf(std::string_view name);

private:
    template <class... A>
    static void write(Level level, std::string_view message, const std::exception_ptr& error, const A&... args) {
        const std::array<LogArgument, sizeof...(A)> list{LogArgument(args)...};
        dispatch(level, message, error, LogArguments(list.data(), list.size()));
    }

    static bool defaultIsLogging(Level level) noexcept;
    static void dispatch(Level level, std::string_view message, const std::exception_ptr& error,
                         LogArguments arguments) noexcept;

    static constinit inline thread_local LoggerContext* current_ = nullptr;
    static inline std::atomic<RootLoggerContext*> root_{nullptr}; // set once, never cleared
};

inline bool Log::isLevelEnabled(Level level) noexcept {
    if (LoggerContext* current = current_; current != nullptr && current->isLogging(level)) [[unlikely]]
        return true;
    const RootLoggerContext* root = root_.load(std::memory_order_acquire);
    if (root != nullptr && static_cast<int32_t>(level) > root->levelLimit()) [[likely]]
        return false;
    return defaultIsLogging(level);
}

} // namespace common::logger
