#pragma once
// Log files of their own for selected connections. The manager binds this
// context to the threads that work for a logged connection, and each log call
// there goes to that connection's file when the file's level takes it.
//
// Settings, read through the default context's properties (suffix S below
// first under "zentrope.log.connection" + S, then per manager under
// "zentrope.log.connection.<manager>" + S):
//   zentrope.log.connection.<manager>  on when "true" in any case; default on
//                                      when the manager's level is not NONE
//   .level            the file's level (default the manager's)
//   .remoteAddr .remotePort .localAddr .localPort .ident .user
//                     comma-separated filters; empty lets everything through
//   .filenameFormat   "${timestamp}__${uuid}.log"; also ${remotePort},
//                     ${remoteAddr}, ${localPort}, ${localAddr}, ${ident}, ${user}
//   .maxFiles .maxSize           roll-over: "10" files of "20MB"
//   .timestampFormat .timestampPattern   "yyyy-MM-dd-HH-mm-ss-SSS"
// Every value put into the file name is reduced to letters, digits, ".", "_"
// and "-", and never "." or "..", so the file stays in the directory that the
// format names; the file is opened without following a link at its path.
#include "common/events/EventListener.hpp"
#include "common/logger/LoggerContext.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace common::logger { class FileLoggingContext; }
namespace common::ssh { class SshConnection; }

namespace orvanta::ssh {

class Connection;

// Thread-safe: the map of sinks is guarded by a lock of this context, taken
// after the manager's and the connection's; each sink serialises its writes.
class ConnectionLoggingContext final : public common::logger::LoggerContext,
                                       public common::events::EventListener,
                                       public std::enable_shared_from_this<ConnectionLoggingContext> {
public:
    static constexpr int64_t IDLE_CLOSE_MS = 30000;

    ConnectionLoggingContext(common::logger::LogLevel level, std::string managerName);

    // Listens to the connection's events and starts its log when it is
    // selected. IOException when the file cannot be opened; IllegalArgumentException
    // for a bad ".level", ".maxFiles" or ".maxSize".
    void open(const std::shared_ptr<Connection>& connection);
    // Removes the connection's sink and closes it.
    void close(const Connection& connection);
    // The negotiated-protocol and the authentication events start the log of
    // a connection that is selected now; an I/O error doing so is ignored.
    void processEvent(const common::events::Event& event) override;

    void startLogging(const std::shared_ptr<Connection>& connection);
    void startLogging(const std::shared_ptr<Connection>& connection, common::logger::LogLevel level);
    bool isLoggingConnection(const Connection& connection) const;
    // Whether the connection has a sink here.
    bool isLogged(const common::ssh::SshConnection* connection) const;
    // The connection's log file, empty when it has none.
    std::filesystem::path getLogFile(const Connection& connection) const;

    common::logger::LogLevel getLevel() const noexcept { return level_; }

    // As a logger context: for the calling thread's current connection.
    void close() override {}
    bool isLogging(common::logger::LogLevel level) noexcept override;
    void log(common::logger::LogLevel level, std::string_view message, const std::exception_ptr& error,
             common::logger::LogArguments arguments) override;
    void newline() override;
    void raw(common::logger::LogLevel level, std::string_view text) override;

    // The split of a filter: at ",", entries as written, trailing empty ones dropped.
    static std::vector<std::string> splitFilter(const std::string& filter);
    // A placeholder value made safe for a file name.
    static std::string sanitise(std::string_view value);

private:
    struct Sink {
        common::logger::LogLevel level;
        std::shared_ptr<common::logger::FileLoggingContext> file;
    };

    std::string setting(const std::string& suffix, const std::string& defaultValue) const;
    std::string fileName(const Connection& connection) const;
    std::shared_ptr<common::logger::FileLoggingContext> currentSink(common::logger::LogLevel* level) const;

    const common::logger::LogLevel level_;
    const std::string managerName_;

    mutable std::mutex mutex_;
    std::map<std::string, Sink, std::less<>> loggers_; // by the connection's id
};

} // namespace orvanta::ssh
