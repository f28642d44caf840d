/*
 * Checks a pool that lends out buffers of one fixed capacity and takes them back through add, and
 * the flip and compact cycle of a buffer on its own. Ownership moves out with get and back in with
 * add, and the raw addresses and counters then show whether a buffer was reused or dropped. Each
 * test builds its own pool or buffer, so nothing carries over.
 */
#include "common/util/ByteBufferPool.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace common::util {
namespace {

TEST(ByteBufferPoolTest, HandsOutTheMostRecentlyReturnedBufferFirst) {
    ByteBufferPool pool(16);
    auto first = pool.get();
    auto second = pool.get();
    EXPECT_EQ(pool.getCreatedBuffers(), 2);
    EXPECT_EQ(pool.getAllocatedBytes(), 32u);
    ASSERT_EQ(first->capacity(), 16u);
    EXPECT_TRUE(std::all_of(first->array().begin(), first->array().end(), [](uint8_t b) { return b == 0; }));

    // Taken before the moves empty the owning pointers, and used only to tell which buffer comes
    // back.
    const ByteBuffer* a = first.get();
    const ByteBuffer* b = second.get();
    pool.add(std::move(first));
    pool.add(std::move(second));
    EXPECT_EQ(pool.getFreeBuffers(), 2u);
    // The buffer got here dies with the statement instead of going back, so the next get has to
    // reach a.
    EXPECT_EQ(pool.get().get(), b);
    EXPECT_EQ(pool.get().get(), a);
    EXPECT_EQ(pool.getFreeBuffers(), 0u);
    EXPECT_EQ(pool.getCreatedBuffers(), 2);
}

TEST(ByteBufferPoolTest, ClearsButDoesNotZeroReturnedBuffers) {
    ByteBufferPool pool(8);
    auto buffer = pool.get();
    buffer->array()[3] = 0x5a;
    buffer->position(5);
    buffer->limit(6);
    pool.add(std::move(buffer));
    auto again = pool.get();
    EXPECT_EQ(again->position(), 0u);
    EXPECT_EQ(again->limit(), 8u);
    EXPECT_EQ(again->array()[3], 0x5a);
}

TEST(ByteBufferPoolTest, DropsMissingBuffersAndBuffersOfAnotherCapacity) {
    ByteBufferPool pool(8);
    pool.add(nullptr);
    pool.add(std::make_unique<ByteBuffer>(9));
    EXPECT_EQ(pool.getFreeBuffers(), 0u);
    pool.add(std::make_unique<ByteBuffer>(8));
    EXPECT_EQ(pool.getFreeBuffers(), 1u);
    EXPECT_EQ(pool.getCreatedBuffers(), 0); // only buffers the pool made count
}

TEST(ByteBufferTest, FlipAndCompactMoveUnreadBytesToTheFront) {
    ByteBuffer buffer(8);
    auto space = buffer.remainingBytes();
    for (int i = 0; i < 5; ++i) space[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i + 1);
    buffer.position(5);
    buffer.flip();
    EXPECT_EQ(buffer.remaining(), 5u);
    buffer.position(2); // two bytes consumed
    // Bytes 3, 4 and 5 move from indexes 2 to 4 down to 0 to 2, so the position becomes 5 - 2 = 3.
    buffer.compact();
    EXPECT_EQ(buffer.position(), 3u);
    EXPECT_EQ(buffer.limit(), 8u);
    EXPECT_EQ(buffer.array()[0], 3);
    EXPECT_EQ(buffer.array()[2], 5);
    EXPECT_THROW(buffer.limit(9), IllegalArgumentException);
    // A limit below the position of 3 pulls the position down with it.
    buffer.limit(2);
    EXPECT_EQ(buffer.position(), 2u);
    EXPECT_THROW(buffer.position(3), IllegalArgumentException);
}

} // namespace
} // namespace common::util
