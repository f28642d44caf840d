/*
 * Writes log lines to standard error, dropping those its level does not take and leaving the line
 * format to the default context.
 */
#include "common/logger/ConsoleLoggingContext.hpp"

#include "common/logger/DefaultLoggerContext.hpp"

#include <cstdio>
#include <string>

namespace common::logger {
namespace {

// One stdio call per text keeps a line whole among other writers of stderr.
void put(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

ConsoleLoggingContext::ConsoleLoggingContext(LogLevel level) noexcept : AbstractLoggingContext(level) {}

void ConsoleLoggingContext::log(LogLevel level, std::string_view message, const std::exception_ptr& error,
                                LogArguments arguments) {
    if (!isLogging(level)) return;
    put(DefaultLoggerContext::prepareLog(level, message, error, arguments));
}

void ConsoleLoggingContext::newline() { put("\n"); }

void ConsoleLoggingContext::raw(LogLevel level, std::string_view text) {
    if (!isLogging(level)) return;
    // prepareLog ends the prefix with a line end, so the text starts on the next line. Joining
    // both first lets one put write the whole block.
    std::string block = DefaultLoggerContext::prepareLog(level, "", nullptr, {});
    block.append(text);
    block += '\n';
    put(block);
}

} // namespace common::logger
