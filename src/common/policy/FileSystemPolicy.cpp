#include "common/policy/FileSystemPolicy.hpp"

#include "common/util/IOUtils.hpp"

namespace common::policy {

FileSystemPolicy::FileSystemPolicy()
    : sftpMaxWindowSize_(common::util::IOUtils::fromByteSize("16MB")), // decimal units: 16,000,000
      sftpMinWindowSize_(131072),
      // Reads the disabled names when asked, so names disabled later count too.
      extensionFilter_([this](std::string_view name) {
          return disabledExtensions_.find(name) == disabledExtensions_.end();
      }) {}

} // namespace common::policy
