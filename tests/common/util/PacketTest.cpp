/*
 * Checks that a packet keeps four bytes in front for the length of its payload. These are zero
 * until finish fills them in, and finish may be called again after more writes. Resetting has to
 * bring the empty field back, also through the base class.
 */
#include "common/ssh/Packet.hpp"

#include "HexSupport.hpp"

#include <gtest/gtest.h>

namespace common::ssh {
namespace {

using testsupport::toHex;

TEST(PacketTest, FramesItsPayloadWithTheLengthInFront) {
    Packet p;
    EXPECT_EQ(p.capacity(), 35004u);
    EXPECT_EQ(toHex(p.array()), "00 00 00 00");
    p.write(0x5e);
    p.finish();
    EXPECT_EQ(toHex(p.array()), "00 00 00 01 5e");
    p.writeInt(0x01020304);
    p.finish(); // again after further writes
    // The length counts the payload only: 1 + 4 = 5, and 9 bytes with the field itself.
    EXPECT_EQ(toHex(p.array()), "00 00 00 05 5e 01 02 03 04");
    EXPECT_EQ(p.size(), 9u); // finish leaves the count alone
}

TEST(PacketTest, ResetThroughTheWriterRestoresAnEmptyLengthField) {
    // The small capacity makes the write below grow the buffer, and reset must keep what was
    // gained.
    Packet p(4);
    p.writeString("a long enough payload to grow the packet");
    p.finish();
    const size_t grown = p.capacity();
    common::util::ByteArrayWriter& writer = p; // the pool resets packets as writers too
    writer.reset();
    EXPECT_EQ(p.size(), 4u);
    EXPECT_EQ(toHex(p.array()), "00 00 00 00");
    EXPECT_EQ(p.capacity(), grown);
    p.finish();
    EXPECT_EQ(toHex(p.array()), "00 00 00 00");
}

TEST(PacketTest, LargePayloadLengthUsesAllFourBytes) {
    Packet p;
    const std::vector<uint8_t> body(0x012345, 0xab);
    p.write(body);
    p.finish();
    // 0x012345 is 74565 bytes, written with the high byte first.
    EXPECT_EQ(toHex(p.array().first(4)), "00 01 23 45");
    EXPECT_EQ(p.size(), body.size() + 4);
}

} // namespace
} // namespace common::ssh
