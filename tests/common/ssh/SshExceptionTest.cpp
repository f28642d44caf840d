#include "common/ssh/SshException.hpp"

#include "common/ssh/SshIOException.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

namespace {

using common::ssh::SshException;
using common::ssh::SshIOException;
using common::util::EOFException;
using common::util::IOException;

std::exception_ptr causeWithMessage() { return std::make_exception_ptr(IOException("x")); }
std::exception_ptr causeWithoutMessage() { return std::make_exception_ptr(EOFException("")); }

TEST(SshExceptionTest, ChoosesMessageReasonAndCauseForEveryForm) {
    const struct {
        const char* name;
        std::function<SshException()> make;
        const char* message;
        int32_t reason;
        bool hasCause;
    } CASES[] = {
        {"MessageReasonCause", [] { return SshException("m", SshException::PROTOCOL_VIOLATION, causeWithMessage()); },
         "m", 3, true},
        {"MessageReason", [] { return SshException("m", SshException::BAD_API_USAGE); }, "m", 4, false},
        {"MessageOnly", [] { return SshException("m"); }, "m", 5, false},
        {"EmptyMessageKept", [] { return SshException(""); }, "", 5, false},
        {"MessageCause", [] { return SshException("m", causeWithMessage()); }, "m", 5, true},
        {"CauseWithMessage", [] { return SshException(causeWithMessage()); }, "x", 5, true},
        {"CauseWithoutMessage", [] { return SshException(causeWithoutMessage()); }, "common::util::EOFException", 5,
         true},
        {"CauseReason", [] { return SshException(causeWithMessage(), SshException::JCE_ERROR); },
         "common::util::IOException", 16, true},
        {"CauseWithoutMessageReason", [] { return SshException(causeWithoutMessage(), 16); },
         "common::util::EOFException", 16, true},
        {"NoMessageWithCause", [] { return SshException(std::nullopt, SshException::TIMEOUT, causeWithMessage()); },
         "common::util::IOException", 19, true},
        {"Neither", [] { return SshException(std::nullopt); }, "Unknown cause", 5, false},
        {"NullCause", [] { return SshException(std::exception_ptr{}); }, "Unknown cause", 5, false},
        {"CauseNotAnException", [] { return SshException(std::make_exception_ptr(42)); }, "int", 5, true},
        {"CauseIsSshIOException",
         [] { return SshException(std::make_exception_ptr(SshIOException(SshException("real")))); },
         "common::ssh::SshIOException", 5, true},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const SshException e = c.make();
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.getReason(), c.reason);
        EXPECT_EQ(static_cast<bool>(e.getCause()), c.hasCause);
    }
}

TEST(SshExceptionTest, ReasonCodesHaveTheirValues) {
    const struct {
        const char* name;
        int32_t constant;
        int32_t code;
    } CODES[] = {
        {"CONNECTION_CLOSED", SshException::CONNECTION_CLOSED, 2},
        {"PROTOCOL_VIOLATION", SshException::PROTOCOL_VIOLATION, 3},
        {"BAD_API_USAGE", SshException::BAD_API_USAGE, 4},
        {"INTERNAL_ERROR", SshException::INTERNAL_ERROR, 5},
        {"CHANNEL_FAILURE", SshException::CHANNEL_FAILURE, 6},
        {"UNSUPPORTED_ALGORITHM", SshException::UNSUPPORTED_ALGORITHM, 7},
        {"CANCELLED", SshException::CANCELLED, 8},
        {"KEY_EXCHANGE_FAILED", SshException::KEY_EXCHANGE_FAILED, 9},
        {"SUBSYSTEM_FAILED", SshException::SUBSYSTEM_FAILED, 10},
        {"FORWARDING_ERROR", SshException::FORWARDING_ERROR, 14},
        {"JCE_ERROR", SshException::JCE_ERROR, 16},
        {"TIMEOUT", SshException::TIMEOUT, 19},
        {"UNSUPPORTED_OPERATION", SshException::UNSUPPORTED_OPERATION, 57351},
    };
    for (const auto& c : CODES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.constant, c.code);
    }
}

TEST(SshExceptionTest, CauseKeepsItsOwnType) {
    const SshException e("wrapped", causeWithoutMessage());
    EXPECT_THROW(std::rethrow_exception(e.getCause()), EOFException);
}

TEST(SshExceptionTest, IsNoIOException) {
    static_assert(!std::is_base_of_v<IOException, SshException>);
    static_assert(std::is_base_of_v<std::exception, SshException>);
    static_assert(std::is_base_of_v<IOException, SshIOException>);
}

TEST(SshIOExceptionTest, HasNoMessageAndCarriesTheRealError) {
    const SshIOException wrapper(SshException("Could not start sftp subsystem", SshException::SUBSYSTEM_FAILED));
    EXPECT_STREQ(wrapper.what(), "");
    EXPECT_STREQ(wrapper.getRealException().what(), "Could not start sftp subsystem");
    EXPECT_EQ(wrapper.getRealException().getReason(), SshException::SUBSYSTEM_FAILED);
}

} // namespace
