/*
 * Exercises the packet pool, a message that carries a ready-made payload, and the hex dump of
 * packets at TRACE. The pool goes through take, fill, return and take again, first on one thread
 * and then as the process-wide instance used by eight. That instance outlives a test, so its
 * counts are compared with a starting value and its packets are put back. The dump tests likewise
 * take away the setting and the log context they install.
 */
#include "orvanta/ssh/PacketPool.hpp"

#include "common/logger/Log.hpp"
#include "common/logger/LogTestSupport.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/Utils.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/PacketDump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::ssh::Packet;
using orvanta::ssh::ByteArrayMessage;
using orvanta::ssh::PacketDump;
using orvanta::ssh::PacketPool;
using Bytes = std::vector<uint8_t>;

TEST(PacketPoolTest, PacketsComeBackEmptiedAndWipedInTheOrderTheyWereReturned) {
    PacketPool pool;
    auto first = pool.getPacket();
    auto second = pool.getPacket();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    // A packet with nothing written already counts four bytes, which is why the capacity check
    // adds 4 to the default payload.
    EXPECT_EQ(first->size(), 4u);
    EXPECT_GE(first->capacity(), Packet::DEFAULT_PAYLOAD_CAPACITY + 4);
    EXPECT_EQ(pool.size(), 0u);

    const std::string secret = "passphrase";
    // The string goes in as a four-byte length and its characters, so these ten characters take 14
    // bytes after the first four. The wipe check below therefore covers 4 + 4 + 10 = 18 bytes.
    first->writeString(secret);
    // The moves below empty both pointers, so the addresses are noted first; they are only
    // compared, never followed.
    Packet* const firstAddress = first.get();
    Packet* const secondAddress = second.get();
    pool.putPacket(std::move(first));
    pool.putPacket(std::move(second));
    // A null packet is accepted and not stored, so the count stays at 2.
    pool.putPacket(nullptr);
    EXPECT_EQ(pool.size(), 2u);

    auto again = pool.getPacket();
    EXPECT_EQ(again.get(), firstAddress);
    EXPECT_EQ(again->size(), 4u);
    EXPECT_TRUE(std::all_of(again->data(), again->data() + 4 + 4 + secret.size(), [](uint8_t b) { return b == 0; }))
        << "the old bytes are wiped";
    // The temporary is destroyed at the end of the statement instead of going back, so the pool is
    // empty for the next two checks, and the last request has to make a packet.
    EXPECT_EQ(pool.getPacket().get(), secondAddress);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_NE(pool.getPacket().get(), nullptr);
}

TEST(PacketPoolTest, TheProcessPoolIsOneAndServesManyThreads) {
    PacketPool& pool = PacketPool::getInstance();
    EXPECT_EQ(&pool, &PacketPool::getInstance());
    const std::size_t before = pool.size();
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                auto packet = pool.getPacket();
                // Each round writes a different number, from 0 up to 7 * 200 + 199 = 1599.
                packet->writeInt(t * ROUNDS + i);
                packet->finish();
                pool.putPacket(std::move(packet));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Never more than one packet per thread was out at once.
    EXPECT_GE(pool.size(), before);
    EXPECT_LE(pool.size(), before + THREADS);
    std::set<Packet*> distinct;
    std::vector<std::unique_ptr<Packet>> taken;
    // Holding every packet in taken keeps its address from being reused, so a set smaller than the
    // vector would mean that one packet was pooled twice.
    while (pool.size() > 0) {
        taken.push_back(pool.getPacket());
        EXPECT_EQ(taken.back()->size(), 4u);
        distinct.insert(taken.back().get());
    }
    EXPECT_EQ(distinct.size(), taken.size());
    for (auto& packet : taken) pool.putPacket(std::move(packet));
}

TEST(ByteArrayMessageTest, WritesTheWholePayloadOrNothing) {
    const Bytes payload{5, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
    ByteArrayMessage message(payload);
    common::util::ByteBuffer buffer(64);
    // One byte goes in first, so the message has to append at the position: 1 + 17 = 18
    // afterwards.
    buffer.put(Bytes{9});
    EXPECT_TRUE(message.writeMessageIntoBuffer(buffer));
    EXPECT_EQ(buffer.position(), 1 + payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.array().begin() + 1));
    message.messageSent(7);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), message.getPayload().begin()));

    // Room for 16 bytes against a payload of 17: the write must throw before it moves the
    // position.
    common::util::ByteBuffer small(payload.size() - 1);
    EXPECT_THROW(message.writeMessageIntoBuffer(small), common::util::IllegalArgumentException);
    EXPECT_EQ(small.position(), 0u);
}

// ---- the TRACE dump ------------------------------------------------------------

TEST(PacketDumpTest, BodiesThatMayHoldSecretsOrUserDataShowOnlyIdAndLength) {
    struct Row {
        const char* name;
        Bytes payload;
        const char* dumpChannelData; // the setting, none when null
        bool shown;
    };
    const Bytes data{94, 0, 0, 0, 1, 0, 0, 0, 3, 'l', 's', '\n'};
    const Row rows[] = {
        {"kexinit", {20, 1, 2, 3}, nullptr, true},
        {"userauth request", {50, 0, 0, 0, 4, 'r', 'o', 'o', 't'}, nullptr, false},
        {"userauth request, channel data on", {50, 0, 0, 0, 4, 'r', 'o', 'o', 't'}, "true", false},
        {"info response", {61, 0, 0, 0, 1, 0, 0, 0, 2, 'p', 'w'}, nullptr, false},
        {"channel data", data, nullptr, false},
        {"channel data, setting false", data, "false", false},
        {"channel data, setting true", data, "true", true},
        {"channel data, setting TRUE", data, "TRUE", true},
        {"extended data", {95, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'x'}, nullptr, false},
        {"extended data, setting true", {95, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'x'}, "true", true},
        {"userauth info request", {60, 0, 0, 0, 0}, nullptr, true},
        {"empty", {}, nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The setting is process-wide, so it is removed at the end of each row; otherwise a "true"
        // would carry over into the rows that expect no setting.
        if (row.dumpChannelData) common::util::ProcessSettings::set(PacketDump::DUMP_CHANNEL_DATA, row.dumpChannelData);
        EXPECT_EQ(PacketDump::showsBody(row.payload), row.shown);
        const std::string text = PacketDump::describe(row.payload);
        if (row.shown) {
            EXPECT_EQ(text, common::util::Utils::bytesToHex(row.payload, 32, true, true));
        } else {
            // For the first userauth row this is "Message id 50, 9 bytes, body not shown". The
            // empty payload has no first byte to read, but its row is marked as shown and takes
            // the other branch.
            EXPECT_EQ(text, "Message id " + std::to_string(row.payload[0]) + ", " +
                                std::to_string(row.payload.size()) + " bytes, body not shown");
        }
        common::util::ProcessSettings::remove(PacketDump::DUMP_CHANNEL_DATA);
    }
}

TEST(PacketDumpTest, WritesRawLinesAtTraceAndNothingBelow) {
    const Bytes payload{21};
    for (const auto level : {common::logger::LogLevel::TRACE, common::logger::LogLevel::DEBUG}) {
        auto log = std::make_shared<log_test::RecordingContext>(level);
        common::logger::Log::setupCurrentContext(log);
        PacketDump::dump(payload);
        common::logger::Log::clearCurrentContext();
        const auto raws = log->raws();
        if (level == common::logger::LogLevel::TRACE) {
            // Asserted rather than expected, because front() on an empty vector is undefined.
            ASSERT_FALSE(raws.empty());
            EXPECT_EQ(raws.front(), common::util::Utils::bytesToHex(payload, 32, true, true));
        } else {
            EXPECT_TRUE(raws.empty());
        }
    }
}

} // namespace
