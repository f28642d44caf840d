/*
 * Holds the list of known extension descriptors and narrows it by policy. providers() builds the
 * list, and enabled() passes each name to the policy's filter and keeps the accepted descriptors
 * in list order. Neither keeps state between calls.
 */
#include "common/sftp/SftpExtension.hpp"

#include "common/policy/FileSystemPolicy.hpp"
#include "common/sftp/extensions/CopyDataSftpExtension.hpp"
#include "common/sftp/extensions/CopyFileSftpExtension.hpp"
#include "common/sftp/extensions/FileHandleHashingExtension.hpp"
#include "common/sftp/extensions/FilenameHashingExtension.hpp"
#include "common/sftp/extensions/HardLinkExtension.hpp"
#include "common/sftp/extensions/MD5FileExtension.hpp"
#include "common/sftp/extensions/MD5HandleExtension.hpp"
#include "common/sftp/extensions/PosixRenameExtension.hpp"
#include "common/sftp/extensions/StatVFSExtension.hpp"
#include "common/sftp/extensions/filter/OpenDirectoryWithFilterExtension.hpp"
#include "common/sftp/extensions/multipart/CreateMultipartFileExtension.hpp"
#include "common/sftp/extensions/multipart/OpenMultipartFileExtension.hpp"

namespace common::sftp {

// Each call makes new descriptors, so compare them by name and not by pointer. A new extension has
// to be added here for enabled() to offer it.
std::vector<std::shared_ptr<SftpExtension>> SftpExtension::providers() {
    using namespace common::sftp::extensions;
    return {
        std::make_shared<CopyDataSftpExtension>(),
        std::make_shared<CopyFileSftpExtension>(),
        std::make_shared<FileHandleHashingExtension>(),
        std::make_shared<FilenameHashingExtension>(),
        std::make_shared<HardLinkExtension>(),
        std::make_shared<MD5FileExtension>(),
        std::make_shared<MD5HandleExtension>(),
        std::make_shared<PosixRenameExtension>(),
        std::make_shared<StatVFSExtension>(),
        std::make_shared<filter::OpenDirectoryWithFilterExtension>(),
        std::make_shared<multipart::CreateMultipartFileExtension>(),
        std::make_shared<multipart::OpenMultipartFileExtension>(),
    };
}

std::vector<std::shared_ptr<SftpExtension>> SftpExtension::enabled(const common::policy::FileSystemPolicy& policy) {
    std::vector<std::shared_ptr<SftpExtension>> passed;
    const auto& filter = policy.getSFTPExtensionFilter();
    // With no filter set, every descriptor passes. The list is a temporary owned by this loop, so
    // its elements can be moved out.
    for (auto& extension : providers())
        if (!filter || filter(extension->getName())) passed.push_back(std::move(extension));
    return passed;
}

} // namespace common::sftp
