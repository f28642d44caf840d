#pragma once
// The SFTP client of one session. For now the class operations that make a
// directory entry's ls -l style long name without asking the server.
#include "common/sftp/FileTime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common::sftp { class SftpFileAttributes; }

namespace client::sftp {

class SftpClient {
public:
    // "%9s %d %-9s %-9s %10d %12s %s": permissions, links, owner, group, size,
    // modification time, name. Widths are minimums; nothing is cut.
    static std::string formatLongname(const common::sftp::SftpFileAttributes& attributes, std::string_view name);
    static std::string formatLongname(const common::sftp::SftpFileAttributes& attributes, std::string_view name,
                                      std::chrono::system_clock::time_point now);

    // "MMM dd hh:mm" within 180 days before now (or any time after it), else
    // "MMM dd  yyyy"; local time zone. Empty for no time, or one the platform
    // cannot break down into a date.
    static std::string getModTimeString(const std::optional<common::sftp::FileTime>& time);
    static std::string getModTimeString(const std::optional<common::sftp::FileTime>& time,
                                        std::chrono::system_clock::time_point now);
};

} // namespace client::sftp
