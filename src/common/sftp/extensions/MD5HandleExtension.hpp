/*
 * Descriptor whose getName answers md5-hash-handle, a name of its own beside the plain md5-hash.
 */
#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class MD5HandleExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "md5-hash-handle";
    MD5HandleExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
