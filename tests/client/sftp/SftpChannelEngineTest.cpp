// The parts of the SFTP channel that need no session: request ids and the
// reading of a received message's head.
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpMessage.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

using client::sftp::SftpChannel;
using client::sftp::SftpMessage;
using common::util::UnsignedInteger32;

// The counter holds the last id handed out and raises it before returning, so a fresh one starts
// at 1.
TEST(SftpRequestIdCounterTest, CountsFromOneWithoutResetOrWrap) {
    SftpChannel::RequestIdCounter ids;
    EXPECT_EQ(ids.next(), UnsignedInteger32(1));
    for (int i = 2; i < 100; ++i) ids.next();
    EXPECT_EQ(ids.next(), UnsignedInteger32(100));

    // Seeded one below the maximum, the counter has a single id left. The failed calls after it
    // must leave last() at the maximum, or a later call could hand out an id twice.
    SftpChannel::RequestIdCounter nearEnd(UnsignedInteger32::MAX_VALUE - 1);
    EXPECT_EQ(nearEnd.next().longValue(), UnsignedInteger32::MAX_VALUE);
    EXPECT_THROW(nearEnd.next(), common::util::NumberFormatException);
    EXPECT_THROW(nearEnd.next(), common::util::NumberFormatException);
    EXPECT_EQ(nearEnd.last(), UnsignedInteger32::MAX_VALUE);
}

TEST(SftpRequestIdCounterTest, ConcurrentCallersNeverShareAnId) {
    SftpChannel::RequestIdCounter ids;
    constexpr int THREADS = 8, EACH = 2000;
    // The outer vector is sized before the threads start and each thread appends only to its own
    // list, so the lists need no lock. They are read only after the joins.
    std::vector<std::vector<int64_t>> taken(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) taken[t].push_back(ids.next().longValue());
        });
    for (auto& thread : threads) thread.join();
    std::set<int64_t> all;
    for (const auto& list : taken) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    // 16000 distinct values with lowest 1 and highest 16000 leave room for neither a duplicate nor
    // a gap.
    EXPECT_EQ(all.size(), std::size_t{THREADS * EACH});
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), THREADS * EACH);
}

TEST(SftpMessageTest, ReadsTypeAndIdThenStandsAtTheFields) {
    SftpMessage message({101, 0x80, 0, 0, 7, 0, 0, 0, 2});
    EXPECT_EQ(message.getType(), 101);
    // The id's top bit is set, so a signed 32-bit reading would come out negative.
    EXPECT_EQ(message.getRequestId().longValue(), 0x80000007);
    EXPECT_EQ(message.readInt(), 2);
    EXPECT_EQ(message.available(), 0u);
}

TEST(SftpMessageTest, ShorterThanFiveBytesIsAnEndOfData) {
    const std::vector<std::vector<uint8_t>> SHORT{{}, {101}, {101, 0, 0, 0}};
    for (const auto& bytes : SHORT) {
        SCOPED_TRACE(bytes.size());
        // The table is const, so a copy is made that can be moved into the message.
        auto copy = bytes;
        EXPECT_THROW(SftpMessage{std::move(copy)}, common::util::EOFException);
    }
}

} // namespace
