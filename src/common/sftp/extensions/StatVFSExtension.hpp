#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class StatVFSExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "statvfs@openssh.com";
    StatVFSExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
