#pragma once
// Selects local files whose names match a glob, in the order given.
#include <string>
#include <vector>

namespace common::files::direct { class NioFile; }

namespace common::sftp {

class GlobRegExpMatching {
public:
    // The absolute paths of the files whose whole name matches, case-sensitive,
    // in input order. IllegalArgumentException for an invalid pattern.
    static std::vector<std::string> matchFileNamesWithPattern(const std::vector<common::files::direct::NioFile>& files,
                                                              const std::string& pattern);
};

} // namespace common::sftp
