#include "common/util/ByteBuffer.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace common::util {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string textOf(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(ByteBufferTest, StorageGrowsWithWhatIsPutNotWithTheCapacity) {
    constexpr std::size_t CAPACITY = 64 * 1024 * 1024; // a large receive cache
    ByteBuffer buffer(CAPACITY);
    EXPECT_EQ(buffer.capacity(), CAPACITY);
    EXPECT_EQ(buffer.limit(), CAPACITY);
    EXPECT_EQ(buffer.storedBytes(), 0u);

    buffer.put(bytesOf("hello "));
    buffer.put(bytesOf("world"));
    EXPECT_EQ(buffer.position(), 11u);
    EXPECT_EQ(buffer.storedBytes(), 11u);

    buffer.flip(); // draining what was put costs nothing more
    EXPECT_EQ(textOf(buffer.remainingBytes()), "hello world");
    EXPECT_EQ(buffer.storedBytes(), 11u);
}

TEST(ByteBufferTest, SpansReachTheirWholeRangeAndUnwrittenBytesReadAsZero) {
    ByteBuffer buffer(32);
    buffer.position(4);
    buffer.limit(12);
    const auto space = buffer.remainingBytes();
    EXPECT_EQ(space.size(), 8u);
    EXPECT_EQ(buffer.storedBytes(), 12u) << "up to the limit, not the capacity";
    EXPECT_TRUE(std::all_of(space.begin(), space.end(), [](uint8_t b) { return b == 0; }));

    const ByteBuffer& view = buffer;
    const auto all = view.array();
    EXPECT_EQ(all.size(), 32u);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ByteBufferTest, CompactKeepsUnwrittenBytesZeroBeyondTheStorage) {
    ByteBuffer buffer(16);
    buffer.put(bytesOf("abcdef"));
    buffer.position(2); // two bytes consumed; the rest up to the limit was never written
    buffer.compact();
    EXPECT_EQ(buffer.position(), 14u);
    EXPECT_EQ(buffer.limit(), 16u);
    EXPECT_EQ(textOf(buffer.array().first(4)), "cdef");
    const auto rest = buffer.array().subspan(4);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; })) << "no stale \"ef\"";
}

TEST(ByteBufferTest, PutRefusesMoreThanRemainsAndChangesNothing) {
    ByteBuffer buffer(4);
    buffer.put(bytesOf("ab"));
    try {
        buffer.put(bytesOf("cde"));
        ADD_FAILURE() << "accepted";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Cannot put 3 bytes, only 2 remain");
    }
    EXPECT_EQ(buffer.position(), 2u);
    EXPECT_EQ(buffer.storedBytes(), 2u);
    buffer.put(bytesOf("cd"));
    buffer.put({}); // a full buffer still has room for nothing
    buffer.flip();
    EXPECT_EQ(textOf(buffer.remainingBytes()), "abcd");
}

// A put lands at the position whether it starts inside the stored bytes,
// at their end or past it; a gap before it reads as zero.
TEST(ByteBufferTest, PutStoresItsBytesWhereverItStartsAgainstTheStoredEnd) {
    struct Case {
        const char* name;
        std::size_t storedFirst; // bytes "x" put from 0 first
        std::size_t at;          // then "abc" put here
        const char* expected;    // the first at + 3 bytes, '.' for zero
    };
    const Case cases[] = {
        {"inside", 5, 1, "xabcx"},
        {"crossing the end", 3, 2, "xxabc"},
        {"at the end", 2, 2, "xxabc"},
        {"past the end", 1, 3, "x..abc"},
        {"into an empty buffer", 0, 0, "abc"},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer(16);
        buffer.put(bytesOf(std::string(c.storedFirst, 'x')));
        buffer.position(c.at);
        buffer.put(bytesOf("abc"));
        EXPECT_EQ(buffer.position(), c.at + 3) << c.name;
        EXPECT_EQ(buffer.storedBytes(), std::max(c.storedFirst, c.at + 3)) << c.name;
        std::string seen;
        for (const uint8_t b : buffer.array().first(std::string(c.expected).size())) seen += b ? char(b) : '.';
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

} // namespace
} // namespace common::util
