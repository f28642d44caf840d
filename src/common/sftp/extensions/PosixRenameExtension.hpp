#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class PosixRenameExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "posix-rename@openssh.com";
    PosixRenameExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
