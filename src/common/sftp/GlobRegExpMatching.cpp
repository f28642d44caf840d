/*
 * Compiles the glob once, then tests each file's bare name against it and collects the absolute
 * paths of those that match, so directories in a path play no part in the match.
 */
#include "common/sftp/GlobRegExpMatching.hpp"

#include "common/files/direct/NioFile.hpp"
#include "common/sftp/GlobSftpFileFilter.hpp"

namespace common::sftp {

std::vector<std::string> GlobRegExpMatching::matchFileNamesWithPattern(
    const std::vector<common::files::direct::NioFile>& files, const std::string& pattern) {
    const GlobSftpFileFilter filter(pattern); // an invalid pattern fails before anything is matched
    std::vector<std::string> matched;
    for (const auto& file : files)
        if (filter.matches(file.getName())) matched.push_back(file.getAbsolutePath());
    return matched;
}

} // namespace common::sftp
