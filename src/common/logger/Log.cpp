#include "common/logger/Log.hpp"

#include "common/logger/DefaultLoggerContext.hpp"
#include "common/util/Errors.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace common::logger {
namespace {

// Keeps the context of the thread's raw slot alive while it is bound.
thread_local std::shared_ptr<LoggerContext> boundContext;
// Set while this thread builds the default context: its own log calls then
// find no context instead of building a second one.
thread_local bool building = false;

std::recursive_mutex& creationLock() {
    static auto* lock = new std::recursive_mutex; // outlives every logging thread
    return *lock;
}

// Never destroyed: threads may log while static objects go.
std::shared_ptr<DefaultLoggerContext>* defaultHolder = nullptr;

std::atomic<bool> failureReported{false};

// Once: a broken set-up would otherwise print at every log call.
void reportFailure(const std::exception_ptr& error) {
    if (failureReported.exchange(true)) return;
    std::string text = "Logging is unavailable\n" + DefaultLoggerContext::formatError(error);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

DefaultLoggerContext& Log::getDefaultContext() {
    if (auto* root = root_.load(std::memory_order_acquire)) return static_cast<DefaultLoggerContext&>(*root);
    std::scoped_lock lock(creationLock());
    if (auto* root = root_.load(std::memory_order_acquire)) return static_cast<DefaultLoggerContext&>(*root);
    if (building) throw common::util::IllegalStateException("The default logging context is being built");

    building = true;
    struct Done {
        ~Done() { building = false; }
    } done;
    std::shared_ptr<DefaultLoggerContext> context;
    try {
        context = DefaultLoggerContext::create();
    } catch (const std::exception& e) {
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
    defaultHolder = new std::shared_ptr<DefaultLoggerContext>(context);
    root_.store(context.get(), std::memory_order_release);
    return *context;
}

bool Log::defaultIsLogging(Level level) noexcept {
    if (building) return false;
    try {
        return getDefaultContext().isLogging(level);
    } catch (...) {
        reportFailure(std::current_exception());
        return false;
    }
}

void Log::dispatch(Level level, std::string_view message, const std::exception_ptr& error,
                   LogArguments arguments) noexcept {
    try {
        if (LoggerContext* current = current_; current != nullptr && current->isLogging(level)) {
            current->log(level, message, error, arguments);
            return;
        }
        if (building) return;
        getDefaultContext().log(level, message, error, arguments);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void Log::raw(Level level, std::string_view text, bool newline) noexcept {
    try {
        LoggerContext* target = current_;
        if (target == nullptr || !target->isLogging(level)) {
            if (building) return;
            target = &getDefaultContext();
        }
        target->raw(level, text);
        if (newline) target->newline();
    } catch (...) {
    }
}

void Log::setupCurrentContext(std::shared_ptr<LoggerContext> context) noexcept {
    auto previous = std::exchange(boundContext, std::move(context));
    current_ = boundContext.get();
    previous.reset(); // after the slot holds the new one
}

void Log::clearCurrentContext() noexcept {
    current_ = nullptr;
    auto previous = std::move(boundContext);
    boundContext.reset();
}

Log::Level Log::levelOf(std::string_view name) {
    static constexpr std::array<Level, 6> LEVELS = {Level::NONE, Level::ERROR, Level::WARN,
                                                    Level::INFO, Level::DEBUG, Level::TRACE};
    for (Level level : LEVELS)
        if (levelName(level) == name) return level;
    throw common::util::IllegalArgumentException("No log level named " + std::string(name));
}

} // namespace common::logger
