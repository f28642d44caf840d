#pragma once
// The error of a refused SFTP request: the server's status code, or one the
// client reports for a request it refuses itself. Not an SshException: the
// channel is still usable, and callers tell the two apart.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common::sftp {

class SftpStatusException : public std::runtime_error {
public:
    // The protocol's codes (SSH_FXP_STATUS, versions 3 to 6).
    static constexpr int32_t SSH_FX_OK = 0;
    static constexpr int32_t SSH_FX_EOF = 1;
    static constexpr int32_t SSH_FX_NO_SUCH_FILE = 2;
    static constexpr int32_t SSH_FX_PERMISSION_DENIED = 3;
    static constexpr int32_t SSH_FX_FAILURE = 4;
    static constexpr int32_t SSH_FX_BAD_MESSAGE = 5;
    static constexpr int32_t SSH_FX_NO_CONNECTION = 6;
    static constexpr int32_t SSH_FX_CONNECTION_LOST = 7;
    static constexpr int32_t SSH_FX_OP_UNSUPPORTED = 8;
    static constexpr int32_t SSH_FX_INVALID_HANDLE = 9;
    static constexpr int32_t SSH_FX_NO_SUCH_PATH = 10;
    static constexpr int32_t SSH_FX_FILE_ALREADY_EXISTS = 11;
    static constexpr int32_t SSH_FX_WRITE_PROTECT = 12;
    static constexpr int32_t SSH_FX_NO_MEDIA = 13;
    static constexpr int32_t SSH_FX_NO_SPACE_ON_FILESYSTEM = 14;
    static constexpr int32_t SSH_FX_QUOTA_EXCEEDED = 15;
    static constexpr int32_t SSH_FX_UNKNOWN_PRINCIPAL = 16;
    static constexpr int32_t SSH_FX_LOCK_CONFLICT = 17;
    static constexpr int32_t SSH_FX_DIR_NOT_EMPTY = 18;
    static constexpr int32_t SSH_FX_NOT_A_DIRECTORY = 19;
    static constexpr int32_t SSH_FX_INVALID_FILENAME = 20;
    static constexpr int32_t SSH_FX_LINK_LOOP = 21;
    static constexpr int32_t SSH_FX_CANNOT_DELETE = 22;
    static constexpr int32_t SSH_FX_INVALID_PARAMETER = 23;
    static constexpr int32_t SSH_FX_FILE_IS_A_DIRECTORY = 24;
    static constexpr int32_t SSH_FX_BYTE_RANGE_LOCK_CONFLICT = 25;
    static constexpr int32_t SSH_FX_BYTE_RANGE_LOCK_REFUSED = 26;
    static constexpr int32_t SSH_FX_DELETE_PENDING = 27;
    static constexpr int32_t SSH_FX_FILE_CORRUPT = 28;
    static constexpr int32_t SSH_FX_OWNER_INVALID = 29;
    static constexpr int32_t SSH_FX_GROUP_INVALID = 30;
    static constexpr int32_t SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK = 31;
    // The client's own.
    static constexpr int32_t INVALID_HANDLE = 100; // a handle used after its close
    static constexpr int32_t INVALID_RESUME_STATE = 101;
    static constexpr int32_t ATTRIBUTE_BITS_NOT_AVAILABLE = 9999;
    static constexpr int32_t BAD_API_USAGE = 2147483647;

    // The message is the code's text alone.
    explicit SftpStatusException(int32_t status);
    // The code's text, then ": " and the detail, unless the detail only
    // repeats the text (in any letter case).
    SftpStatusException(int32_t status, std::string_view message);

    int32_t getStatus() const noexcept { return status_; }

    // Never fail: a code outside the table gets "Unknown status type N".
    static std::string getStatusText(int32_t code);
    // "SSH_FX_..." ("SSH_FX_INVALID_HANDLE" for 100 too), "SSH_FX_UNKNOWN/N" outside the table.
    static std::string getStatusMessage(int32_t code);

private:
    int32_t status_;
};

} // namespace common::sftp
