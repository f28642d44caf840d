/*
 * Descriptor of the md5-hash extension, which differs from its sibling descriptors only in NAME.
 */
#pragma once
#include "common/sftp/extensions/AbstractSftpExtension.hpp"

namespace common::sftp::extensions {

class MD5FileExtension final : public AbstractSftpExtension {
public:
    static constexpr const char* NAME = "md5-hash";
    MD5FileExtension() : AbstractSftpExtension(NAME) {}
};

} // namespace common::sftp::extensions
