// The admission table walked whole: every phase of the transport against
// every message id, each verdict as the strict key-exchange and NEWKEYS rules
// say, and named rows for the cases those rules were written for.
#include "orvanta/ssh/AdmittedMessages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::ssh {
namespace {

using Method = IncomingPhase::Method;

std::string nameOf(IncomingPhase phase) {
    static const char* METHOD[] = {"awaiting reply", "reply handled", "NEWKEYS received"};
    return std::string(phase.strictFirstExchange ? "strict first exchange" : "plain") + ", " +
           (phase.exchangeRunning ? "exchange running" : "no exchange") + ", " +
           METHOD[static_cast<int>(phase.method)];
}

// The rules, stated from the peer's side: what it may send where.
Admission expected(IncomingPhase phase, unsigned id) {
    const bool newKeysDue = phase.exchangeRunning && phase.method == Method::REPLY_HANDLED;
    if (id == 21) return newKeysDue ? Admission::NEWKEYS : Admission::REFUSE_NEWKEYS;
    if (!phase.strictFirstExchange) return Admission::DISPATCH;
    if (id == 1) return Admission::DISPATCH; // the connection ends as it would anyway
    const bool methodRange = id >= 30 && id <= 49;
    if (methodRange && phase.method == Method::AWAITING_REPLY) return Admission::METHOD_MESSAGE;
    return Admission::REFUSE_STRICT;
}

TEST(AdmittedMessagesTest, EveryPhaseAndEveryIdGetsTheVerdictOfTheRules) {
    int refusedStrict = 0, methodMessages = 0, newKeysAccepted = 0;
    for (std::size_t row = 0; row < IncomingPhase::COUNT; ++row) {
        const IncomingPhase phase = IncomingPhase::at(row);
        ASSERT_EQ(phase.index(), row);
        SCOPED_TRACE(nameOf(phase));
        for (unsigned id = 0; id < 256; ++id) {
            const Admission verdict = AdmittedMessages::of(phase, static_cast<uint8_t>(id));
            EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(expected(phase, id))) << "id " << id;
            refusedStrict += verdict == Admission::REFUSE_STRICT;
            methodMessages += verdict == Admission::METHOD_MESSAGE;
            newKeysAccepted += verdict == Admission::NEWKEYS;
        }
    }
    // Six strict rows: 254 refused ids (all but DISCONNECT and NEWKEYS) less
    // the 20 method ids in the two rows awaiting the reply.
    EXPECT_EQ(refusedStrict, 6 * 254 - 2 * 20);
    EXPECT_EQ(methodMessages, 2 * 20);
    EXPECT_EQ(newKeysAccepted, 2); // strict or not, running, reply handled
}

TEST(AdmittedMessagesTest, NamedCasesOfTheStrictAndNewKeysRules) {
    const struct {
        const char* name;
        IncomingPhase phase;
        uint8_t id;
        Admission verdict;
    } ROWS[] = {
        {"StrictIgnoreBeforeFirstNewKeys", {true, true, Method::AWAITING_REPLY}, 2, Admission::REFUSE_STRICT},
        {"StrictMethodReplyWhileAwaited", {true, true, Method::AWAITING_REPLY}, 31, Admission::METHOD_MESSAGE},
        {"StrictMethodIdAfterTheReply", {true, true, Method::REPLY_HANDLED}, 31, Admission::REFUSE_STRICT},
        {"StrictUnusedIdAboveTheRange", {true, true, Method::AWAITING_REPLY}, 50, Admission::REFUSE_STRICT},
        {"StrictSecondKexInit", {true, true, Method::AWAITING_REPLY}, 20, Admission::REFUSE_STRICT},
        {"StrictHighId", {true, true, Method::AWAITING_REPLY}, 200, Admission::REFUSE_STRICT},
        {"StrictDisconnect", {true, true, Method::AWAITING_REPLY}, 1, Admission::DISPATCH},
        {"StrictNewKeysAfterTheReply", {true, true, Method::REPLY_HANDLED}, 21, Admission::NEWKEYS},
        {"NewKeysBeforeTheReply", {false, true, Method::AWAITING_REPLY}, 21, Admission::REFUSE_NEWKEYS},
        {"NewKeysOutsideAnExchange", {false, false, Method::REPLY_HANDLED}, 21, Admission::REFUSE_NEWKEYS},
        {"SecondNewKeysOfOneExchange", {false, true, Method::NEWKEYS_RECEIVED}, 21, Admission::REFUSE_NEWKEYS},
        {"RekeyNewKeysAfterTheReply", {false, true, Method::REPLY_HANDLED}, 21, Admission::NEWKEYS},
        {"ChannelDataWhileConnected", {false, false, Method::NEWKEYS_RECEIVED}, 94, Admission::DISPATCH},
        {"ChannelDataDuringARekey", {false, true, Method::AWAITING_REPLY}, 94, Admission::DISPATCH},
        {"UnusedMethodIdWithoutStrictMode", {false, true, Method::AWAITING_REPLY}, 45, Admission::DISPATCH},
    };
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(AdmittedMessages::of(row.phase, row.id)), static_cast<int>(row.verdict));
    }
}

// The dispatch asks the method only where its progress decides: NEWKEYS
// inside an exchange, and the method ids of the strict first exchange.
TEST(AdmittedMessagesTest, OnlyNewKeysAndStrictMethodIdsDependOnTheMethod) {
    for (std::size_t row = 0; row < IncomingPhase::COUNT; ++row) {
        const IncomingPhase phase = IncomingPhase::at(row);
        SCOPED_TRACE(nameOf(phase));
        for (unsigned id = 0; id < 256; ++id) {
            const bool depends = (id == 21 && phase.exchangeRunning) ||
                                 (phase.strictFirstExchange && id >= 30 && id <= 49);
            EXPECT_EQ(AdmittedMessages::dependsOnMethod(phase, static_cast<uint8_t>(id)), depends) << "id " << id;
        }
    }
}

} // namespace
} // namespace orvanta::ssh
