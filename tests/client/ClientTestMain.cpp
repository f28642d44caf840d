// The main of the client's test programs: the algorithm registry installed as
// the executable does, and the host-key settings pointed into a scratch
// directory of the run, so that no test reads or writes the user's own
// ~/.ssh/known_hosts. HOME goes there too, for a test that drops the setting.
// A test that completes a key exchange sets a file of its own; one that forgets
// finds this empty file under "strict" and is refused.
#include "client/KnownHosts.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/util/ProcessSettings.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zentrope-client-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::filesystem::path scratch = pattern;
    std::filesystem::create_directory(scratch / "home");
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    common::util::ProcessSettings::set(client::KnownHosts::FILE_SETTING, (scratch / "known_hosts").string());
    common::util::ProcessSettings::set(client::KnownHosts::POLICY_SETTING, "strict");

    common::publickey::installComponents();
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return result;
}
