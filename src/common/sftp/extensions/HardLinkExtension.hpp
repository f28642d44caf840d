#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class HardLinkExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "hardlink@openssh.com";
    HardLinkExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
