/*
 * Checks that a setting can be stored, read with or without a default, and removed.
 */
#include "common/util/ProcessSettings.hpp"

#include <gtest/gtest.h>

namespace common::util {
namespace {

TEST(ProcessSettingsTest, SetGetAndDefault) {
    // The settings are shared by the whole process, so whatever other tests left behind has to go
    // first.
    ProcessSettings::clear();
    EXPECT_FALSE(ProcessSettings::get("zentrope.x"));
    EXPECT_EQ(ProcessSettings::get("zentrope.x", "dflt"), "dflt");
    ProcessSettings::set("zentrope.x", "");
    EXPECT_EQ(ProcessSettings::get("zentrope.x", "dflt"), ""); // empty is a value, not absence
    ProcessSettings::set("zentrope.x", "2");
    EXPECT_EQ(ProcessSettings::get("zentrope.x"), "2");
    ProcessSettings::remove("zentrope.x");
    EXPECT_FALSE(ProcessSettings::get("zentrope.x"));
}

} // namespace
} // namespace common::util
