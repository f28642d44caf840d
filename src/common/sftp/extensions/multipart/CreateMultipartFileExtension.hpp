/*
 * Descriptor whose name is PREFIX followed by VENDOR_DOMAIN, joined afresh on each call; getName
 * and the static name() give the same text.
 */
#pragma once
#include "common/sftp/SftpExtension.hpp"

#include <string>

namespace common::sftp::extensions::multipart {

// Named under our vendor domain.
class CreateMultipartFileExtension final : public common::sftp::SftpExtension {
public:
    // Keep the closing @, since name() adds none.
    static constexpr const char* PREFIX = "create-multipart-file@";
    static std::string name() { return std::string(PREFIX) + VENDOR_DOMAIN; }
    std::string getName() const override { return name(); }
};

} // namespace common::sftp::extensions::multipart
