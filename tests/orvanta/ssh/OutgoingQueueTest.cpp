// The outgoing queue on its own, without a transport or a socket: what it
// counts, when the read bound stops and resumes reading, the order of the two
// lanes with and without a re-key, the DISCONNECT that passes the re-key hold,
// and the balance of what is written or dropped.
#include "orvanta/ssh/OutgoingQueue.hpp"

#include "common/sshd/SshMessage.hpp"
#include "common/util/ByteBuffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::ssh {
namespace {

using Lane = OutgoingQueue::Lane;
constexpr std::size_t COST = OutgoingQueue::MESSAGE_COST;

// Writes its tag as one byte; says what it holds, whether it answers the peer
// and whether its notice is local, as a test sets them.
class TaggedMessage final : public common::sshd::SshMessage {
public:
    TaggedMessage(uint8_t tag, std::size_t held, bool answer = false, bool local = true)
        : tag_(tag), held_(held), answer_(answer), local_(local) {}
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
        if (failWrite) throw std::runtime_error("write failed");
        buffer.put(std::span(&tag_, 1));
        return true;
    }
    void messageSent(uint64_t) override {}
    std::size_t heldBytes() const override {
        ++sizeAsked;
        return held_;
    }
    bool answersPeer() const override { return answer_; }
    bool hasLocalSentNotice() const override { return local_; }

    bool failWrite = false;
    mutable int sizeAsked = 0;

private:
    const uint8_t tag_;
    const std::size_t held_;
    const bool answer_;
    const bool local_;
};

std::shared_ptr<TaggedMessage> tagged(uint8_t tag, std::size_t held = 0, bool answer = false) {
    return std::make_shared<TaggedMessage>(tag, held, answer);
}

// The tags take gives until it gives nothing; a held stop is marked 'H'.
std::string drain(OutgoingQueue& queue, bool rekeying) {
    std::string tags;
    for (;;) {
        common::util::ByteBuffer buffer(16);
        bool held = false;
        const auto message = queue.take(buffer, rekeying, held);
        if (held) tags += 'H';
        if (!message) return tags;
        EXPECT_EQ(buffer.position(), 1u);
        tags += static_cast<char>(buffer.array()[0]);
    }
}

TEST(OutgoingQueueTest, CountsEachMessageOnceAsItJoinedUntilItIsWritten) {
    OutgoingQueue queue;
    const auto data = tagged('d', 1000);
    const auto answer = tagged('a', 40, true);
    EXPECT_FALSE(queue.post(data, Lane::GENERAL, false));
    EXPECT_FALSE(queue.post(answer, Lane::KEY_EXCHANGE, false));
    EXPECT_EQ(data->sizeAsked, 1);
    EXPECT_EQ(queue.messages(), 2u);
    EXPECT_EQ(queue.bytes(), 2 * COST + 1040);
    EXPECT_EQ(queue.answerBytes(), COST + 40);
    EXPECT_EQ(queue.highWater(), 2 * COST + 1040);

    EXPECT_EQ(drain(queue, false), "da");
    EXPECT_EQ(data->sizeAsked, 1); // not asked again as it leaves
    EXPECT_EQ(queue.messages(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.answerBytes(), 0u);
    EXPECT_EQ(queue.highWater(), 2 * COST + 1040);
}

// The read bound through the class alone: above PAUSE_BYTES reading stops
// once, below RESUME_BYTES it resumes once, and nothing queued is dropped.
TEST(OutgoingQueueTest, StopsReadingAboveTheBoundAndResumesBelowTheLowerMark) {
    OutgoingQueue queue;
    constexpr std::size_t HELD = 64 * 1024 - COST;
    constexpr std::size_t UNIT = HELD + COST;
    const std::size_t toPause = OutgoingQueue::PAUSE_BYTES / UNIT + 1;
    for (std::size_t i = 0; i + 1 < toPause; ++i) ASSERT_FALSE(queue.post(tagged('m', HELD), Lane::GENERAL, false));
    EXPECT_FALSE(queue.isReadPaused());
    EXPECT_EQ(queue.bytes(), OutgoingQueue::PAUSE_BYTES); // at the bound, not above it
    EXPECT_TRUE(queue.post(tagged('m', HELD), Lane::GENERAL, false));
    EXPECT_TRUE(queue.isReadPaused());
    EXPECT_EQ(queue.pauses(), 1u);
    EXPECT_FALSE(queue.post(tagged('m', HELD), Lane::GENERAL, false)); // already paused: no second stop
    EXPECT_EQ(queue.pauses(), 1u);

    const std::size_t posted = toPause + 1;
    std::size_t written = 0;
    bool resumedAt = false;
    while (!resumedAt) {
        common::util::ByteBuffer buffer(16);
        bool held = false;
        ASSERT_TRUE(queue.take(buffer, false, held));
        ++written;
        resumedAt = queue.takeResumed();
        if (!resumedAt) {
            EXPECT_GE(queue.bytes(), OutgoingQueue::RESUME_BYTES);
        }
    }
    EXPECT_LT(queue.bytes(), OutgoingQueue::RESUME_BYTES);
    EXPECT_FALSE(queue.isReadPaused());
    EXPECT_FALSE(queue.takeResumed()); // told once
    EXPECT_EQ(queue.messages(), posted - written);
    EXPECT_EQ(drain(queue, false).size(), posted - written);
    EXPECT_EQ(queue.pauses(), 1u);
}

TEST(OutgoingQueueTest, OrdersTheLanesAsTheRekeyHoldSays) {
    const struct {
        const char* name;
        bool rekeying;
        const char* expected;
    } ROWS[] = {
        // Outside an exchange the general lane goes first, then the exchange's.
        {"OutsideAnExchange", false, "ghk"},
        // In a re-key only the exchange's messages leave; the rest is held.
        {"InARekey", true, "kH"},
    };
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        OutgoingQueue queue;
        queue.post(tagged('g'), Lane::GENERAL, false);
        queue.post(tagged('h'), Lane::GENERAL, false);
        queue.post(tagged('k'), Lane::KEY_EXCHANGE, false);
        EXPECT_TRUE(queue.wantsToWrite(row.rekeying));
        EXPECT_EQ(drain(queue, row.rekeying), row.expected);
        EXPECT_FALSE(queue.wantsToWrite(row.rekeying));
        EXPECT_EQ(queue.messages(), row.rekeying ? 2u : 0u);
    }
}

TEST(OutgoingQueueTest, ADisconnectPassesTheRekeyHoldAheadOfEverything) {
    OutgoingQueue queue;
    queue.post(tagged('g'), Lane::GENERAL, false);
    queue.post(tagged('D', 20), Lane::GENERAL, true);
    queue.post(tagged('k'), Lane::KEY_EXCHANGE, false);
    EXPECT_TRUE(queue.wantsToWrite(true));
    EXPECT_FALSE(queue.frontIsPlain()); // a DISCONNECT waits: nothing goes out directly
    EXPECT_EQ(drain(queue, true), "DkH");
    EXPECT_FALSE(queue.wantsToWrite(true)); // the general data stays held
    EXPECT_TRUE(queue.wantsToWrite(false));
    EXPECT_EQ(drain(queue, false), "g");
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(OutgoingQueueTest, TellsWhenTheNextMessageMayBeWrittenDirectly) {
    const struct {
        const char* name;
        bool local;
        bool exchangeWaits;
        bool expected;
    } ROWS[] = {
        {"PlainLocalNotice", true, false, true},
        {"NoticeNotLocal", false, false, false},
        {"ExchangeMessageWaits", true, true, false},
    };
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        OutgoingQueue queue;
        EXPECT_FALSE(queue.frontIsPlain()); // nothing queued
        queue.post(std::make_shared<TaggedMessage>('g', 0, false, row.local), Lane::GENERAL, false);
        if (row.exchangeWaits) queue.post(tagged('k'), Lane::KEY_EXCHANGE, false);
        EXPECT_EQ(queue.frontIsPlain(), row.expected);
    }
}

TEST(OutgoingQueueTest, AMessageWhoseWriteFailsStaysQueuedAndCounted) {
    OutgoingQueue queue;
    const auto failing = tagged('f', 10);
    failing->failWrite = true;
    queue.post(failing, Lane::GENERAL, false);
    common::util::ByteBuffer buffer(16);
    bool held = false;
    EXPECT_THROW(queue.take(buffer, false, held), std::runtime_error);
    EXPECT_EQ(queue.messages(), 1u);
    EXPECT_EQ(queue.bytes(), COST + 10);
    failing->failWrite = false;
    EXPECT_EQ(drain(queue, false), "f");
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(OutgoingQueueTest, WhatIsDroppedLeavesTheCountAsWhatIsWritten) {
    const struct {
        const char* name;
        bool clearExchangeOnly;
        std::size_t messagesLeft;
        std::size_t bytesLeft;
    } ROWS[] = {
        {"NewExchangeDropsTheOldExchangeLane", true, 2, 2 * COST + 105},
        {"CloseDropsBoth", false, 0, 0},
    };
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        OutgoingQueue queue;
        queue.post(tagged('g', 100), Lane::GENERAL, false);
        queue.post(tagged('a', 30, true), Lane::KEY_EXCHANGE, false);
        queue.post(tagged('D', 5), Lane::GENERAL, true);
        if (row.clearExchangeOnly) {
            queue.clearKeyExchange();
            EXPECT_EQ(queue.messages(), row.messagesLeft);
            EXPECT_EQ(queue.bytes(), row.bytesLeft);
            EXPECT_EQ(drain(queue, true), "DH"); // the DISCONNECT still passes the hold
            EXPECT_EQ(drain(queue, false), "g");
            EXPECT_EQ(queue.bytes(), 0u);
            EXPECT_EQ(queue.messages(), 0u);
        } else {
            const auto dropped = queue.dropAll();
            EXPECT_EQ(dropped.general.size(), 2u);
            EXPECT_EQ(dropped.keyExchange.size(), 1u);
            EXPECT_FALSE(queue.wantsToWrite(true)); // no DISCONNECT counted any more
            EXPECT_EQ(queue.messages(), row.messagesLeft);
            EXPECT_EQ(queue.bytes(), row.bytesLeft);
        }
        EXPECT_EQ(queue.answerBytes(), 0u);
    }
}

TEST(OutgoingQueueTest, ClearingTheExchangeLaneCanResumeReading) {
    OutgoingQueue queue;
    constexpr std::size_t HELD = OutgoingQueue::PAUSE_BYTES; // one message passes the bound
    EXPECT_TRUE(queue.post(tagged('k', HELD), Lane::KEY_EXCHANGE, false));
    EXPECT_TRUE(queue.isReadPaused());
    queue.clearKeyExchange();
    EXPECT_FALSE(queue.isReadPaused());
    EXPECT_TRUE(queue.takeResumed()); // for the writer to turn read interest on
    EXPECT_EQ(queue.bytes(), 0u);
}

} // namespace
} // namespace orvanta::ssh
