#pragma once
// The SFTP channel's policy: file names' charset, long-listing date formats, the
// extensions offered and refused, and the sizes the channel opens with.
#include "common/permissions/Permissions.hpp"
#include "common/util/UnsignedInteger32.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace common::files { class AbstractFileFactory; }
namespace common::sftp { class SftpExtensionFactory; }

namespace common::policy {

class FileSystemPolicy : public common::permissions::Permissions {
public:
    // Asked with an SFTP extension's name (SftpExtension::getName); true lets it through.
    using ExtensionFilter = std::function<bool(std::string_view extensionName)>;

    // Nothing granted; no file factory; UTF-8 names; "MMM dd  yyyy" and
    // "MMM dd HH:mm"; no extension factories and none disabled; windows of "16MB"
    // (16,000,000) and 131072; packets of 65536; a filter that passes every
    // extension whose name is not disabled.
    FileSystemPolicy();
    // The default filter reads this object's disabled names.
    FileSystemPolicy(const FileSystemPolicy&) = delete;
    FileSystemPolicy& operator=(const FileSystemPolicy&) = delete;

    const std::shared_ptr<common::files::AbstractFileFactory>& getFileFactory() const noexcept { return fileFactory_; }
    void setFileFactory(std::shared_ptr<common::files::AbstractFileFactory> factory) { fileFactory_ = std::move(factory); }

    const std::string& getSFTPCharsetEncoding() const noexcept { return charsetEncoding_; }
    const std::string& getSFTPLongnameDateFormat() const noexcept { return longnameDateFormat_; }
    const std::string& getSFTPLongnameDateFormatWithTime() const noexcept { return longnameDateFormatWithTime_; }

    const std::vector<std::shared_ptr<common::sftp::SftpExtensionFactory>>& getSFTPExtensionFactories() const noexcept {
        return extensionFactories_;
    }

    void disableSFTPExtension(const std::string& name) { disabledExtensions_.insert(name); }
    const std::set<std::string, std::less<>>& getDisabledSFTPExtensions() const noexcept { return disabledExtensions_; }
    // Always present: the default filter when no other was set.
    const ExtensionFilter& getSFTPExtensionFilter() const noexcept { return extensionFilter_; }

    const common::util::UnsignedInteger32& getSftpMaxWindowSize() const noexcept { return sftpMaxWindowSize_; }
    const common::util::UnsignedInteger32& getSftpMinWindowSize() const noexcept { return sftpMinWindowSize_; }
    int32_t getSftpMaxPacketSize() const noexcept { return sftpMaxPacketSize_; }

private:
    std::shared_ptr<common::files::AbstractFileFactory> fileFactory_;
    std::string charsetEncoding_ = "UTF-8";
    std::string longnameDateFormat_ = "MMM dd  yyyy";
    std::string longnameDateFormatWithTime_ = "MMM dd HH:mm";
    std::vector<std::shared_ptr<common::sftp::SftpExtensionFactory>> extensionFactories_;
    std::set<std::string, std::less<>> disabledExtensions_;
    common::util::UnsignedInteger32 sftpMaxWindowSize_;
    common::util::UnsignedInteger32 sftpMinWindowSize_;
    ExtensionFilter extensionFilter_;
    int32_t sftpMaxPacketSize_ = 65536;
};

} // namespace common::policy
