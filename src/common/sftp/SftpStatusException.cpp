/*
 * Turns an SFTP status code into a symbolic name, a readable text and the message carried by the
 * exception. Both static getters go through one lookup, which indexes a table for codes 0 to 31,
 * uses a switch for the client's own codes and returns null for the rest, so that each getter can
 * build its own fallback. The constructors join the readable text with the caller's detail before
 * the base class is initialised. All tables are constant.
 */
#include "common/sftp/SftpStatusException.hpp"

#include <array>
#include <cctype>

namespace common::sftp {

namespace {

// The name is what getStatusMessage returns; the text is what getStatusText returns and what the
// exception's message starts with.
struct Entry {
    const char* name;
    const char* text;
};

// Codes 0 to 31, in order.
constexpr std::array<Entry, 32> PROTOCOL_CODES{{
    {"SSH_FX_OK", "OK"},
    {"SSH_FX_EOF", "EOF"},
    {"SSH_FX_NO_SUCH_FILE", "No such file"},
    {"SSH_FX_PERMISSION_DENIED", "Permission denied"},
    {"SSH_FX_FAILURE", "Server responded with an unknown failure"},
    {"SSH_FX_BAD_MESSAGE", "Server responded to a bad message"},
    {"SSH_FX_NO_CONNECTION", "No connection available"},
    {"SSH_FX_CONNECTION_LOST", "Connection lost"},
    {"SSH_FX_OP_UNSUPPORTED", "The operation is unsupported"},
    {"SSH_FX_INVALID_HANDLE", "Invalid file handle"},
    {"SSH_FX_NO_SUCH_PATH", "No such path"},
    {"SSH_FX_FILE_ALREADY_EXISTS", "File already exists"},
    {"SSH_FX_WRITE_PROTECT", "Write protect error"},
    {"SSH_FX_NO_MEDIA", "No media at location"},
    {"SSH_FX_NO_SPACE_ON_FILESYSTEM", "No space on filesystem"},
    {"SSH_FX_QUOTA_EXCEEDED", "Quota exceeded"},
    {"SSH_FX_UNKNOWN_PRINCIPAL", "Unknown principal"},
    {"SSH_FX_LOCK_CONFLICT", "Lock conflict"},
    {"SSH_FX_DIR_NOT_EMPTY", "Dir not empty"},
    {"SSH_FX_NOT_A_DIRECTORY", "Not a directory"},
    {"SSH_FX_INVALID_FILENAME", "Invalid filename"},
    {"SSH_FX_LINK_LOOP", "Link loop"},
    {"SSH_FX_CANNOT_DELETE", "Cannot delete"},
    {"SSH_FX_INVALID_PARAMETER", "Invalid parameter"},
    {"SSH_FX_FILE_IS_A_DIRECTORY", "File is a directory"},
    {"SSH_FX_BYTE_RANGE_LOCK_CONFLICT", "Byte range lock conflict"},
    {"SSH_FX_BYTE_RANGE_LOCK_REFUSED", "Byte range lock refused"},
    {"SSH_FX_DELETE_PENDING", "Delete pending"},
    {"SSH_FX_FILE_CORRUPT", "File corrupt"},
    {"SSH_FX_OWNER_INVALID", "Owner invalid"},
    {"SSH_FX_GROUP_INVALID", "Group invalid"},
    {"SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK", "No matching byte range lock"},
}};

// The returned pointer refers to static storage, so it stays valid after the call; null means an
// unknown code, such as 32 or -1.
const Entry* lookup(int32_t code) noexcept {
    static constexpr Entry INVALID_HANDLE{"SSH_FX_INVALID_HANDLE", "Invalid file handle"};
    static constexpr Entry INVALID_RESUME_STATE{"INVALID_RESUME_STATE", "Invalid resume state"};
    static constexpr Entry ATTRIBUTE_BITS_NOT_AVAILABLE{
        "ATTRIBUTE_BITS_NOT_AVAILABLE", "Attribute bits field is not available. Did you check hasAttributeBits()?"};
    static constexpr Entry BAD_API_USAGE{"BAD_API_USAGE", "Bad API usage"};
    // The position in the table is the code itself, so an entry inserted or moved would shift the
    // texts of those after it. The test for negatives must come before the indexing.
    if (code >= 0 && code < static_cast<int32_t>(PROTOCOL_CODES.size())) return &PROTOCOL_CODES[code];
    switch (code) {
    case SftpStatusException::INVALID_HANDLE: return &INVALID_HANDLE;
    case SftpStatusException::INVALID_RESUME_STATE: return &INVALID_RESUME_STATE;
    case SftpStatusException::ATTRIBUTE_BITS_NOT_AVAILABLE: return &ATTRIBUTE_BITS_NOT_AVAILABLE;
    case SftpStatusException::BAD_API_USAGE: return &BAD_API_USAGE;
    default: return nullptr;
    }
}

// Compares byte by byte; the length test also keeps b[i] in range. The casts are needed because
// tolower is undefined for negative char values other than EOF.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// For status 2, the detail "no such file" gives "No such file", while "/tmp/a" gives "No such
// file: /tmp/a".
std::string formMessage(int32_t status, std::string_view detail) {
    std::string text = SftpStatusException::getStatusText(status);
    if (equalsIgnoringCase(text, detail)) return text;
    text += ": ";
    text += detail;
    return text;
}

} // namespace

// Passes the code's own text as the detail, which formMessage recognises as a repeat and drops.
SftpStatusException::SftpStatusException(int32_t status)
    : SftpStatusException(status, getStatusText(status)) {}

SftpStatusException::SftpStatusException(int32_t status, std::string_view message)
    : std::runtime_error(formMessage(status, message)), status_(status) {}

// Code 32 gives "Unknown status type 32".
std::string SftpStatusException::getStatusText(int32_t code) {
    if (const Entry* entry = lookup(code)) return entry->text;
    return "Unknown status type " + std::to_string(code);
}

std::string SftpStatusException::getStatusMessage(int32_t code) {
    if (const Entry* entry = lookup(code)) return entry->name;
    return "SSH_FX_UNKNOWN/" + std::to_string(code);
}

} // namespace common::sftp
