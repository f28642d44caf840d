/*
 * Pins down how a status code becomes text and how that text becomes the exception's message. The
 * first test looks codes up by symbolic name and by readable text, the second joins the text with
 * a caller's detail, and the third throws the exception past a handler for SshException. The
 * numeric code stays available through getStatus() whatever the message says.
 */
#include "common/sftp/SftpStatusException.hpp"

#include "common/ssh/SshException.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::sftp::SftpStatusException;

// Codes 9 and 100 deliberately share a name and a text, so neither can be mapped back to a single
// code. Numbers without an entry carry the number in both strings: 32 lies just past the run 0 to
// 31, and 99 just before 100. The lowest int32_t is written as a subtraction because 2147483648
// itself does not fit in a 32-bit int.
TEST(SftpStatusExceptionTest, NamesAndTextsOfEveryCode) {
    const struct {
        int32_t code;
        const char* name;
        const char* text;
    } CODES[] = {
        {0, "SSH_FX_OK", "OK"},
        {1, "SSH_FX_EOF", "EOF"},
        {2, "SSH_FX_NO_SUCH_FILE", "No such file"},
        {3, "SSH_FX_PERMISSION_DENIED", "Permission denied"},
        {4, "SSH_FX_FAILURE", "Server responded with an unknown failure"},
        {5, "SSH_FX_BAD_MESSAGE", "Server responded to a bad message"},
        {6, "SSH_FX_NO_CONNECTION", "No connection available"},
        {7, "SSH_FX_CONNECTION_LOST", "Connection lost"},
        {8, "SSH_FX_OP_UNSUPPORTED", "The operation is unsupported"},
        {9, "SSH_FX_INVALID_HANDLE", "Invalid file handle"},
        {10, "SSH_FX_NO_SUCH_PATH", "No such path"},
        {11, "SSH_FX_FILE_ALREADY_EXISTS", "File already exists"},
        {12, "SSH_FX_WRITE_PROTECT", "Write protect error"},
        {13, "SSH_FX_NO_MEDIA", "No media at location"},
        {14, "SSH_FX_NO_SPACE_ON_FILESYSTEM", "No space on filesystem"},
        {15, "SSH_FX_QUOTA_EXCEEDED", "Quota exceeded"},
        {16, "SSH_FX_UNKNOWN_PRINCIPAL", "Unknown principal"},
        {17, "SSH_FX_LOCK_CONFLICT", "Lock conflict"},
        {18, "SSH_FX_DIR_NOT_EMPTY", "Dir not empty"},
        {19, "SSH_FX_NOT_A_DIRECTORY", "Not a directory"},
        {20, "SSH_FX_INVALID_FILENAME", "Invalid filename"},
        {21, "SSH_FX_LINK_LOOP", "Link loop"},
        {22, "SSH_FX_CANNOT_DELETE", "Cannot delete"},
        {23, "SSH_FX_INVALID_PARAMETER", "Invalid parameter"},
        {24, "SSH_FX_FILE_IS_A_DIRECTORY", "File is a directory"},
        {25, "SSH_FX_BYTE_RANGE_LOCK_CONFLICT", "Byte range lock conflict"},
        {26, "SSH_FX_BYTE_RANGE_LOCK_REFUSED", "Byte range lock refused"},
        {27, "SSH_FX_DELETE_PENDING", "Delete pending"},
        {28, "SSH_FX_FILE_CORRUPT", "File corrupt"},
        {29, "SSH_FX_OWNER_INVALID", "Owner invalid"},
        {30, "SSH_FX_GROUP_INVALID", "Group invalid"},
        {31, "SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK", "No matching byte range lock"},
        {100, "SSH_FX_INVALID_HANDLE", "Invalid file handle"},
        {101, "INVALID_RESUME_STATE", "Invalid resume state"},
        {9999, "ATTRIBUTE_BITS_NOT_AVAILABLE",
         "Attribute bits field is not available. Did you check hasAttributeBits()?"},
        {2147483647, "BAD_API_USAGE", "Bad API usage"},
        {32, "SSH_FX_UNKNOWN/32", "Unknown status type 32"},
        {99, "SSH_FX_UNKNOWN/99", "Unknown status type 99"},
        {-1, "SSH_FX_UNKNOWN/-1", "Unknown status type -1"},
        {-2147483647 - 1, "SSH_FX_UNKNOWN/-2147483648", "Unknown status type -2147483648"},
    };
    for (const auto& c : CODES) {
        SCOPED_TRACE(c.code);
        // Despite its name, getStatusMessage gives the symbolic constant; the readable wording
        // comes from getStatusText, and that is what what() carries.
        EXPECT_EQ(SftpStatusException::getStatusMessage(c.code), c.name);
        EXPECT_EQ(SftpStatusException::getStatusText(c.code), c.text);
        // Without a detail the message is the bare text, with no trailing colon. Wrapping one side
        // in std::string makes this a comparison of characters rather than pointers.
        EXPECT_EQ(SftpStatusException(c.code).what(), std::string(c.text));
    }
}

// The message is text, ": " and detail, unless the detail equals the text when case is ignored.
// "NO SUCH FILE" for code 2 is therefore dropped, while "EOF reached" for code 1 merely starts
// with the text and is kept, giving "EOF: EOF reached". An empty detail is not a repeat, so the
// separator still appears at the end.
TEST(SftpStatusExceptionTest, MessageIsTheTextFollowedByADetailThatDoesNotRepeatIt) {
    const struct {
        const char* name;
        int32_t code;
        const char* detail;
        const char* message;
    } CASES[] = {
        {"HandleDetail", 100, "The handle is not an open file handle!",
         "Invalid file handle: The handle is not an open file handle!"},
        {"RepeatInOtherCase", 2, "NO SUCH FILE", "No such file"},
        {"RepeatExactly", 2, "No such file", "No such file"},
        {"PathDetail", 2, "/tmp/missing", "No such file: /tmp/missing"},
        {"EmptyDetail", 4, "", "Server responded with an unknown failure: "},
        {"UnknownCode", 77, "odd", "Unknown status type 77: odd"},
        {"LongerThanText", 1, "EOF reached", "EOF: EOF reached"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const SftpStatusException e(c.code, c.detail);
        EXPECT_EQ(e.what(), std::string(c.message));
        // The code is kept as given, even when it is unknown, such as 77.
        EXPECT_EQ(e.getStatus(), c.code);
    }
}

TEST(SftpStatusExceptionTest, PassesAHandlerForSshExceptionUntouched) {
    bool caughtAsSsh = false;
    try {
        // The inner handler gets the first chance at the exception. Were SftpStatusException
        // derived from SshException, it would stop there and the outer handler's checks would be
        // skipped, leaving the flag below to report it.
        try {
            throw SftpStatusException(SftpStatusException::SSH_FX_PERMISSION_DENIED, "/root");
        } catch (const common::ssh::SshException&) {
            caughtAsSsh = true;
        }
    } catch (const SftpStatusException& e) {
        // The literal 3 also fixes the value of the constant used in the throw.
        EXPECT_EQ(e.getStatus(), 3);
        EXPECT_STREQ(e.what(), "Permission denied: /root");
    }
    EXPECT_FALSE(caughtAsSsh);
    // Handlers for std::runtime_error do catch it. The extra parentheses keep the comma between
    // the template arguments from splitting the macro's argument.
    EXPECT_TRUE((std::is_base_of_v<std::runtime_error, SftpStatusException>));
}

} // namespace
