#pragma once
// The settings file of the SSH subsystems: "key value" lines in a global section and
// in "match" blocks whose pattern is a regular expression over a value the lookup
// passes. A lookup falls back to the process setting "zentrope." + key and then to
// the caller's default, so a value in the file wins over a process setting.
//
// One object per file name for the life of the process (getConfiguration). After
// construction it is only read, except the cache of block results, which has its
// own lock; any thread may look up at any time.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::config {

// ASCII letters compared without case; the order is that of the lower-cased texts.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

class AdaptiveConfiguration {
public:
    static constexpr const char* CONFIG_NAME_SETTING = "zentrope.configName";
    static constexpr const char* DEFAULT_CONFIG_NAME = "ssh.cfg";
    static constexpr const char* SYSTEM_PROPERTY_PREFIX = "zentrope";

    using MatchValues = std::span<const std::string>;

    // The configuration named by zentrope.configName (read at each call, "ssh.cfg"
    // when unset), made and loaded on the first call for that name; concurrent first
    // calls build one object. A failed load keeps nothing, so the next call retries.
    static std::shared_ptr<AdaptiveConfiguration> getConfiguration();

    // The file is the name, relative to the working directory unless absolute; a
    // missing file gives an empty configuration. An I/O failure is logged at ERROR
    // and thrown as std::runtime_error "Failed to initialize AdaptiveConfiguration
    // for <name>" with the IOException nested; a key line without a value is an
    // IllegalArgumentException, unchanged.
    explicit AdaptiveConfiguration(const std::string& name);
    AdaptiveConfiguration(const AdaptiveConfiguration&) = delete;
    AdaptiveConfiguration& operator=(const AdaptiveConfiguration&) = delete;

    // Empties the maps and the cache and reads the file again when it exists
    // (IOException on a read failure).
    void resetConfiguration();
    // Global lines up to the first "match " line, then block after block. Lines end
    // at LF, CR or CR LF.
    void loadConfiguration(std::istream& in);

    void setGlobalConfig(const std::string& key, const std::string& value);
    void addMultipleConfig(const std::string& key, const std::string& value);
    void setPatternConfig(const std::string& pattern, const std::string& key, const std::string& value);

    // The key and the value of a trimmed line split at its first run of blanks;
    // after throws IllegalArgumentException "<line> does not contain elements
    // separated by whitespace" when there is no value.
    static std::string before(std::string_view line);
    static std::string after(std::string_view line);

    // The block that matches a value, else the process setting "<value>.<key>", for
    // each value in turn; then the global section, "zentrope.<key>", the default.
    std::optional<std::string> getProperty(const std::string& key, const std::optional<std::string>& defaultValue,
                                           MatchValues matchValues = {});
    bool getBoolean(const std::string& key, bool defaultValue, MatchValues matchValues = {});
    // NumberFormatException for text that is not a decimal number of the type's range.
    int32_t getInt(const std::string& key, int32_t defaultValue, MatchValues matchValues = {});
    int64_t getLong(const std::string& key, int64_t defaultValue, MatchValues matchValues = {});
    // The global section and "zentrope.<key>" only, else the default.
    bool getBooleanOrDefault(const std::string& key, bool defaultValue);
    int32_t getIntOrDefault(const std::string& key, int32_t defaultValue);
    int64_t getLongOrDefault(const std::string& key, int64_t defaultValue);

    // Without the default; a block's pattern that is not a valid regular expression
    // throws std::regex_error when a lookup with match values reaches it.
    std::optional<std::string> getPatternConfig(const std::string& key, MatchValues matchValues);
    std::optional<std::string> getGlobalConfig(const std::string& key);
    // The process setting of exactly that name.
    static std::optional<std::string> getSystemProperty(const std::string& name);

    // The values of a list-valued key ("HostKey", "User", "Port", "ListenAddress",
    // "VirtualMount", written exactly so) from the global section, in file order.
    std::vector<std::string> getMultipleConfig(const std::string& key) const;

    static std::string formatKey(std::string_view prefix, std::string_view key);
    static std::string generateCacheKey(const std::string& key, MatchValues matchValues);
    // True only for YES, Y, TRUE and ON in any case; not trimmed.
    static bool parseBoolean(std::string_view text);

    const std::string& getName() const noexcept { return name_; }
    const std::filesystem::path& getFile() const noexcept { return file_; }

    // Forgets every configuration made so far (tests only).
    static void resetRegistry();

private:
    using Section = std::map<std::string, std::string, CaseInsensitiveLess>;

    std::string cacheValue(const std::string& key, const std::string& value, MatchValues matchValues);
    void readFile();

    std::string name_;
    Section global_;
    std::map<std::string, std::vector<std::string>, CaseInsensitiveLess> lists_;
    std::map<std::string, Section, CaseInsensitiveLess> blocks_;
    std::filesystem::path file_;
    std::mutex cacheMutex_;
    Section cache_;
};

} // namespace common::config
