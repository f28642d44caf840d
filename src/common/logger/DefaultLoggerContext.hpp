#pragma once
// The process-wide logging context: loads the logging settings and fans each
// message out to its sinks (console first, then file, each at most once).
#include "common/logger/AbstractLoggingContext.hpp"
#include "common/logger/RootLoggerContext.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace common::logger {

// Thread-safe. The sink list is used under the context's re-entrant lock
// (loading and enabling log through the context while they hold it); each
// sink takes its own lock inside it. getProperty and line formatting take
// neither, since per-connection contexts call them from their own threads.
class DefaultLoggerContext : public RootLoggerContext {
public:
    using Properties = std::map<std::string, std::string>;

    static constexpr int64_t FILE_IDLE_PERIOD_MS = 30000;

    // Takes the properties file's path from the process setting
    // zentrope.log.config (relative to the working directory) and loads.
    // IOException when that path cannot be made absolute.
    DefaultLoggerContext();
    // As the facade builds it: the above, then watching the properties file
    // for changes unless zentrope.log.nothread is "true".
    static std::shared_ptr<DefaultLoggerContext> create();
    ~DefaultLoggerContext() override;

    // The default context holds nothing to release.
    void close() override {}
    bool isLogging(LogLevel level) noexcept override;
    void log(LogLevel level, std::string_view message, const std::exception_ptr& error,
             LogArguments arguments) override;
    void newline() override;
    void raw(LogLevel level, std::string_view text) override;

    // Closes every sink and builds them again from the settings.
    void loadFile() override;
    // Nothing when a console sink is already there.
    void enableConsole(LogLevel level) override;
    // A failure to make the sink is printed on standard error; no sink is added.
    void enableFile(LogLevel level, const std::string& path, int32_t maxFiles, int64_t maxSize) override;
    // From the properties file when it exists, else from the process settings,
    // else the default; then the tokens are filled from the process settings.
    std::string getProperty(const std::string& name, const std::string& defaultValue) const override;

    const std::filesystem::path& getPropertiesFile() const noexcept { return propertiesFile_; }

    // "dd MMM yyyy HH:mm:ss,SSS [thread] LEVEL - message\n", then the error's
    // printed form and one more line end when an error is given.
    static std::string prepareLog(LogLevel level, std::string_view message, const std::exception_ptr& error,
                                  LogArguments arguments);
    // Each "${name}" whose name is set is replaced by its value; others stay.
    static std::string processTokenReplacements(std::string_view value, const Properties& settings);
    // The properties format (ISO 8859-1 with \uXXXX escapes, "#"/"!" comments,
    // backslash continuations); later keys replace earlier ones. An entry with
    // a malformed escape is reported on standard error and skipped.
    static void parseProperties(std::string_view bytes, Properties& into);
    // The type and message of the error, then "Caused by: " lines for its causes.
    static std::string formatError(const std::exception_ptr& error);

private:
    std::shared_ptr<const Properties> loadedProperties() const;
    std::shared_ptr<const Properties> readPropertiesFile() const;
    LogLevel levelSetting(const std::string& name, const std::string& defaultValue) const;
    void updateLevelLimit() noexcept; // under mutex_

    const std::filesystem::path propertiesFile_;

    mutable std::recursive_mutex mutex_; // the sinks; before any sink's lock
    std::vector<std::unique_ptr<AbstractLoggingContext>> sinks_;

    // Swapped whole by a load, so a reader holds the old or the new table.
    // Null: there is no properties file and the process settings serve.
    mutable std::mutex propertiesMutex_;
    std::shared_ptr<const Properties> properties_;
};

} // namespace common::logger
