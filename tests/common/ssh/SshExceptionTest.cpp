/*
 * Checks how SshException picks its message, reason code and cause, and how that cause is reached
 * through the standard nested-exception functions. The first test pairs a table of constructor
 * forms with a table of inputs and runs the pairs that fit together. Later tests pin single
 * properties: unusual causes, the numeric reason codes, the cause's type, copying, and
 * construction inside a catch block. The last two fix how SshException and SshIOException relate
 * by inheritance and how the second carries the first.
 */
#include "common/ssh/SshException.hpp"

#include "common/ssh/SshIOException.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace {

using common::ssh::SshException;
using common::ssh::SshIOException;
using common::util::causeOf;
using common::util::EOFException;
using common::util::IOException;

std::exception_ptr causeWithMessage() { return std::make_exception_ptr(IOException("x")); }
// The empty text counts as no message when this is used as a cause, so the expected text falls
// back to the type name.
std::exception_ptr causeWithoutMessage() { return std::make_exception_ptr(EOFException("")); }

// Every constructor form, fed a message (or none) and a cause (or none); a form
// without a message or cause parameter takes only the inputs it can be given.
struct Form {
    const char* name;
    bool takesMessage;
    bool takesCause;
    // The code the form must report: the one its lambda passes, or 5 (INTERNAL_ERROR) when the
    // lambda passes none.
    int32_t reason;
    // Called with both inputs for any form. A lambda whose form lacks a parameter drops that input
    // silently, which is why the two flags above must match the lambda.
    std::function<SshException(std::optional<std::string>, std::exception_ptr)> make;
};

const Form FORMS[] = {
    {"MessageReasonCause", true, true, 3,
     [](auto m, auto c) { return SshException(m, SshException::PROTOCOL_VIOLATION, c); }},
    {"MessageReason", true, false, 4, [](auto m, auto) { return SshException(m, SshException::BAD_API_USAGE); }},
    {"Message", true, false, 5, [](auto m, auto) { return SshException(m); }},
    {"MessageCause", true, true, 5, [](auto m, auto c) { return SshException(m, c); }},
    {"Cause", false, true, 5, [](auto, auto c) { return SshException(c); }},
    {"CauseReason", false, true, 16, [](auto, auto c) { return SshException(c, SshException::JCE_ERROR); }},
};

const struct {
    const char* name;
    std::optional<std::string> message;
    std::exception_ptr cause;
    // The order of choice is the given message, then the cause's message, then the cause's type
    // name, then "Unknown cause".
    const char* expected;
} INPUTS[] = {
    {"MessageGiven", "m", causeWithMessage(), "m"},
    {"MessageGivenNoCause", "m", nullptr, "m"},
    {"NoneCauseWithMessage", std::nullopt, causeWithMessage(), "x"},
    {"NoneCauseWithoutMessage", std::nullopt, causeWithoutMessage(), "common::util::EOFException"},
    {"NoneWithoutCause", std::nullopt, nullptr, "Unknown cause"},
};

TEST(SshExceptionTest, ChoosesMessageReasonAndCauseForEveryForm) {
    for (const auto& form : FORMS) {
        for (const auto& in : INPUTS) {
            // Skips inputs the form would drop. MessageReason, for example, runs only with
            // MessageGivenNoCause and NoneWithoutCause; with MessageGiven its cause would be lost
            // and the last check below would fail.
            if ((in.message && !form.takesMessage) || (in.cause && !form.takesCause)) continue;
            SCOPED_TRACE(std::string(form.name) + "/" + in.name);
            const SshException e = form.make(in.message, in.cause);
            EXPECT_STREQ(e.what(), in.expected);
            EXPECT_EQ(e.getReason(), form.reason);
            // Comparing exception_ptr values asks for the same exception object, not an equal one.
            // A null cause must come back as null.
            EXPECT_EQ(causeOf(e), in.cause);
        }
    }
}

TEST(SshExceptionTest, MessageOfUnusualCauses) {
    const struct {
        const char* name;
        std::function<SshException()> make;
        const char* message;
    } CASES[] = {
        {"EmptyMessageKept", [] { return SshException(""); }, ""},
        {"EmptyMessageKeptOverCause", [] { return SshException("", causeWithMessage()); }, ""},
        {"CauseNotAnException", [] { return SshException(std::make_exception_ptr(42)); }, "int"},
        // The wrapper says nothing itself: its type name, not the carried error's message.
        {"CauseIsSshIOException",
         [] { return SshException(std::make_exception_ptr(SshIOException(SshException("real")))); },
         "common::ssh::SshIOException"},
        {"CauseIsSshException", [] { return SshException(std::make_exception_ptr(SshException("inner"))); }, "inner"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The temporary exception lives until the comparison is done, so the pointer from what()
        // is still valid when it is read.
        EXPECT_STREQ(c.make().what(), c.message);
    }
}

TEST(SshExceptionTest, ReasonCodesHaveTheirValues) {
    const struct {
        const char* name;
        int32_t constant;
        // Written as a plain number, so renumbering a constant fails here even when the code that
        // uses its name still agrees with itself.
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
    // Passes only if the stored object can still be caught as EOFException; a cause sliced to a
    // base class would not match.
    EXPECT_THROW(std::rethrow_exception(causeOf(e)), EOFException);
}

// The cause is the standard nested error: reached the same way as one that
// std::throw_with_nested made, and kept when the exception is thrown and copied.
TEST(SshExceptionTest, CauseIsTheStandardNestedException) {
    try {
        try {
            throw EOFException("end");
        } catch (...) {
            // current_exception() refers to the EOFException being handled, and it is handed over
            // as an ordinary constructor argument.
            throw SshException("wrapped", SshException::CONNECTION_CLOSED, std::current_exception());
        }
    } catch (const std::exception& e) {
        // std::exception and std::nested_exception are unrelated bases, so this is a cross-cast
        // that needs the object's dynamic type. It gives null if the second base is missing, hence
        // the ASSERT before the pointer is used.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_NE(nested->nested_ptr(), nullptr);
        EXPECT_EQ(causeOf(e), nested->nested_ptr());
        try {
            std::rethrow_if_nested(e);
            // Reached only if rethrow_if_nested returned normally, which means that it found
            // nothing to rethrow.
            ADD_FAILURE() << "no cause";
        } catch (const EOFException& cause) {
            EXPECT_STREQ(cause.what(), "end");
        }
        const SshException copy = dynamic_cast<const SshException&>(e);
        EXPECT_EQ(causeOf(copy), causeOf(e));
    }
}

// A nested_exception made inside a catch block captures what is being handled;
// a wrapper given no cause must not pick that up.
TEST(SshExceptionTest, NoCauseEvenWhenMadeWhileHandlingAnother) {
    try {
        throw IOException("being handled");
    } catch (...) {
        const SshException forms[] = {
            SshException("m"),
            SshException("m", SshException::TIMEOUT),
            SshException(std::nullopt, SshException::TIMEOUT, nullptr),
            SshException("m", std::exception_ptr{}),
            SshException(std::exception_ptr{}),
            SshException(std::exception_ptr{}, SshException::TIMEOUT),
        };
        for (const auto& e : forms) {
            EXPECT_EQ(causeOf(e), nullptr);
            // The reference cast throws std::bad_cast if the base is absent. The base is therefore
            // there even without a cause, and it must hold a null pointer.
            EXPECT_EQ(dynamic_cast<const std::nested_exception&>(e).nested_ptr(), nullptr);
        }
    }
}

TEST(SshExceptionTest, CauseOfAnErrorWithoutOne) {
    const IOException plain("plain");
    EXPECT_EQ(causeOf(plain), nullptr);
    try {
        try {
            throw IOException("inner");
        } catch (...) {
            // Throws an object derived from both IOException and std::nested_exception, so the
            // handler below still catches it as IOException.
            std::throw_with_nested(IOException("outer"));
        }
    } catch (const IOException& e) {
        EXPECT_THROW(std::rethrow_exception(causeOf(e)), IOException);
        // Outer and inner error share one type, so only the message shows that causeOf went one
        // level down.
        EXPECT_EQ(common::util::messageOf(causeOf(e)), "inner");
    }
}

// These are compile-time checks: a changed hierarchy stops the build. A handler for IOException
// does not catch an SshException, while it does catch an SshIOException that carries one.
TEST(SshExceptionTest, IsNoIOException) {
    static_assert(!std::is_base_of_v<IOException, SshException>);
    static_assert(std::is_base_of_v<std::exception, SshException>);
    static_assert(std::is_base_of_v<IOException, SshIOException>);
}

// The empty message is why the CauseIsSshIOException case above expects a type name: the text sits
// in the carried error, which keeps its own reason code.
TEST(SshIOExceptionTest, HasNoMessageAndCarriesTheRealError) {
    const SshIOException wrapper(SshException("Could not start sftp subsystem", SshException::SUBSYSTEM_FAILED));
    EXPECT_STREQ(wrapper.what(), "");
    EXPECT_STREQ(wrapper.getRealException().what(), "Could not start sftp subsystem");
    EXPECT_EQ(wrapper.getRealException().getReason(), SshException::SUBSYSTEM_FAILED);
}

} // namespace
