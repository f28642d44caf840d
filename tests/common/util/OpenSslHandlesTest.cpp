/*
 * Checks how errors on OpenSSL's queue become message text and exceptions. The queue belongs to
 * the thread and outlives a call, so the tests clear it, put known errors on it or provoke one,
 * and read the expected text by peeking, which leaves the error in place. Each helper under test
 * must then leave the queue empty, or a stale error would be blamed on a later call.
 */
#include "common/util/OpenSslHandles.hpp"

#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

using common::ssh::SshException;
using common::util::OpenSslErrorText;
using common::util::takeOpenSslError;
using common::util::throwOpenSslError;

namespace {

// OpenSSL's own text for a code, so that expectations follow the library in use instead of fixed
// strings. The function with the n cuts the text to the buffer and ends it with a null.
std::string libraryText(unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Two errors on this thread's queue, first the cause, then the failing call's report.
void queueTwoErrors() {
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
}

} // namespace

TEST(OpenSslHandlesTest, ProvokedFailureThrowsTheCallersExceptionWithTheLibraryTextAndEmptiesTheQueue) {
    // Errors left by earlier work on this thread would otherwise be the ones peeked at below.
    ERR_clear_error();
    const common::util::EvpMdPtr md(EVP_MD_fetch(nullptr, "NO-SUCH-DIGEST", nullptr));
    ASSERT_FALSE(md);
    // Peeks instead of getting: throwOpenSslError still has to find the error on the queue.
    const unsigned long code = ERR_peek_error();
    ASSERT_NE(code, 0u);
    const std::string expected = "EVP_MD_fetch: " + libraryText(code);
    try {
        throwOpenSslError<SshException>("EVP_MD_fetch", SshException::JCE_ERROR);
        FAIL() << "nothing thrown";
    } catch (const SshException& e) {
        EXPECT_EQ(e.what(), expected);
        // The extra argument reached the exception, along with the composed message.
        EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Another type, no further arguments: the message is the same form.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    const std::string decrypt = "EVP_DecryptFinal_ex: " + libraryText(ERR_peek_error());
    try {
        throwOpenSslError<common::util::IOException>("EVP_DecryptFinal_ex");
        FAIL() << "nothing thrown";
    } catch (const common::util::IOException& e) {
        EXPECT_EQ(e.what(), decrypt);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(OpenSslHandlesTest, TextFormsPickTheErrorAndTheEmptyQueueText) {
    queueTwoErrors();
    const std::string first = libraryText(ERR_peek_error());
    // With two errors queued, the oldest is the cause and the newest the last report; the forms
    // differ in which one they pick.
    const std::string last = libraryText(ERR_peek_last_error());
    ERR_clear_error();
    // If both texts were the same, the rows could not show which error was picked.
    ASSERT_NE(first, last);

    const struct {
        const char* name;
        // Whether the two errors are put on the queue before the call; if not, the text for an
        // empty queue is expected.
        bool queued;
        OpenSslErrorText form;
        std::string expected;
    } CASES[] = {
        {"OldestByDefault", true, {}, first},
        {"Newest", true, common::util::LAST_LIBRARY_TEXT, last},
        {"AlwaysLibraryTextWithErrors", true, common::util::ALWAYS_LIBRARY_TEXT, first},
        {"EmptyDefault", false, {}, "unknown library error"},
        {"EmptyOwnText", false, {.whenEmpty = "Tag mismatch"}, "Tag mismatch"},
        {"EmptyNewestOwnText", false, {.newest = true, .whenEmpty = "unknown error"}, "unknown error"},
        {"EmptyLibraryText", false, common::util::ALWAYS_LIBRARY_TEXT, libraryText(0)},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        if (c.queued) queueTwoErrors();
        EXPECT_EQ(takeOpenSslError(c.form), c.expected);
        EXPECT_EQ(ERR_peek_error(), 0u);
        // Queued again because the call above took them all.
        if (c.queued) queueTwoErrors();
        EXPECT_EQ(takeOpenSslError("EVP_CipherUpdate", c.form), "EVP_CipherUpdate: " + c.expected);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}
