/*
 * Pins the names of the SFTP extension providers, their order, and how a file system policy
 * filters them. Both tests reduce the providers to names and compare whole vectors, so a changed
 * order fails just as a missing or extra name does.
 */
#include "common/sftp/SftpExtension.hpp"

#include "common/policy/FileSystemPolicy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::sftp::SftpExtension;

std::vector<std::string> names(const std::vector<std::shared_ptr<SftpExtension>>& extensions) {
    std::vector<std::string> out;
    for (const auto& e : extensions) out.push_back(e->getName());
    return out;
}

const std::vector<std::string> ALL{
    "copy-data",
    "copy-file",
    "check-file-handle",
    "check-file-name",
    "hardlink@openssh.com",
    "md5-hash",
    "md5-hash-handle",
    "posix-rename@openssh.com",
    "statvfs@openssh.com",
    "open-directory-with-filter@zentrope.dev",
    "create-multipart-file@zentrope.dev",
    "open-part-file@zentrope.dev",
};

TEST(SftpExtensionTest, ProviderListInItsOrder) { EXPECT_EQ(names(SftpExtension::providers()), ALL); }

TEST(SftpExtensionTest, PolicyFilterDropsDisabledNames) {
    common::policy::FileSystemPolicy policy;
    EXPECT_EQ(names(SftpExtension::enabled(policy)), ALL);

    policy.disableSFTPExtension("md5-hash");
    policy.disableSFTPExtension("open-part-file@zentrope.dev");
    // A name that no provider has leaves the list as it is, so expected loses just the two real
    // names.
    policy.disableSFTPExtension("not-a-descriptor");
    auto expected = ALL;
    std::erase(expected, "md5-hash");
    std::erase(expected, "open-part-file@zentrope.dev");
    EXPECT_EQ(names(SftpExtension::enabled(policy)), expected);
}

} // namespace
