/*
 * Parses settings text into maps and answers lookups from them, falling back to process settings
 * and then to the caller's default. Loading runs one way: the registry builds an object under its
 * lock, the maps are emptied, the whole file is read, and its lines are sorted into global values,
 * lists or the block being read. A lookup with match values tries the blocks first and remembers a
 * block's answer; the typed getters parse the text that comes back. The maps have no lock, so
 * loading has to be finished before other threads look anything up.
 */
#include "common/config/AdaptiveConfiguration.hpp"

#include "common/logger/Log.hpp"
#include "common/util/Decimal.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/UniqueFd.hpp"
#include "common/util/Utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <istream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace common::config {

using common::logger::Log;
using common::util::IllegalArgumentException;
using common::util::IOException;
using common::util::NumberFormatException;
using common::util::ProcessSettings;

namespace {

// Written exactly so in the global section, these keys collect every value.
constexpr std::string_view LIST_KEYS[] = {"HostKey", "User", "Port", "ListenAddress", "VirtualMount"};

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// Every character up to and including the space goes from both ends.
std::string_view trim(std::string_view s) noexcept {
    // The casts matter where char is signed: a byte of 0x80 or more would be negative there,
    // compare below the space and be cut off a UTF-8 value. Text of nothing but blanks ends with
    // from equal to to, an empty view.
    std::size_t from = 0, to = s.size();
    while (from < to && static_cast<unsigned char>(s[from]) <= ' ') ++from;
    while (to > from && static_cast<unsigned char>(s[to - 1]) <= ' ') --to;
    return s.substr(from, to - from);
}

// "match" in any case and one space; a tab after the word opens nothing.
bool opensBlock(std::string_view line) noexcept {
    constexpr std::string_view WORD = "match ";
    if (line.size() < WORD.size()) return false;
    for (std::size_t i = 0; i < WORD.size(); ++i)
        if (lower(line[i]) != WORD[i]) return false;
    return true;
}

// The views point into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // Takes CR LF as one break; otherwise the LF would end a second, empty line. "a\r\nb"
        // gives "a" and "b".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // Keeps a last line that has no line break, while text that ends in a break gets no empty line
    // after it.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The key and, when there is one, the value of a line.
std::pair<std::string_view, std::optional<std::string_view>> split(std::string_view line) {
    // "  Port   22 23 " splits into the key "Port" and the value "22 23": the run of blanks after
    // the key is dropped, later blanks stay in the value.
    const std::string_view trimmed = trim(line);
    const auto blank = std::find_if(trimmed.begin(), trimmed.end(), isBlank);
    const std::string_view key(trimmed.begin(), blank);
    if (blank == trimmed.end()) return {key, std::nullopt};
    const auto value = std::find_if_not(blank, trimmed.end(), isBlank);
    return {key, std::string_view(value, trimmed.end())}; // not empty: the line is trimmed
}

// A decimal number with an optional sign and nothing else, within T's range.
template <class T>
T parseDecimal(const std::string& text) {
    if (const auto value = common::util::parseDecimal<T>(text)) return *value;
    throw NumberFormatException("For input string: \"" + text + "\"");
}

struct Registry {
    std::mutex mutex; // held while a configuration is made: one build per name
    std::map<std::string, std::shared_ptr<AdaptiveConfiguration>> configurations;
};

Registry& registry() {
    static Registry r; // lives until exit
    return r;
}

// The error number is passed in, so it is taken from errno before building the message can change
// it.
[[noreturn]] void throwIoError(const std::filesystem::path& file, int error) {
    throw IOException(file.string() + ": " + std::strerror(error));
}

} // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) {
                                            // Compared as unsigned bytes, so non-ASCII text sorts
                                            // after ASCII whether or not char is signed. "Port"
                                            // and "PORT" are neither less than the other, which
                                            // makes them one key in the maps.
                                            return static_cast<unsigned char>(lower(x)) <
                                                   static_cast<unsigned char>(lower(y));
                                        });
}

std::shared_ptr<AdaptiveConfiguration> AdaptiveConfiguration::getConfiguration() {
    const std::string name = ProcessSettings::get(CONFIG_NAME_SETTING, DEFAULT_CONFIG_NAME);
    auto& r = registry();
    // Held through the load as well, so a second caller waits for the finished object instead of
    // seeing an empty slot.
    std::scoped_lock lock(r.mutex);
    auto& slot = r.configurations[name];
    if (!slot) {
        try {
            slot = std::make_shared<AdaptiveConfiguration>(name);
        } catch (...) {
            // The lookup above already put an empty pointer under this name; it goes so that a
            // failed load leaves no entry. slot refers to the erased element from here on and must
            // not be used.
            r.configurations.erase(name);
            throw;
        }
    }
    return slot;
}

void AdaptiveConfiguration::resetRegistry() {
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    // Callers that still hold a configuration keep it alive; the next request for its name builds
    // a new object.
    r.configurations.clear();
}

AdaptiveConfiguration::AdaptiveConfiguration(const std::string& name)
    : name_(name), file_(std::filesystem::absolute(name)) {
    try {
        resetConfiguration();
    } catch (const IOException&) {
        const std::string message = "Failed to initialize AdaptiveConfiguration for " + name_;
        Log::error(message, std::current_exception());
        std::throw_with_nested(std::runtime_error(message));
    }
}

// Loading adds to what is there, so without the clearing a second load would double the lists and
// keep keys since removed from the file. The old settings are gone before the file is opened: a
// failed read does not bring them back.
void AdaptiveConfiguration::resetConfiguration() {
    global_.clear();
    lists_.clear();
    blocks_.clear();
    {
        std::scoped_lock lock(cacheMutex_);
        cache_.clear();
    }
    std::error_code ec;
    // This form of exists does not throw; a check that fails gives false, and the file is treated
    // as missing.
    if (std::filesystem::exists(file_, ec)) readFile();
}

void AdaptiveConfiguration::readFile() {
    const common::util::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwIoError(file_, errno);
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // A signal arrived before any data was read, so the read is tried again.
            if (errno == EINTR) continue;
            throwIoError(file_, errno);
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // Parsing starts only after the last byte has arrived, so a read error halfway adds no
    // settings.
    std::istringstream in(text);
    loadConfiguration(in);
}

void AdaptiveConfiguration::loadConfiguration(std::istream& in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw IOException("Failed to read " + file_.string());
    std::optional<std::string> pattern; // the block being read; none in the global section
    for (const std::string_view raw : splitLines(text)) {
        // In the global section an indented "match " line opens a block; inside a
        // block only one that starts in the first column does.
        const std::string_view trimmed = trim(raw);
        if (opensBlock(pattern ? raw : trimmed)) {
            // The pattern is all the text after the word, inner blanks included: "Match a b" gives
            // "a b". A match line with nothing after it throws here or, in the global section, at
            // the value below.
            pattern = after(raw);
            continue;
        }
        // Has to come before the key is examined: a trimmed line that is not empty starts with a
        // non-blank, so key.front() has a character to look at.
        if (trimmed.empty()) continue;
        const std::string key = before(trimmed);
        // Tested before the value is taken, because a one-word comment such as "#Port" would throw
        // there. A # later in the line is part of the value: "Port 22 # main" stores "22 # main".
        if (key.front() == '#') continue; // a comment, with or without words after it
        const std::string value = after(trimmed);
        if (pattern) setPatternConfig(*pattern, key, value);
        else setGlobalConfig(key, value);
    }
}

// List keys go to lists_ and not to global_, so getGlobalConfig does not find them there;
// getMultipleConfig reads them. For other keys the last line wins.
void AdaptiveConfiguration::setGlobalConfig(const std::string& key, const std::string& value) {
    if (std::find(std::begin(LIST_KEYS), std::end(LIST_KEYS), key) != std::end(LIST_KEYS))
        addMultipleConfig(key, value);
    else
        global_[key] = value;
}

void AdaptiveConfiguration::addMultipleConfig(const std::string& key, const std::string& value) {
    lists_[key].push_back(value);
}

void AdaptiveConfiguration::setPatternConfig(const std::string& pattern, const std::string& key,
                                             const std::string& value) {
    // A pattern that appears again adds to its earlier block, and a repeated key replaces the
    // earlier value.
    blocks_[pattern][key] = value;
}

std::string AdaptiveConfiguration::before(std::string_view line) { return std::string(split(line).first); }

std::string AdaptiveConfiguration::after(std::string_view line) {
    const auto [key, value] = split(line);
    if (!value)
        throw IllegalArgumentException(std::string(trim(line)) + " does not contain elements separated by whitespace");
    return std::string(*value);
}

std::optional<std::string> AdaptiveConfiguration::getProperty(const std::string& key,
                                                              const std::optional<std::string>& defaultValue,
                                                              MatchValues matchValues) {
    if (auto value = getPatternConfig(key, matchValues)) return value;
    if (auto value = getGlobalConfig(key)) return value;
    return defaultValue;
}

bool AdaptiveConfiguration::getBoolean(const std::string& key, bool defaultValue, MatchValues matchValues) {
    // The default stands in for a missing setting only: text that is found but not recognised,
    // such as "maybe", gives false even when the default is true.
    if (const auto value = getPatternConfig(key, matchValues)) return parseBoolean(*value);
    return getBooleanOrDefault(key, defaultValue);
}

int32_t AdaptiveConfiguration::getInt(const std::string& key, int32_t defaultValue, MatchValues matchValues) {
    if (const auto value = getPatternConfig(key, matchValues)) return parseDecimal<int32_t>(*value);
    return getIntOrDefault(key, defaultValue);
}

int64_t AdaptiveConfiguration::getLong(const std::string& key, int64_t defaultValue, MatchValues matchValues) {
    if (const auto value = getPatternConfig(key, matchValues)) return parseDecimal<int64_t>(*value);
    return getLongOrDefault(key, defaultValue);
}

bool AdaptiveConfiguration::getBooleanOrDefault(const std::string& key, bool defaultValue) {
    const auto value = getGlobalConfig(key);
    return value ? parseBoolean(*value) : defaultValue;
}

int32_t AdaptiveConfiguration::getIntOrDefault(const std::string& key, int32_t defaultValue) {
    const auto value = getGlobalConfig(key);
    return value ? parseDecimal<int32_t>(*value) : defaultValue;
}

int64_t AdaptiveConfiguration::getLongOrDefault(const std::string& key, int64_t defaultValue) {
    const auto value = getGlobalConfig(key);
    return value ? parseDecimal<int64_t>(*value) : defaultValue;
}

// The order of matchValues decides first: a block or process setting for the first value wins over
// any block for the second. Only block answers are cached; process settings and global values are
// looked up afresh.
std::optional<std::string> AdaptiveConfiguration::getPatternConfig(const std::string& key, MatchValues matchValues) {
    const std::string cacheKey = generateCacheKey(key, matchValues);
    {
        // Released before the search, so patterns are compiled and matched without blocking other
        // lookups. Two threads may then work out the same answer and both store it.
        std::scoped_lock lock(cacheMutex_);
        if (auto it = cache_.find(cacheKey); it != cache_.end()) return it->second;
    }
    if (matchValues.empty()) return getGlobalConfig(key);
    for (const std::string& matchValue : matchValues) {
        // Blocks in the case-insensitive order of their patterns, not in file order.
        for (const auto& [pattern, block] : blocks_) {
            if (!std::regex_match(matchValue, std::regex(pattern))) continue; // case-sensitive
            const auto it = block.find(key);
            // A matching block without the key does not end the search; a later block may still
            // have it.
            if (it == block.end()) continue;
            if (Log::isDebugEnabled())
                Log::debug("Matched " + key + " from pattern configuration " + matchValue + " [" + pattern +
                           "] with value " + it->second);
            return cacheValue(key, it->second, matchValues);
        }
        // For the value "sshd" and the key "Port" this asks for the process setting "sshd.Port".
        if (auto value = getSystemProperty(formatKey(matchValue, key))) return value;
    }
    return getGlobalConfig(key);
}

std::optional<std::string> AdaptiveConfiguration::getGlobalConfig(const std::string& key) {
    if (const auto it = global_.find(key); it != global_.end()) {
        if (Log::isDebugEnabled())
            Log::debug("Matched " + key + " from global configuration with value " + it->second);
        return it->second;
    }
    return getSystemProperty(formatKey(SYSTEM_PROPERTY_PREFIX, key));
}

std::optional<std::string> AdaptiveConfiguration::getSystemProperty(const std::string& name) {
    auto value = ProcessSettings::get(name);
    if (value && Log::isDebugEnabled()) Log::debug("Matched " + name + " from system property with value " + *value);
    return value;
}

std::vector<std::string> AdaptiveConfiguration::getMultipleConfig(const std::string& key) const {
    if (const auto it = lists_.find(key); it != lists_.end()) return it->second;
    return {};
}

std::string AdaptiveConfiguration::formatKey(std::string_view prefix, std::string_view key) {
    std::string out(prefix);
    out.push_back('.');
    out += key;
    return out;
}

std::string AdaptiveConfiguration::generateCacheKey(const std::string& key, MatchValues matchValues) {
    if (matchValues.empty()) return key;
    // The values are part of the cache key so that an answer found for one user or address is not
    // given to another.
    return key + "|" + common::util::Utils::csv(matchValues);
}

std::string AdaptiveConfiguration::cacheValue(const std::string& key, const std::string& value,
                                              MatchValues matchValues) {
    std::scoped_lock lock(cacheMutex_);
    // Must build the same cache key as the start of getPatternConfig, or the stored answer would
    // not be found again.
    cache_[generateCacheKey(key, matchValues)] = value;
    return value;
}

bool AdaptiveConfiguration::parseBoolean(std::string_view text) {
    constexpr std::string_view TRUE_WORDS[] = {"yes", "y", "true", "on"};
    // The sizes are compared first, which keeps std::equal from reading past the end of a shorter
    // text. "On" is true; "1" and "enabled" are false.
    for (const std::string_view word : TRUE_WORDS)
        if (word.size() == text.size() &&
            std::equal(word.begin(), word.end(), text.begin(), [](char w, char c) { return w == lower(c); }))
            return true;
    return false;
}

} // namespace common::config
