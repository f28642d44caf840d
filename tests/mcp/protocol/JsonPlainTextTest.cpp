#include "mcp/protocol/JsonPlainText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using mcp::protocol::plainRunEnd;

bool plainByRule(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

std::size_t runEndByRule(const std::string& text, std::size_t i) {
    while (i < text.size() && plainByRule(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// Every byte value at every place of a text long enough for the wide scan,
// its narrow one and the byte-wise tail, from starts that put the byte in
// each of them.
TEST(JsonPlainTextTest, RunEndsAtTheFirstByteThatNeedsWritingOut) {
    constexpr std::size_t LENGTH = 41;
    for (int value = 0; value < 256; ++value) {
        for (std::size_t at = 0; at < LENGTH; ++at) {
            std::string text(LENGTH, 'Q');
            text[at] = static_cast<char>(value);
            for (const std::size_t start : {0, 1, 7, 8, 15, 16, 17, 31, 40}) {
                ASSERT_EQ(plainRunEnd(text, start), runEndByRule(text, start))
                    << "byte " << value << " at " << at << " from " << start;
            }
        }
    }
}

TEST(JsonPlainTextTest, AllPlainTextRunsToItsEnd) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= ~\x7f";
    for (std::size_t length = 0; length <= 70; ++length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += alphabet[i % alphabet.size()];
        EXPECT_EQ(plainRunEnd(text, 0), length) << length;
        EXPECT_EQ(plainRunEnd(text, length), length) << length;
    }
}

} // namespace
