/*
 * Descriptor that builds its name on each call by joining PREFIX and VENDOR_DOMAIN; the static
 * name() serves callers without an object.
 */
#pragma once
#include "common/sftp/SftpExtension.hpp"

#include <string>

namespace common::sftp::extensions::filter {

// Named under our vendor domain.
class OpenDirectoryWithFilterExtension final : public common::sftp::SftpExtension {
public:
    // Ends in @ because name() appends the domain with no separator.
    static constexpr const char* PREFIX = "open-directory-with-filter@";
    static std::string name() { return std::string(PREFIX) + VENDOR_DOMAIN; }
    std::string getName() const override { return name(); }
};

} // namespace common::sftp::extensions::filter
