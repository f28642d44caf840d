/*
 * Builds the logging sinks from a properties file or the process settings, sends messages to them
 * and formats the lines they write. A load closes the old sinks, publishes a fresh settings table,
 * then adds a console and a file sink where the settings ask for them. Logging calls walk the sink
 * list under a recursive mutex, and the sinks come back to prepareLog for their text. Settings are
 * read through a second, briefly held mutex that guards a shared table pointer. The create
 * function also registers a callback that runs the load again when the properties file changes.
 */
#include "common/logger/DefaultLoggerContext.hpp"

#include "common/logger/ConsoleLoggingContext.hpp"
#include "common/logger/FileLoggingContext.hpp"
#include "common/logger/FileWatchingCallback.hpp"
#include "common/logger/FileWatchingService.hpp"
#include "common/logger/Log.hpp"
#include "common/logger/ThreadName.hpp"
#include "common/util/Errors.hpp"
#include "common/util/IOUtils.hpp"
#include "common/util/ProcessSettings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

namespace common::logger {

using common::util::IOException;
using common::util::ProcessSettings;

namespace {

constexpr std::string_view CONFIG_SETTING = "zentrope.log.config";
// Fixed English names, so the timestamp does not depend on the process locale as strftime's %b
// would.
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Setting bit 0x20 lowers an ASCII capital, so "TRUE" and "True" match too. The size must be
// exactly 4: "true " with a trailing blank, which the properties parser keeps, counts as false.
bool isTrue(std::string_view text) {
    return text.size() == 4 && std::equal(text.begin(), text.end(), "true",
                                          [](char a, char b) { return (a | 0x20) == b; });
}

void printOnStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Goes straight to standard error rather than through the sinks, because it reports trouble met
// while those are being set up or their settings read.
void printTrace(std::string_view what, const std::exception_ptr& error) {
    std::string text(what);
    if (!text.empty()) text += '\n';
    text += DefaultLoggerContext::formatError(error);
    printOnStderr(text);
}

std::filesystem::path propertiesPath() {
    const std::string name = ProcessSettings::get(std::string(CONFIG_SETTING), "logging.properties");
    std::error_code ec;
    auto path = std::filesystem::absolute(name, ec);
    if (ec) throw IOException("Cannot resolve the logging properties file " + name + ": " + ec.message());
    // The path is made absolute once, so a later change of working directory does not move it.
    // Normalizing turns /srv/app/../log.properties into /srv/log.properties.
    return path.lexically_normal();
}

// The date part changes once a second; each thread keeps its own, so no
// formatter state is shared between threads.
void appendTimestamp(std::string& out) {
    using namespace std::chrono;
    const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Rounds down for times before 1970 as well, which keeps millis in 0 to 999: -1 ms gives
    // second -1 and millis 999, where plain division would give second 0 and millis -1.
    const int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const int millis = static_cast<int>(ms - second * 1000);
    // No real second equals INT64_MIN, so a thread's first call fills its cache.
    thread_local int64_t cachedSecond = INT64_MIN;
    thread_local char cached[40];
    thread_local int cachedLength = 0;
    if (second != cachedSecond) {
        const time_t t = static_cast<time_t>(second);
        std::tm local{};
        localtime_r(&t, &local);
        cachedLength = std::snprintf(cached, sizeof cached, "%02d %s %04d %02d:%02d:%02d", local.tm_mday,
                                     MONTHS[static_cast<size_t>(local.tm_mon) % 12], local.tm_year + 1900,
                                     local.tm_hour, local.tm_min, local.tm_sec);
        if (cachedLength < 0) cachedLength = 0;
        cachedSecond = second;
    }
    out.append(cached, static_cast<size_t>(cachedLength));
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ",%03d", millis);
    out += fraction;
}

// Aligns to the right: "INFO" at width 6 becomes two blanks and "INFO". Text longer than the width
// is kept whole and shifts the rest of the line.
void appendPadded(std::string& out, std::string_view text, size_t width) {
    if (text.size() < width) out.append(width - text.size(), ' ');
    out += text;
}

// Rethrowing is how the object behind the pointer is reached. The error must not be null, which
// formatError checks before it calls. Null comes back when the error carries no nested one, and
// that ends the chain of causes.
std::exception_ptr causeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::nested_exception& e) {
        return e.nested_ptr();
    } catch (...) {
        return nullptr;
    }
}

std::string printedType(const std::exception_ptr& error) {
    std::string type = common::util::typeNameOf(error);
    // std::throw_with_nested wraps the thrown type; show the type that was meant.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    // "std::_Nested_exception<app::Failure>" is shown as "app::Failure". Names without this
    // wrapper pass unchanged.
    if (type.starts_with(wrapper) && type.ends_with('>'))
        type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
    return type;
}

// Emits one to four bytes by the size of the code point: 0xE9 takes the second branch and gives C3
// A9. Surrogates must not reach this function; toUtf8 joins or replaces them first.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16 units (ISO 8859-1 bytes and \u escapes) to UTF-8; a surrogate
// without its partner becomes U+FFFD.
std::string toUtf8(const std::u16string& units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of i keeps the low half from being read again as a lone
            // surrogate.
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// Returns -1 for a character that is no hex digit, which unescape takes as a malformed escape.
int hexValue(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escapes of a key or value: \uXXXX, \t \n \r \f, and \x for any other x.
// False for a malformed \u escape.
bool unescape(std::u16string_view in, std::string& result) {
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c != u'\\' || i + 1 >= in.size()) {
            out += c;
            continue;
        }
        c = in[++i];
        if (c == u'u') {
            // Here i stands on the "u", so four more characters must follow it. On a false return
            // the caller's result is left untouched.
            if (in.size() - i - 1 < 4) return false;
            char16_t value = 0;
            for (int k = 0; k < 4; ++k) {
                const int digit = hexValue(in[++i]);
                if (digit < 0) return false;
                // Each digit shifts the earlier ones up by four bits: 0, 0, 4, 1 ends as 0x41, the
                // letter A.
                value = static_cast<char16_t>((value << 4) | digit);
            }
            out += value;
        } else if (c == u't') {
            out += u'\t';
        } else if (c == u'n') {
            out += u'\n';
        } else if (c == u'r') {
            out += u'\r';
        } else if (c == u'f') {
            out += u'\f';
        } else {
            out += c;
        }
    }
    result = toUtf8(out);
    return true;
}

// Line ends are not listed, because parseProperties has already cut the text at them.
bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\f'; }

// A callback that reloads its context when its properties file changes; the
// context may be gone by then.
class ReloadOnChange : public FileWatchingCallback {
public:
    ReloadOnChange(std::weak_ptr<DefaultLoggerContext> context, std::filesystem::path file)
        : context_(std::move(context)), file_(std::move(file)) {}

    void changed(const std::filesystem::path& path) override {
        if (path != file_) return;
        // Locking the weak pointer keeps the context alive for the length of the reload. A strong
        // pointer held here would keep the context alive for as long as the callback itself
        // exists.
        if (auto context = context_.lock()) context->loadFile();
    }

private:
    std::weak_ptr<DefaultLoggerContext> context_;
    std::filesystem::path file_;
};

} // namespace

// The path must be set before loadFile runs, since the load reads it. The other members are
// constructed by then as well.
DefaultLoggerContext::DefaultLoggerContext() : propertiesFile_(propertiesPath()) { loadFile(); }

std::shared_ptr<DefaultLoggerContext> DefaultLoggerContext::create() {
    auto context = std::make_shared<DefaultLoggerContext>();
    // Asked after the constructor has loaded the settings, so the switch can stand in the
    // properties file itself.
    if (!isTrue(context->getProperty("zentrope.log.nothread", "false"))) {
        try {
            // Registration needs the finished shared pointer to make the weak one, which is why it
            // happens here and not in the constructor. If it fails, the error is printed and the
            // context is returned without watching.
            FileWatchingService::getInstance().registerFile(
                context->propertiesFile_, std::make_shared<ReloadOnChange>(context, context->propertiesFile_));
        } catch (...) {
            printTrace("Logging context could not be initialized!", std::current_exception());
        }
    }
    return context;
}

DefaultLoggerContext::~DefaultLoggerContext() {
    std::scoped_lock lock(mutex_);
    for (auto& sink : sinks_) {
        // Each close has its own try block, so a sink that throws neither keeps the next from
        // closing nor lets an exception leave the destructor.
        try {
            sink->close();
        } catch (...) {
        }
    }
}

// True as soon as one sink would take the level. The sinks still test it themselves in log, as
// their levels may differ.
bool DefaultLoggerContext::isLogging(LogLevel level) noexcept {
    std::scoped_lock lock(mutex_);
    return std::any_of(sinks_.begin(), sinks_.end(), [&](const auto& sink) { return sink->isLogging(level); });
}

void DefaultLoggerContext::log(LogLevel level, std::string_view message, const std::exception_ptr& error,
                               LogArguments arguments) {
    // Holding the lock over the whole loop gives the sinks the same order of messages. Each sink
    // gets the unformatted parts and prepares its own line, so two sinks may show slightly
    // different milliseconds.
    std::scoped_lock lock(mutex_);
    for (auto& sink : sinks_) {
        try {
            sink->log(level, message, error, arguments);
        } catch (...) {
            // One sink's trouble keeps no other from the line.
        }
    }
}

// Carries no level, so the line end goes to the sinks whatever their levels are.
void DefaultLoggerContext::newline() {
    std::scoped_lock lock(mutex_);
    for (auto& sink : sinks_) {
        try {
            sink->newline();
        } catch (...) {
        }
    }
}

void DefaultLoggerContext::raw(LogLevel level, std::string_view text) {
    std::scoped_lock lock(mutex_);
    for (auto& sink : sinks_) {
        try {
            sink->raw(level, text);
        } catch (...) {
        }
    }
}

// The lock is held throughout, so other threads' messages wait until the new sinks are in place.
// The old ones are closed first, which releases the log file before a new sink opens the same
// path.
void DefaultLoggerContext::loadFile() {
    std::scoped_lock lock(mutex_);
    for (auto& sink : sinks_) {
        try {
            sink->close();
        } catch (...) {
        }
    }
    sinks_.clear();
    // With the list empty this sets the limit to -1; enableConsole and enableFile raise it again
    // as they add sinks.
    updateLevelLimit();

    // The file is read before propertiesMutex_ is taken, so getProperty in other threads waits for
    // the pointer swap and not for the disk.
    auto table = readPropertiesFile();
    {
        std::scoped_lock tableLock(propertiesMutex_);
        properties_ = std::move(table);
    }

    if (isTrue(getProperty("zentrope.log.console", "false")))
        enableConsole(levelSetting("zentrope.log.console.level", "INFO"));

    if (isTrue(getProperty("zentrope.log.file", "false"))) {
        const LogLevel level = levelSetting("zentrope.log.file.level", "INFO");
        const std::string path = getProperty("zentrope.log.file.path", "orvanta.log");
        const std::string filesText = getProperty("zentrope.log.file.maxFiles", "10");
        int32_t maxFiles = 10;
        const auto parsed = std::from_chars(filesText.data(), filesText.data() + filesText.size(), maxFiles);
        // The whole text must be a number: "12x" stops at the x, and an empty or too large value
        // gives an error code. The default is set again because from_chars has already stored 12
        // in the first case.
        if (parsed.ec != std::errc() || parsed.ptr != filesText.data() + filesText.size()) {
            maxFiles = 10;
            printOnStderr("Invalid zentrope.log.file.maxFiles " + filesText + ", using 10\n");
        }
        const std::string sizeText = getProperty("zentrope.log.file.maxSize", "20MB");
        // Stays in force when fromByteSize rejects the text, in agreement with the 20MB named in
        // the message.
        int64_t maxSize = 20000000;
        try {
            maxSize = common::util::IOUtils::fromByteSize(sizeText);
        } catch (const common::util::IllegalArgumentException&) {
            printOnStderr("Invalid zentrope.log.file.maxSize " + sizeText + ", using 20MB\n");
        }
        enableFile(level, path, maxFiles, maxSize);
    }

    const std::string name = propertiesFile_.filename().string();
    const std::string path = propertiesFile_.string();
    const std::array<LogArgument, 2> arguments{LogArgument(name), LogArgument(path)};
    // Reaches the sinks that were just built, on the first load as well as on later ones. With no
    // sink enabled it goes nowhere.
    log(LogLevel::INFO, "Reloaded logging configuration {} [{}]", nullptr, arguments);
}

void DefaultLoggerContext::enableConsole(LogLevel level) {
    std::scoped_lock lock(mutex_);
    // An existing console sink keeps its level; the level passed in is then ignored.
    for (const auto& sink : sinks_)
        if (dynamic_cast<const ConsoleLoggingContext*>(sink.get()) != nullptr) return;
    sinks_.push_back(std::make_unique<ConsoleLoggingContext>(level));
    updateLevelLimit();
    // Re-enters the recursive mutex that this method already holds. The line goes to the sinks
    // present now, the new one included.
    log(LogLevel::INFO, "Console logging enabled", nullptr, {});
}

void DefaultLoggerContext::enableFile(LogLevel level, const std::string& path, int32_t maxFiles, int64_t maxSize) {
    std::scoped_lock lock(mutex_);
    try {
        // The sink's constructor opens the file, so a bad path shows up here as an exception and
        // nothing is added. REFUSE makes a symbolic link at the path such a failure.
        sinks_.push_back(std::make_unique<FileLoggingContext>(level, path, maxFiles, maxSize, FILE_IDLE_PERIOD_MS,
                                                             FileLoggingContext::Links::REFUSE));
    } catch (...) {
        printTrace("Error logging to file", std::current_exception());
        return;
    }
    updateLevelLimit();
}

// Once a properties table is loaded, a name it lacks gets the default and the process settings are
// not asked for it. They still supply the values of "${name}" tokens, and those are filled in a
// default value too.
std::string DefaultLoggerContext::getProperty(const std::string& name, const std::string& defaultValue) const {
    std::string value;
    if (const auto table = loadedProperties()) {
        const auto it = table->find(name);
        value = it != table->end() ? it->second : defaultValue;
    } else {
        value = ProcessSettings::get(name, defaultValue);
    }
    // Spares the copy of the process settings for the usual value without a token.
    if (value.find("${") == std::string::npos) return value;
    return processTokenReplacements(value, ProcessSettings::all());
}

std::shared_ptr<const DefaultLoggerContext::Properties> DefaultLoggerContext::loadedProperties() const {
    // Copies just the pointer under the lock. The caller's copy keeps its table alive even if a
    // reload swaps in another one meanwhile.
    std::scoped_lock lock(propertiesMutex_);
    return properties_;
}

std::shared_ptr<const DefaultLoggerContext::Properties> DefaultLoggerContext::readPropertiesFile() const {
    struct stat st;
    // Null means there is no file, and getProperty then turns to the process settings. Other stat
    // errors go on to the open below; if that fails too, the empty table returned makes the
    // defaults apply instead.
    if (::stat(propertiesFile_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return nullptr;

    auto table = std::make_shared<Properties>();
    std::ifstream in(propertiesFile_, std::ios::binary);
    if (!in) {
        // Saved at once, because building the message may change errno.
        const int err = errno;
        printTrace("", std::make_exception_ptr(IOException("Cannot open " + propertiesFile_.string() + ": " +
                                                           std::strerror(err))));
        return table;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        printTrace("", std::make_exception_ptr(IOException("Cannot read " + propertiesFile_.string())));
    parseProperties(bytes, *table); // what was read before an error still counts
    return table;
}

// The default must itself be a valid level name: the second levelOf is outside the try block, and
// its exception would reach the caller.
LogLevel DefaultLoggerContext::levelSetting(const std::string& name, const std::string& defaultValue) const {
    const std::string text = getProperty(name, defaultValue);
    try {
        return Log::levelOf(text);
    } catch (const common::util::IllegalArgumentException&) {
        printOnStderr("Invalid " + name + " " + text + ", using " + defaultValue + "\n");
        return Log::levelOf(defaultValue);
    }
}

// Takes the highest numeric level among the sinks, so the limit shuts out nothing that one of them
// wants. Sinks at 2 and 4 give 4; no sinks give -1.
void DefaultLoggerContext::updateLevelLimit() noexcept {
    int32_t limit = -1;
    for (const auto& sink : sinks_) limit = std::max(limit, static_cast<int32_t>(sink->getLevel()));
    setLevelLimit(limit);
}

std::string DefaultLoggerContext::prepareLog(LogLevel level, std::string_view message, const std::exception_ptr& error,
                                             LogArguments arguments) {
    std::string line;
    // The fixed parts take 24 characters of time, 2 + 20 + 2 for the thread, 6 for the level, 3
    // for the dash and 1 line end: 58, which fits in 64 unless the thread name is long.
    line.reserve(64 + message.size());
    appendTimestamp(line);
    line += " [";
    appendPadded(line, ThreadName::get(), 20);
    line += "] ";
    appendPadded(line, levelName(level), 6);
    line += " - ";

    size_t next = std::string_view::npos;
    if (!arguments.empty()) next = message.find("{}");
    if (next == std::string_view::npos) {
        line += message;
    } else {
        size_t from = 0;
        // Fills the placeholders from left to right: "a {} b {}" with the one argument x gives "a
        // x b {}", and surplus arguments are dropped. The search runs over the message alone, so a
        // "{}" inside an argument stays as text.
        for (const auto& argument : arguments) {
            if (next == std::string_view::npos) break;
            line.append(message.substr(from, next - from));
            argument.appendTo(line);
            from = next + 2;
            next = message.find("{}", from);
        }
        line.append(message.substr(from));
    }
    line += '\n';

    if (error) {
        // formatError already ends its last line, so the line end added after it leaves an empty
        // line below the error.
        line += formatError(error);
        line += '\n';
    }
    return line;
}

// With home set to /srv and x unset, "${home}/logs/${x}" becomes "/srv/logs/${x}". A "${" without
// a closing brace ends the loop, and the rest is copied as it stands.
std::string DefaultLoggerContext::processTokenReplacements(std::string_view value, const Properties& settings) {
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t start = value.find("${", from);
        if (start == std::string_view::npos) break;
        const size_t end = value.find('}', start + 2);
        if (end == std::string_view::npos) break;
        out.append(value.substr(from, start - from));
        const auto it = settings.find(std::string(value.substr(start + 2, end - start - 2)));
        if (it != settings.end()) out += it->second;
        else out.append(value.substr(start, end + 1 - start));
        from = end + 1; // replaced text is not scanned again
    }
    out.append(value.substr(from));
    return out;
}

void DefaultLoggerContext::parseProperties(std::string_view bytes, Properties& into) {
    // ISO 8859-1: each byte is one character.
    std::u16string text;
    text.reserve(bytes.size());
    for (unsigned char b : bytes) text += static_cast<char16_t>(b);

    size_t pos = 0;
    // Counts physical lines, so a report about a continued entry names its last line.
    size_t lineNumber = 0;
    while (pos < text.size()) {
        // One logical line: leading blanks skipped, continuations joined.
        std::u16string line;
        bool started = false;
        bool comment = false;
        bool more = true;
        while (more && pos < text.size()) {
            ++lineNumber;
            size_t end = pos;
            while (end < text.size() && text[end] != u'\n' && text[end] != u'\r') ++end;
            std::u16string_view physical(text.data() + pos, end - pos);
            // Steps over the "\r" of a "\r\n" pair, so the two count as one line end. A "\r" alone
            // also ends a line.
            if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
            pos = end < text.size() ? end + 1 : end;

            size_t first = 0;
            while (first < physical.size() && isBlank(physical[first])) ++first;
            physical.remove_prefix(first);
            // Blank lines and comments are recognized just at the start of an entry. After a
            // continuation, a line beginning with "#" is part of the value, and an empty one ends
            // the entry.
            if (!started) {
                if (physical.empty()) continue; // blank line
                if (physical.front() == u'#' || physical.front() == u'!') {
                    comment = true;
                    break;
                }
                started = true;
            }
            // An odd number of trailing backslashes continues the line, an even number is escaped
            // backslashes. With three, one is removed and the remaining two later become a single
            // backslash.
            size_t backslashes = 0;
            while (backslashes < physical.size() && physical[physical.size() - 1 - backslashes] == u'\\') ++backslashes;
            more = backslashes % 2 == 1;
            if (more) physical.remove_suffix(1);
            line += physical;
        }
        if (comment || !started) continue;

        // Without a separator or blank the whole line is the key and the value is empty. Escaped
        // separators belong to the key: "a\:b = c" has the key "a:b" and the value "c".
        size_t keyEnd = 0;
        size_t valueStart = line.size();
        bool separator = false;
        bool escaped = false;
        for (; keyEnd < line.size(); ++keyEnd) {
            const char16_t c = line[keyEnd];
            if (!escaped && (c == u'=' || c == u':')) {
                valueStart = keyEnd + 1;
                separator = true;
                break;
            }
            if (!escaped && isBlank(c)) {
                valueStart = keyEnd + 1;
                break;
            }
            // A backslash that is itself escaped does not escape the next character, so in "a\\=b"
            // the "=" does separate.
            escaped = c == u'\\' && !escaped;
        }
        // Skips blanks and at most one separator, counting the one that may have ended the key.
        // For "k == v" the first "=" is consumed and the value is "= v". Blanks at the end of a
        // value are kept.
        while (valueStart < line.size()) {
            const char16_t c = line[valueStart];
            if (!isBlank(c)) {
                if (separator || (c != u'=' && c != u':')) break;
                separator = true;
            }
            ++valueStart;
        }
        std::string key;
        std::string value;
        const std::u16string_view view(line);
        if (!unescape(view.substr(0, keyEnd), key) || !unescape(view.substr(valueStart), value)) {
            printOnStderr("Malformed \\uxxxx encoding in logging properties line " + std::to_string(lineNumber) +
                          ", entry ignored\n");
            continue;
        }
        into[key] = std::move(value);
    }
}

// Writes one line per error, such as "app::Failure: cannot start" and then "Caused by:
// app::ReadError: disk full". A null error gives an empty string, and an error without a message
// shows its type alone.
std::string DefaultLoggerContext::formatError(const std::exception_ptr& error) {
    std::string out;
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 16; ++depth) { // a cycle of causes ends here
        if (depth > 0) out += "Caused by: ";
        out += printedType(current);
        if (const auto message = common::util::messageOf(current)) {
            out += ": ";
            out += *message;
        }
        out += '\n';
        current = causeOf(current);
    }
    return out;
}

} // namespace common::logger
