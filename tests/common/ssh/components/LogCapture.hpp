#pragma once
// Binds a context to the calling thread (and any thread that joins it) that
// keeps every line as "LEVEL message", placeholders filled.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/Log.hpp"
#include "common/logger/LoggerContext.hpp"
#include "common/util/ProcessSettings.hpp"

namespace testsupport {

class CapturingContext : public common::logger::LoggerContext {
public:
    void close() override {}
    bool isLogging(common::logger::LogLevel level) noexcept override {
        return level != common::logger::LogLevel::NONE;
    }
    void log(common::logger::LogLevel level, std::string_view message, const std::exception_ptr&,
             common::logger::LogArguments arguments) override {
        std::string line(common::logger::levelName(level));
        line += ' ';
        std::size_t from = 0;
        for (const auto& argument : arguments) {
            const std::size_t at = message.find("{}", from);
            if (at == std::string_view::npos) break;
            line.append(message.substr(from, at - from));
            argument.appendTo(line);
            from = at + 2;
        }
        line.append(message.substr(from));
        std::scoped_lock lock(mutex_);
        lines_.push_back(std::move(line));
    }
    void newline() override {}
    void raw(common::logger::LogLevel, std::string_view) override {}

    std::vector<std::string> lines() const {
        std::scoped_lock lock(mutex_);
        return lines_;
    }
    // The lines that start with the level's name, without it.
    std::vector<std::string> lines(common::logger::LogLevel level) const {
        const std::string prefix = std::string(common::logger::levelName(level)) + " ";
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
        return found;
    }
    void clear() {
        std::scoped_lock lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Captures the current thread's lines for its lifetime.
class LogCapture {
public:
    LogCapture() : context_(std::make_shared<CapturingContext>()) { bind(); }
    ~LogCapture() { common::logger::Log::clearCurrentContext(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Binds the same context to another thread; that thread clears it itself.
    void bind() const { common::logger::Log::setupCurrentContext(context_); }

    std::vector<std::string> lines(common::logger::LogLevel level) const { return context_->lines(level); }
    std::vector<std::string> all() const { return context_->lines(); }
    void clear() { context_->clear(); }

private:
    std::shared_ptr<CapturingContext> context_;
};

// Sets a process setting for the scope of a test.
class SettingGuard {
public:
    SettingGuard(std::string name, const std::string& value) : name_(std::move(name)) {
        common::util::ProcessSettings::set(name_, value);
    }
    ~SettingGuard() { common::util::ProcessSettings::remove(name_); }
    SettingGuard(const SettingGuard&) = delete;
    SettingGuard& operator=(const SettingGuard&) = delete;

private:
    std::string name_;
};

} // namespace testsupport
