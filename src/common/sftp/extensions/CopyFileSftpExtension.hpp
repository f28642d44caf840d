/*
 * Descriptor of the copy-file extension, with NAME also readable as a constant where no object
 * exists.
 */
#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class CopyFileSftpExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "copy-file";
    CopyFileSftpExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
