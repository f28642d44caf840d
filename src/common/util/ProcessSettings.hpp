#pragma once
// Process-wide settings: the "-D" name=value pairs of the command line.
#include <map>
#include <optional>
#include <string>

namespace common::util {

// Thread-safe; set at start-up, read anywhere.
class ProcessSettings {
public:
    static std::optional<std::string> get(const std::string& name);
    static std::string get(const std::string& name, const std::string& defaultValue);
    static void set(const std::string& name, const std::string& value);
    static void remove(const std::string& name);
    static std::map<std::string, std::string> all();
    // A setting read as a switch: on when its value is "true" in any case.
    static bool isTrue(const std::string& name);
    // The text of a switch: "true" in any case is on, anything else off.
    static bool isTrueValue(std::string text);
    static void clear(); // tests only
};

} // namespace common::util
