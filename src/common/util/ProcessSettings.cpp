/*
 * Keeps a name-to-value map behind one reader-writer lock: lookups share the lock, changes take it
 * alone. Lookups hand out copies, so a caller holds nothing that points into the map once the lock
 * is released. The default and switch lookups both go through the optional get, so a name that is
 * not set gives the default or reads as off.
 */
#include "common/util/ProcessSettings.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

namespace common::util {
namespace {

struct Table {
    std::shared_mutex mutex;
    std::map<std::string, std::string> values;
};

Table& table() {
    static Table t; // made on first use; lives until exit
    return t;
}

} // namespace

std::optional<std::string> ProcessSettings::get(const std::string& name) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    if (auto it = t.values.find(name); it != t.values.end()) return it->second;
    return std::nullopt;
}

std::string ProcessSettings::get(const std::string& name, const std::string& defaultValue) {
    return get(name).value_or(defaultValue);
}

void ProcessSettings::set(const std::string& name, const std::string& value) {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    // Replaces the value of a name that is already set.
    t.values[name] = value;
}

void ProcessSettings::remove(const std::string& name) {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    t.values.erase(name);
}

std::map<std::string, std::string> ProcessSettings::all() {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    return t.values;
}

bool ProcessSettings::isTrue(const std::string& name) {
    const auto value = get(name);
    return value && isTrueValue(*value);
}

bool ProcessSettings::isTrueValue(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for most negative values; "TRUE"
    // passes, "1" does not.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true";
}

void ProcessSettings::clear() {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    t.values.clear();
}

} // namespace common::util
