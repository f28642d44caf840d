/*
 * Decides which connections get a log file of their own and sends log calls to the file of the
 * connection that ConnectionManager reports as current. A connection is tested in open and, if
 * still unlogged, again on two later events, because the peer's identification and the user name
 * may arrive after the start. Settings are read from the default logger context at each decision,
 * so a change affects later decisions but not a file already open. The open files are kept by
 * connection UUID under mutex_ until close takes them out.
 */
#include "orvanta/ssh/ConnectionLoggingContext.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/FileLoggingContext.hpp"
#include "common/logger/Log.hpp"
#include "common/util/DateTimePattern.hpp"
#include "common/util/Decimal.hpp"
#include "common/util/Errors.hpp"
#include "common/util/IOUtils.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"

#include <algorithm>
#include <utility>

namespace orvanta::ssh {
namespace {

using common::logger::Log;
using common::logger::LogLevel;

constexpr std::string_view PREFIX = "zentrope.log.connection";
constexpr std::string_view IDENTIFICATION_PREFIX = "SSH-2.0-";

bool contains(const std::vector<std::string>& entries, const std::string& value) {
    return std::find(entries.begin(), entries.end(), value) != entries.end();
}

// An empty filter, or one without entries, lets every value through.
bool passes(const std::string& filter, const std::string& value) {
    if (filter.empty()) return true;
    const auto entries = ConnectionLoggingContext::splitFilter(filter);
    // Entries must match exactly, including case and blanks: "a, b" holds "a" and " b". A filter
    // of "," has no entries left after splitting and so lets every value through.
    return entries.empty() || contains(entries, value);
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// expanded again and the loop ends.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

int32_t parseMaxFiles(const std::string& text) {
    const auto value = common::util::parseDecimal<int32_t>(text);
    // Text that is not a number stops the start of logging instead of falling back to the default
    // count.
    if (!value) throw common::util::NumberFormatException("For input string: \"" + text + "\"");
    return *value;
}

} // namespace

ConnectionLoggingContext::ConnectionLoggingContext(LogLevel level, std::string managerName)
    : level_(level), managerName_(std::move(managerName)) {}

// Empty entries are dropped at the end but kept elsewhere: "a,,b,," gives "a", "" and "b", and an
// empty filter gives no entries.
std::vector<std::string> ConnectionLoggingContext::splitFilter(const std::string& filter) {
    std::vector<std::string> entries;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = filter.find(',', from);
        entries.push_back(filter.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    while (!entries.empty() && entries.back().empty()) entries.pop_back();
    return entries;
}

std::string ConnectionLoggingContext::sanitise(std::string_view value) {
    // Both names consist of permitted characters, so the loop below would leave them as they are,
    // and they would name a directory.
    if (value == "." || value == "..") return "_";
    std::string out(value);
    for (char& c : out) {
        // A path separator is not in the set, so a value cannot add a directory level. "fe80::1"
        // becomes "fe80__1", and a character of several bytes becomes one underscore for each
        // byte.
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (!safe) c = '_';
    }
    return out;
}

// The general value serves as the default for the manager's own key. For a manager named "main",
// "zentrope.log.connection.main.maxFiles" wins over "zentrope.log.connection.maxFiles", and
// defaultValue counts only when neither is set.
std::string ConnectionLoggingContext::setting(const std::string& suffix, const std::string& defaultValue) const {
    auto& settings = Log::getDefaultContext();
    const std::string global = settings.getProperty(std::string(PREFIX) + suffix, defaultValue);
    return settings.getProperty(std::string(PREFIX) + "." + managerName_ + suffix, global);
}

bool ConnectionLoggingContext::isLoggingConnection(const Connection& connection) const {
    // Without a property for this manager, the level given to the constructor decides: NONE means
    // off, any other level on.
    const std::string on = Log::getDefaultContext().getProperty(std::string(PREFIX) + "." + managerName_,
                                                                level_ != LogLevel::NONE ? "true" : "false");
    if (!std::equal(on.begin(), on.end(), "true", "true" + 4,
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b; }))
        return false;
    // All filters must pass. This one is compared with the host as the connection was asked for,
    // so a numeric address in the filter does not match a connection that was opened by name.
    if (!passes(setting(".remoteAddr", ""), connection.getRemoteHost())) return false;
    if (!passes(setting(".remotePort", ""), std::to_string(connection.getRemotePort()))) return false;
    if (!passes(setting(".localAddr", ""), connection.getLocalAddress())) return false;
    if (!passes(setting(".localPort", ""), std::to_string(connection.getLocalPort()))) return false;

    if (std::string ident = setting(".ident", ""); !ident.empty()) {
        // The prefix is removed once, from the front of the whole filter and not from each entry:
        // "SSH-2.0-Foo,Bar" looks for "Foo" or "Bar" anywhere in the peer's line.
        if (ident.starts_with(IDENTIFICATION_PREFIX)) ident.erase(0, IDENTIFICATION_PREFIX.size());
        const auto fragments = splitFilter(ident);
        const std::string line = connection.getRemoteIdentification();
        if (line.empty()) {
            // The peer has not identified itself yet, so a filter with fragments cannot match;
            // processEvent asks again later.
            if (!fragments.empty()) return false;
        } else if (std::none_of(fragments.begin(), fragments.end(),
                                [&](const std::string& f) { return line.find(f) != std::string::npos; })) {
            return false;
        }
    }

    if (const std::string users = setting(".user", ""); !users.empty()) {
        const auto names = splitFilter(users);
        const auto user = connection.getUsername();
        // A filter that names users rejects the connection as long as its user is unknown.
        if (!user) return names.empty();
        return contains(names, *user);
    }
    return true;
}

void ConnectionLoggingContext::open(const std::shared_ptr<Connection>& connection) {
    // Registered before the test, so that a connection turned down now can still be taken up by a
    // later event. An exception from startLogging leaves this method, whereas processEvent absorbs
    // an IOException.
    connection->addEventListener(shared_from_this());
    if (isLoggingConnection(*connection)) startLogging(connection);
}

void ConnectionLoggingContext::close(const Connection& connection) {
    std::shared_ptr<common::logger::FileLoggingContext> file;
    {
        std::scoped_lock lock(mutex_);
        const auto it = loggers_.find(connection.getUUID());
        if (it == loggers_.end()) return;
        // The entry leaves the map under the lock and the file is closed after it, so other
        // connections can log meanwhile. A log call that already holds the sink keeps the object
        // alive.
        file = std::move(it->second.file);
        loggers_.erase(it);
    }
    file->close();
}

void ConnectionLoggingContext::processEvent(const common::events::Event& event) {
    using common::events::EventCodes;
    // Left open by the start points alone: once the user is known, a user
    // filter and the user placeholder can take effect.
    if (event.getCode() != EventCodes::EVENT_NEGOTIATED_PROTOCOL &&
        event.getCode() != EventCodes::EVENT_AUTHENTICATION_METHODS_RECEIVED)
        return;
    const auto connection = std::dynamic_pointer_cast<Connection>(event.getEventTrigger("CONNECTION"));
    // Spares the filters for a connection that already has its file. It is only a shortcut:
    // startLogging checks again under the lock that also covers the insertion.
    if (!connection || isLogged(connection.get())) return;
    if (!isLoggingConnection(*connection)) return;
    try {
        startLogging(connection);
    } catch (const common::util::IOException&) {
        // The connection goes unlogged; its work goes on.
    }
}

void ConnectionLoggingContext::startLogging(const std::shared_ptr<Connection>& connection) {
    // The constructor's level is the default, passed as its name because settings are text; a
    // ".level" setting overrides it.
    startLogging(connection, Log::levelOf(setting(".level", std::string(common::logger::levelName(level_)))));
}

void ConnectionLoggingContext::startLogging(const std::shared_ptr<Connection>& connection, LogLevel level) {
    {
        std::scoped_lock lock(mutex_);
        // Check, creation and insertion share one lock, so two threads that start the same
        // connection produce one file. If a setting cannot be parsed or the creation throws, no
        // entry is left behind and a later event may try again.
        if (loggers_.contains(connection->getUUID())) return;
        const int32_t maxFiles = parseMaxFiles(setting(".maxFiles", "10"));
        const int64_t maxSize = common::util::IOUtils::fromByteSize(setting(".maxSize", "20MB"));
        auto file = std::make_shared<common::logger::FileLoggingContext>(
            level, std::filesystem::path(fileName(*connection)), maxFiles, maxSize, IDLE_CLOSE_MS,
            common::logger::FileLoggingContext::Links::REFUSE);
        // The level is stored beside the file so that isLogging can answer without asking the
        // sink.
        loggers_.emplace(connection->getUUID(), Sink{level, std::move(file)});
    }
    // A start inside the connection's own work logs the rest of that work too.
    if (ConnectionManager::currentConnection() == connection.get()) Log::setupCurrentContext(shared_from_this());
}

std::string ConnectionLoggingContext::fileName(const Connection& connection) const {
    std::string name = setting(".filenameFormat", "${timestamp}__${uuid}.log");
    const std::string format = setting(".timestampFormat", "yyyy-MM-dd-HH-mm-ss-SSS");
    // The timestamp has two keys: ".timestampPattern" wins, then ".timestampFormat", then the
    // built-in pattern.
    const std::string pattern = setting(".timestampPattern", format);
    const auto user = connection.getUsername();
    const std::pair<std::string_view, std::string> values[] = {
        {"${timestamp}", common::util::DateTimePattern::formatLocal(pattern, std::chrono::system_clock::now())},
        {"${uuid}", connection.getUUID()},
        {"${remotePort}", std::to_string(connection.getRemotePort())},
        {"${remoteAddr}", connection.getRemoteHost()},
        {"${localPort}", std::to_string(connection.getLocalPort())},
        {"${localAddr}", connection.getLocalAddress()},
        {"${ident}", trimmed(connection.getRemoteIdentification())},
        {"${user}", user ? *user : std::string()},
    };
    // Only the values are sanitised, not the format, so directories written in the format stay:
    // "logs/${user}.log" with the user "a/b" gives "logs/a_b.log". Since "$", "{" and "}" are
    // replaced too, an inserted value cannot bring in another placeholder.
    for (const auto& [placeholder, value] : values) replaceAll(name, placeholder, sanitise(value));
    return name;
}

bool ConnectionLoggingContext::isLogged(const common::ssh::SshConnection* connection) const {
    // A null pointer or another kind of connection fails the cast and counts as not logged.
    const auto* own = dynamic_cast<const Connection*>(connection);
    if (!own) return false;
    std::scoped_lock lock(mutex_);
    return loggers_.contains(own->getUUID());
}

std::filesystem::path ConnectionLoggingContext::getLogFile(const Connection& connection) const {
    std::scoped_lock lock(mutex_);
    const auto it = loggers_.find(connection.getUUID());
    // An empty path means that the connection has no open log.
    return it == loggers_.end() ? std::filesystem::path() : it->second.file->getLogFile();
}

// Finds the file for the current connection, or null when there is none or it is not logged. The
// level is written only when a file is found, so callers must preset it. The shared pointer
// returned stays valid after the lock is released, even if close removes the entry.
std::shared_ptr<common::logger::FileLoggingContext> ConnectionLoggingContext::currentSink(LogLevel* level) const {
    const auto* connection = dynamic_cast<const Connection*>(ConnectionManager::currentConnection());
    if (!connection) return nullptr;
    std::scoped_lock lock(mutex_);
    const auto it = loggers_.find(connection->getUUID());
    if (it == loggers_.end()) return nullptr;
    if (level) *level = it->second.level;
    return it->second.file;
}

bool ConnectionLoggingContext::isLogging(LogLevel level) noexcept {
    LogLevel sinkLevel = LogLevel::NONE;
    // The order matters: currentSink fills sinkLevel before the right-hand side reads it.
    return currentSink(&sinkLevel) && common::logger::levelTakes(sinkLevel, level);
}

void ConnectionLoggingContext::log(LogLevel level, std::string_view message, const std::exception_ptr& error,
                                   common::logger::LogArguments arguments) {
    // The sink is looked up anew for each call, so a message goes to the connection current at
    // that moment and is dropped here when that one has no file. The level is left to the sink,
    // which was created with its own.
    if (const auto sink = currentSink(nullptr)) sink->log(level, message, error, arguments);
}

void ConnectionLoggingContext::newline() {
    if (const auto sink = currentSink(nullptr)) sink->newline();
}

void ConnectionLoggingContext::raw(LogLevel level, std::string_view text) {
    // As in log, the lookup releases mutex_ before the sink writes, so a slow write does not hold
    // up other connections.
    if (const auto sink = currentSink(nullptr)) sink->raw(level, text);
}

} // namespace orvanta::ssh
