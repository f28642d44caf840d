/*
 * Descriptor whose getName answers check-file-handle, the text the constructor passes from NAME to
 * the base.
 */
#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class FileHandleHashingExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "check-file-handle";
    FileHandleHashingExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
