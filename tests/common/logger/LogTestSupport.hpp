/*
 * Lets the logging tests drive a context through files and inspect the outcome. Properties and
 * logs are written and read whole under a TempDir, which has to outlive the use of its paths,
 * eventually() waits for effects of other threads, and count() and messagePart() take the text
 * apart. RecordingContext formats with DefaultLoggerContext::prepareLog() and cuts the message
 * back out with messagePart(), so its entries hold the filled text without date, thread or level.
 */
#pragma once
// Helpers for the logging tests: a private temporary directory, file access,
// scoped process settings and a context that records what reaches it.
#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/LoggerContext.hpp"
#include "common/util/ProcessSettings.hpp"

#include "../util/Eventually.hpp"
#include "../util/SettingsScope.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace log_test {

using namespace std::chrono_literals;

// Made with mkdtemp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zentrope-log-XXXXXX").string();
        // mkdtemp() replaces the trailing XXXXXX in place, so it needs a writable buffer, and
        // path_ may be set only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // A copy would delete the same directory a second time, possibly while the other object is
    // still in use.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
    // A file that does not exist yet reads as an empty string, so tests can poll a log before its
    // first line is written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    // The stream is closed on return, so the text is in the file before the caller goes on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool present(const std::filesystem::path& path) {
    struct stat st;
    // lstat() does not follow links, so a dangling symbolic link counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat st;
    // A failed stat() gives 0, the same as a file without permission bits.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Polls until the condition holds or the time is up, so a broken test fails
// instead of hanging.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    return testsupport::eventually(condition, timeout);
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Resumes behind each hit, so matches do not overlap: "aa" is found twice in "aaaa". The
    // searched text must not be empty, or the search would never advance.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The message part of a formatted line: what follows the level.
inline std::string messagePart(const std::string& line) {
    const size_t bracket = line.find("] ");
    // Searched from the bracket on, so a dash inside the thread name is passed over. "[ main]
    // INFO - x 1 y" gives "x 1 y", and text without these marks comes back unchanged.
    const size_t dash = bracket == std::string::npos ? std::string::npos : line.find(" - ", bracket);
    if (dash == std::string::npos) return line;
    std::string message = line.substr(dash + 3);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

using testsupport::SettingsScope;

// A context at a fixed level that keeps the messages it takes.
class RecordingContext : public common::logger::LoggerContext {
public:
    struct Entry {
        common::logger::LogLevel level;
        std::string message; // placeholders filled
        bool hasError;
    };

    explicit RecordingContext(common::logger::LogLevel level) : level_(level) {}

    void close() override {}
    bool isLogging(common::logger::LogLevel level) noexcept override {
        return common::logger::levelTakes(level_, level);
    }
    void log(common::logger::LogLevel level, std::string_view message, const std::exception_ptr& error,
             common::logger::LogArguments arguments) override {
        // The error is left out of the formatting, since its lines would end up in the message.
        // Entry keeps only whether there was one.
        const std::string line = common::logger::DefaultLoggerContext::prepareLog(level, message, nullptr, arguments);
        std::scoped_lock lock(mutex_);
        entries_.push_back({level, messagePart(line), error != nullptr});
    }
    void newline() override {
        std::scoped_lock lock(mutex_);
        raws_.push_back("\n");
    }
    void raw(common::logger::LogLevel, std::string_view text) override {
        std::scoped_lock lock(mutex_);
        raws_.emplace_back(text);
    }

    std::vector<Entry> entries() {
        std::scoped_lock lock(mutex_);
        return entries_;
    }
    std::vector<std::string> raws() {
        std::scoped_lock lock(mutex_);
        return raws_;
    }

private:
    const common::logger::LogLevel level_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::string> raws_;
};

} // namespace log_test
