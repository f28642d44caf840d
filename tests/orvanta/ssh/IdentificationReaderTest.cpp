/*
 * Checks how the peer's SSH identification line is picked out of a byte stream that arrives in
 * arbitrary pieces. A helper feeds the input through one buffer, carrying unread bytes over
 * between reads, and reports whether the line was complete and what was left behind it. Tables of
 * inputs run at several piece sizes, since the result must not depend on where the reads split.
 * They cover banner lines, version acceptance, trimming and the length limits.
 */
#include "orvanta/ssh/IdentificationReader.hpp"

#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::util::ByteBuffer;
using orvanta::ssh::IdentificationReader;

struct Outcome {
    bool complete = false;
    std::string unread; // what was left readable after the line
};

// Feeds the bytes in pieces of the given size, as reads would bring them; the
// socket connection keeps what a call left unread in front of the next piece.
Outcome feed(IdentificationReader& reader, const std::string& bytes, std::size_t piece) {
    // Large enough for the whole input even if the reader takes nothing, with one byte to spare.
    ByteBuffer buffer(bytes.size() + 1);
    // The loop expects a buffer ready for reading. With the limit at 0 it is an empty one, so the
    // first compact() keeps nothing and opens the whole capacity for put().
    buffer.limit(0);
    Outcome outcome;
    // Goes on after the line is complete, so later pieces must pile up unread. The flag comes from
    // the last read, and empty input leaves it false.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string part = bytes.substr(at, piece);
        buffer.compact();
        buffer.put(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
        buffer.flip();
        outcome.complete = reader.read(buffer);
    }
    const auto rest = buffer.remainingBytes();
    outcome.unread.assign(rest.begin(), rest.end());
    return outcome;
}

// Gives the bytes as the reader keeps them, with the CR still there, unlike the trimmed text of
// getRemoteIdentification().
std::string lineOf(const IdentificationReader& reader) {
    return std::string(reader.getLine().begin(), reader.getLine().end());
}

TEST(IdentificationReaderTest, LinesInAnyPieces) {
    struct Row {
        const char* name;
        std::string input;
        bool accepted;
        std::string line;           // as kept, CR included
        std::string identification; // trimmed
        std::string unread;
        std::size_t bannerLines;
    };
    // The length is given because the data begins with a zero byte: taken as a C string it would
    // be empty.
    const std::string packet("\x00\x00\x00\x0c\x0a\x14", 6);
    // A refused version still completes the read; acceptance is a separate answer. In the banner
    // row "SSH", "ssh-2.0-x" and the empty line make the three banner lines, and reading stops
    // after the first match, so "SSH-2.0-Z" stays unread.
    const Row rows[] = {
        {"two banner lines first", "Welcome\r\nto the host\r\nSSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", true,
         "SSH-2.0-OpenSSH_9.2p1 Debian-2\r", "SSH-2.0-OpenSSH_9.2p1 Debian-2", "", 2},
        {"SSH-1.99 is SSH-2", "SSH-1.99-Cisco-1.25\r\n", true, "SSH-1.99-Cisco-1.25\r", "SSH-1.99-Cisco-1.25", "", 0},
        {"SSH-1.5 is refused", "SSH-1.5-Old\r\n", false, "SSH-1.5-Old\r", "SSH-1.5-Old", "", 0},
        {"no dash after the version", "SSH-2.0\r\n", false, "SSH-2.0\r", "SSH-2.0", "", 0},
        {"LF without CR", "SSH-2.0-dropbear_2022.83\n", true, "SSH-2.0-dropbear_2022.83", "SSH-2.0-dropbear_2022.83",
         "", 0},
        {"non-ASCII comment", "SSH-2.0-Srv_\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac k\xc3\xa4se\r\n", true,
         "SSH-2.0-Srv_\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac k\xc3\xa4se\r", "SSH-2.0-Srv_\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac k\xc3\xa4se",
         "", 0},
        {"the first packet behind the line", "SSH-2.0-X\r\n" + packet, true, "SSH-2.0-X\r", "SSH-2.0-X", packet, 0},
        {"a short line and a lower-case one are banners", "SSH\nssh-2.0-x\n\nSSH-2.0-Y\r\nSSH-2.0-Z\r\n", true,
         "SSH-2.0-Y\r", "SSH-2.0-Y", "SSH-2.0-Z\r\n", 3},
        {"blanks kept inside, trimmed outside", "SSH-2.0-A B  \r\n", true, "SSH-2.0-A B  \r", "SSH-2.0-A B", "", 0},
    };
    for (const auto& row : rows) {
        // Pieces of 1 split CR from LF and cut through multi-byte characters; the last size
        // delivers everything in one read.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, row.input.size()}) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
            IdentificationReader reader;
            const Outcome outcome = feed(reader, row.input, piece);
            EXPECT_TRUE(outcome.complete);
            EXPECT_TRUE(reader.isComplete());
            EXPECT_EQ(reader.isVersionAccepted(), row.accepted);
            EXPECT_EQ(lineOf(reader), row.line);
            EXPECT_EQ(reader.getRemoteIdentification(), row.identification);
            EXPECT_EQ(outcome.unread, row.unread);
            EXPECT_EQ(reader.getBannerLines(), row.bannerLines);
        }
    }
}

TEST(IdentificationReaderTest, APartialLineWaitsAndACompleteOneTakesNothingMore) {
    IdentificationReader reader;
    // The reader takes in the unfinished line itself, hence nothing unread; the next feed can then
    // start with a new buffer.
    Outcome outcome = feed(reader, "banner\r\nSSH-2.0-Open", 4);
    EXPECT_FALSE(outcome.complete);
    EXPECT_FALSE(reader.isComplete());
    EXPECT_FALSE(reader.isVersionAccepted());
    EXPECT_EQ(reader.getRemoteIdentification(), "");
    EXPECT_EQ(outcome.unread, "");

    // Read alone, "SSH" would be a banner line. Here it continues the stored "SSH-2.0-Open", so
    // the reader must remember that it is in the middle of a line.
    outcome = feed(reader, "SSH\r\n", 100);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(reader.getRemoteIdentification(), "SSH-2.0-OpenSSH");

    // A finished reader reports complete again but leaves the buffer alone, because what follows
    // belongs to the next protocol stage.
    outcome = feed(reader, "SSH-2.0-Other\r\n", 100);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.unread, "SSH-2.0-Other\r\n");
    EXPECT_EQ(reader.getRemoteIdentification(), "SSH-2.0-OpenSSH");
}

TEST(IdentificationReaderTest, BoundsAfterRfc4253) {
    // 8190 letters plus CR LF make 8192 bytes, the longest banner line allowed; a row below puts
    // one more letter in front to reach 8193.
    const std::string banner8192 = std::string(8190, 'b') + "\r\n";
    std::string banners1024;
    for (int i = 0; i < 1024; ++i) banners1024 += "line\r\n";
    struct Row {
        const char* name;
        std::string input;
        std::string failure; // none: accepted
    };
    // Line ends count towards the limits. "SSH-2.0-" has 8 bytes, so 8 + 245 + 2 and 8 + 246 + 1
    // both give 255 and pass, while 8 + 246 + 2 gives 256 and fails.
    const Row rows[] = {
        {"a line of 255 bytes with CR LF", "SSH-2.0-" + std::string(245, 'v') + "\r\n", ""},
        {"a line of 255 bytes with LF alone", "SSH-2.0-" + std::string(246, 'v') + "\n", ""},
        {"a line of 256 bytes", "SSH-2.0-" + std::string(246, 'v') + "\r\n", "Identification line longer than 255 bytes"},
        {"a line that never ends", "SSH-2.0-" + std::string(5000, 'v'), "Identification line longer than 255 bytes"},
        {"1024 banner lines", banners1024 + "SSH-2.0-X\r\n", ""},
        {"1025 banner lines", banners1024 + "one more\r\nSSH-2.0-X\r\n",
         "More than 1024 lines before the identification line"},
        {"a banner line of 8192 bytes", banner8192 + "SSH-2.0-X\r\n", ""},
        {"a banner line of 8193 bytes", "b" + banner8192 + "SSH-2.0-X\r\n",
         "Line before the identification line longer than 8192 bytes"},
        {"a banner that never ends", std::string(100000, 'b'), "Line before the identification line longer than 8192 bytes"},
    };
    for (const auto& row : rows) {
        // The endless inputs contain no LF at all, so the refusal must come from the bytes counted
        // so far, however they are split, and not from a check at the end of a line.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, row.input.size()}) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
            IdentificationReader reader;
            if (row.failure.empty()) {
                EXPECT_TRUE(feed(reader, row.input, piece).complete);
                EXPECT_TRUE(reader.isVersionAccepted());
                continue;
            }
            try {
                // The exception leaves feed() at the piece that breaks the limit; later pieces are
                // not offered.
                feed(reader, row.input, piece);
                ADD_FAILURE() << "no refusal";
            } catch (const common::util::IOException& e) {
                EXPECT_EQ(e.what(), row.failure);
            }
            EXPECT_FALSE(reader.isComplete());
            // The kept line must stay within the limit even after 5000 or 100000 bytes without an
            // end, so a peer cannot make it grow.
            EXPECT_LE(reader.getLine().size(), IdentificationReader::MAXIMUM_IDENTIFICATION_LENGTH);
        }
    }
}

} // namespace
