/*
 * Descriptor whose getName answers check-file-name; the base keeps its own string copy of NAME.
 */
#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class FilenameHashingExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "check-file-name";
    FilenameHashingExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
