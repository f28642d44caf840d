/*
 * Keeps tests from leaking changes to the process-wide settings into one another. Each change
 * first records the setting's present value, and the destructor plays the records back.
 */
#pragma once
// Sets or removes process settings for one scope and puts back what was there.
// Test code only.
#include "common/util/ProcessSettings.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class SettingsScope {
public:
    SettingsScope() = default;
    SettingsScope(const SettingsScope&) = delete;
    SettingsScope& operator=(const SettingsScope&) = delete;
    ~SettingsScope() {
        // Newest first, so that a name changed twice ends with its oldest value. If x was absent,
        // then set to "1" and "2", the records are absent and "1"; undoing "1" first and absent
        // last removes x again.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) common::util::ProcessSettings::set(it->first, *it->second);
            else common::util::ProcessSettings::remove(it->first);
        }
    }
    SettingsScope& set(const std::string& name, const std::string& value) {
        remember(name);
        common::util::ProcessSettings::set(name, value);
        return *this;
    }
    SettingsScope& remove(const std::string& name) {
        remember(name);
        common::util::ProcessSettings::remove(name);
        return *this;
    }

private:
    // Must run before the change, or the new value would be saved as the old one. nullopt records
    // that the setting was absent.
    void remember(const std::string& name) { saved_.emplace_back(name, common::util::ProcessSettings::get(name)); }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace testsupport
