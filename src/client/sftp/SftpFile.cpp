/*
 * Splits a remote path into its absolute form and last element, and computes hashes from that
 * path, the same field that decides equality.
 */
#include "client/sftp/SftpFile.hpp"

#include "common/sftp/CodePoints.hpp"
#include "common/util/ProcessSettings.hpp"

namespace client::sftp {

namespace {

constexpr const char* DISABLE_SLASH_REMOVAL = "zentrope.disableSlashRemoval";

} // namespace

SftpFile::SftpFile(std::string path, common::sftp::SftpFileAttributes attributes, std::optional<std::string> longname)
    : longname_(std::move(longname)), attributes_(std::move(attributes)) {
    // Handled first, since slash removal would empty "/" and the split would give it an empty
    // name. Otherwise "/a/b/" is stored as "/a/b" with name "b".
    if (path == "/") {
        filename_ = absolutePath_ = path;
        return;
    }
    if (!path.empty() && path.back() == '/' && !common::util::ProcessSettings::isTrue(DISABLE_SLASH_REMOVAL))
        path.pop_back();
    const auto slash = path.rfind('/');
    filename_ = slash == std::string::npos ? path : path.substr(slash + 1);
    absolutePath_ = std::move(path);
}

// Unsigned arithmetic lets overflow wrap; "ab" gives 31*97 + 98 = 3105, so hashCode() gives 3136.
int32_t SftpFile::stringHash(const std::string& text) noexcept {
    uint32_t h = 0;
    auto add = [&h](uint32_t unit) { h = 31 * h + unit; };
    for (const wchar_t c : common::sftp::toCodePoints(text)) {
        const auto cp = static_cast<uint32_t>(c);
        if (cp < 0x10000) {
            add(cp);
        } else { // a surrogate pair, as UTF-16 holds it
            // U+1F600 adds 0xD83D, then 0xDE00.
            add(0xD800 + ((cp - 0x10000) >> 10));
            add(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return static_cast<int32_t>(h);
}

int32_t SftpFile::hashCode() const noexcept {
    return static_cast<int32_t>(31u + static_cast<uint32_t>(stringHash(absolutePath_)));
}

} // namespace client::sftp
