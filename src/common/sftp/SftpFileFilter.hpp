#pragma once
// A file-name filter over directory entries, applied by the client when the
// server does not filter for it.
#include <string_view>

namespace common::sftp {

class SftpFileFilter {
public:
    virtual ~SftpFileFilter() = default;
    virtual bool matches(std::string_view name) const = 0;
};

} // namespace common::sftp
