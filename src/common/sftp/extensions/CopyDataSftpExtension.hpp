/*
 * Descriptor of the copy-data extension: the constructor passes NAME to the base, whose getName
 * returns it.
 */
#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class CopyDataSftpExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "copy-data";
    CopyDataSftpExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
