#pragma once
// A remote path with its last element, the version-3 long listing line when
// the server sent one, and its attributes. Immutable; shared freely.
#include "common/sftp/SftpFileAttributes.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace client::sftp {

class SftpFile {
public:
    // The path as the caller built it, with one trailing "/" taken off unless
    // it is "/" or zentrope.disableSlashRemoval is on (read here, each time).
    SftpFile(std::string path, common::sftp::SftpFileAttributes attributes,
             std::optional<std::string> longname = std::nullopt);

    const std::string& getFilename() const noexcept { return filename_; }
    const std::string& getAbsolutePath() const noexcept { return absolutePath_; }
    const std::optional<std::string>& getLongname() const noexcept { return longname_; }
    const common::sftp::SftpFileAttributes& getAttributes() const noexcept { return attributes_; }

    // Files are equal by absolute path alone.
    friend bool operator==(const SftpFile& a, const SftpFile& b) noexcept { return a.absolutePath_ == b.absolutePath_; }
    // 31 plus the string hash of the absolute path.
    int32_t hashCode() const noexcept;
    const std::string& toString() const noexcept { return absolutePath_; }

    // The string hash over the path's UTF-16 code units: s[0]*31^(n-1) + ... + s[n-1].
    static int32_t stringHash(const std::string& text) noexcept;

private:
    std::string filename_;
    std::string absolutePath_;
    std::optional<std::string> longname_;
    common::sftp::SftpFileAttributes attributes_;
};

} // namespace client::sftp

template <>
struct std::hash<client::sftp::SftpFile> {
    std::size_t operator()(const client::sftp::SftpFile& f) const noexcept {
        return static_cast<std::size_t>(static_cast<uint32_t>(f.hashCode()));
    }
};
