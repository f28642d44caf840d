#include "common/util/Base64.hpp"

#include "common/util/Errors.hpp"
#include "common/util/SimdPath.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace common::util {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Runs the check on the scalar loops and, where the machine has it, on the
// AVX2 ones, which would otherwise hide the scalar whole-block code here.
template <typename Check>
void onEveryPath(Check check) {
    for (const auto level : {SimdPath::Level::PORTABLE, SimdPath::Level::AVX2}) {
        if (!SimdPath::isSupported(level)) continue;
        SCOPED_TRACE(SimdPath::name(level));
        SimdPath::Scope scope(level);
        check();
    }
}

// RFC 4648 section 10.
const struct {
    const char* plain;
    const char* encoded;
} RFC_VECTORS[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64StrictTest, EncodesAndDecodesTheStandardVectors) {
    for (const auto& v : RFC_VECTORS) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(Base64::encodeBytes(bytesOf(v.plain), true), v.encoded);
        EXPECT_EQ(Base64::decodeStrict(v.encoded), bytesOf(v.plain));
    }
}

TEST(Base64StrictTest, EveryByteValueSurvivesTheRoundTrip) {
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    for (std::size_t cut = 0; cut < 3; ++cut) { // each length of the last group
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> bytes(all.begin(), all.end() - static_cast<std::ptrdiff_t>(cut));
        const std::string text = Base64::encodeBytes(bytes, true);
        EXPECT_EQ(text.find_first_of("\r\n -_"), std::string::npos) << "one line, standard alphabet";
        EXPECT_EQ(Base64::decodeStrict(text), bytes);
    }
    EXPECT_EQ(Base64::encodeBytes(std::vector<uint8_t>{0xFB, 0xFF}, true), "+/8=");
}

// Long texts go through the decoder's whole-group loop: every length of the
// last group, padded and not, against the lenient decoder and the encoder.
TEST(Base64StrictTest, LongTextsRoundTripAtEveryLastGroupLength) {
    std::mt19937 rng(11);
    for (const std::size_t n : {3000u, 3001u, 3002u, 240u << 10}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        const std::string text = Base64::encodeBytes(bytes, true);
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(Base64::decodeStrict(text), bytes);
        EXPECT_EQ(Base64::decode(text), bytes);
        const std::string unpadded = text.substr(0, text.find('='));
        EXPECT_EQ(Base64::decodeStrict(unpadded), bytes);
    }
}

// A bad character is named at its place wherever it stands: deep in the
// whole groups, in the last one, or after the padding.
TEST(Base64StrictTest, NamesABadCharacterFarIntoALongText) {
    const std::string good = Base64::encodeBytes(std::vector<uint8_t>(3001, 0x5A), true); // ends in "=="
    const struct {
        const char* name;
        std::size_t at;
        char bad;
        const char* problem;
    } cases[] = {
        {"first group", 0, '*', "Illegal character in Base64 input"},
        {"deep in the whole groups", 2001, '\n', "Illegal character in Base64 input"},
        {"last whole group", good.size() - 5, '-', "Illegal character in Base64 input"},
        {"short last group", good.size() - 3, '\x80', "Illegal character in Base64 input"},
        {"padding", good.size() - 1, 'A', "Base64 input continues after padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = good;
        text[c.at] = c.bad;
        try {
            Base64::decodeStrict(text);
            ADD_FAILURE() << "accepted";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(e.what(), std::string(c.problem) + " at position " + std::to_string(c.at));
        }
    }
}

// The one-line form against the line-broken one, which the encoder writes a
// group at a time: every byte value at every place of 60 bytes (two blocks
// of 24, as a wide encoder takes them, and a tail), and every length to 100.
TEST(Base64StrictTest, OneLineTextMatchesTheBrokenLinesJoined) {
    onEveryPath([] {
        const auto joined = [](const std::vector<uint8_t>& bytes) {
            std::string text = Base64::encodeBytes(bytes, false);
            std::erase(text, '\n');
            return text;
        };
        std::mt19937 rng(3);
        std::vector<uint8_t> base(60);
        for (auto& b : base) b = static_cast<uint8_t>(rng());
        for (std::size_t at = 0; at < base.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                std::vector<uint8_t> bytes = base;
                bytes[at] = static_cast<uint8_t>(value);
                ASSERT_EQ(Base64::encodeBytes(bytes, true), joined(bytes)) << value << " at " << at;
            }
        }
        for (std::size_t n = 0; n <= 100; ++n) {
            std::vector<uint8_t> bytes(n);
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
            ASSERT_EQ(Base64::encodeBytes(bytes, true), joined(bytes)) << n;
        }
    });
}

// Every byte value at every place of a text that holds two blocks of 32, as
// a wide decoder takes them, and a short tail: a character of the alphabet
// decodes as the lenient decoder reads it, any other is named where it stands.
TEST(Base64StrictTest, EveryByteValueAtEveryPlaceDecodesOrIsNamed) {
    onEveryPath([] {
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::mt19937 rng(5);
        std::vector<uint8_t> bytes(54);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        const std::string good = Base64::encodeBytes(bytes, true);
        ASSERT_EQ(good.size(), 72u);
        for (std::size_t at = 0; at < good.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                if (value == '=') continue; // padding has rules of its own, tested above
                std::string text = good;
                text[at] = static_cast<char>(value);
                if (alphabet.find(static_cast<char>(value)) != std::string::npos) {
                    const auto lenient = Base64::decode(text);
                    ASSERT_TRUE(lenient.has_value());
                    ASSERT_EQ(Base64::decodeStrict(text), *lenient) << value << " at " << at;
                    continue;
                }
                try {
                    Base64::decodeStrict(text);
                    FAIL() << "accepted " << value << " at " << at;
                } catch (const IllegalArgumentException& e) {
                    ASSERT_EQ(e.what(), "Illegal character in Base64 input at position " + std::to_string(at)) << value;
                }
            }
        }
    });
}

TEST(Base64StrictTest, PaddingMayBeLeftOut) {
    EXPECT_EQ(Base64::decodeStrict("Zg"), bytesOf("f"));
    EXPECT_EQ(Base64::decodeStrict("Zm8"), bytesOf("fo"));
    EXPECT_EQ(Base64::decodeStrict("Zm9vYmE"), bytesOf("fooba"));
}

TEST(Base64StrictTest, RefusesWhatIsNotStrictBase64) {
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"space", "Zm9v Yg==", "Illegal character in Base64 input at position 4"},
        {"line feed", "Zm9v\nYg==", "Illegal character in Base64 input at position 4"},
        {"carriage return at the end", "Zm9v\r", "Illegal character in Base64 input at position 4"},
        {"URL-safe alphabet", "Zm9v-_", "Illegal character in Base64 input at position 4"},
        {"non-ASCII", "Zm\xC3\xA9", "Illegal character in Base64 input at position 2"},
        {"NUL", std::string("Zm9v\0Yg", 7), "Illegal character in Base64 input at position 4"},
        {"blank after padding", "Zg== ", "Illegal character in Base64 input at position 4"},
        {"data after padding", "Zg==Zg==", "Base64 input continues after padding at position 4"},
        {"padding inside a group", "Zg=g", "Base64 input continues after padding at position 3"},
        {"half padding", "Zg=", "Incomplete Base64 padding at position 2"},
        {"padding too long", "Zm8==", "Too much Base64 padding at position 4"},
        {"three pads", "Zg===", "Too much Base64 padding at position 4"},
        {"padding after a whole group", "Zm9v=", "Misplaced Base64 padding at position 4"},
        {"padding alone", "==", "Misplaced Base64 padding at position 0"},
        {"single character", "Z", "Base64 input ends in a single character at position 0"},
        {"single character in the last group", "Zm9vY", "Base64 input ends in a single character at position 4"},
        {"single character padded", "Zm9vY===", "Base64 input ends in a single character at position 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Base64::decodeStrict(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Base64StrictTest, RefusalNeverEchoesTheData) {
    const std::string secret = "c2VjcmV0LXBhc3N3b3Jk"; // "secret-password"
    try {
        Base64::decodeStrict(secret + "\n");
        ADD_FAILURE() << "accepted";
    } catch (const IllegalArgumentException& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.find("c2Vj"), std::string::npos) << message;
        EXPECT_NE(message.find(std::to_string(secret.size())), std::string::npos) << "names the position";
    }
}

} // namespace
} // namespace common::util
