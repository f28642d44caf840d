/*
 * Compression and decompression are checked against zlib itself, so a mistake made the same way in
 * both directions cannot hide. Seeded helpers produce repeatable payloads, and small wrappers
 * around a z_stream play the other end of the connection. A stream runs across packets: each
 * packet depends on the ones before it, so a test must feed packets in order to one object per
 * direction. The later tests cover output limits, malformed input, calls made in the wrong state,
 * re-initialisation and the delayed variant. Refusals are judged by exception type and, where the
 * reason matters, by the nested cause.
 */
#include "common/zlib/ZLibCompression.hpp"

#include "common/util/Errors.hpp"
#include "common/util/HexSupport.hpp"
#include "common/zlib/OpenSSHZLibCompression.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace common::zlib {
namespace {

using common::ssh::compression::SshCompression;
using common::util::IOException;
using testsupport::toHex;

using Bytes = std::vector<uint8_t>;

// Fixed seeds give the same bytes on every run, so a failure can be repeated. Such data hardly
// compresses, which makes the deflated form slightly longer than the input.
Bytes randomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Text-like payload: compresses well, but not to nothing.
Bytes textBytes(std::size_t n, uint32_t seed) {
    static const std::string words[] = {"channel ", "window ", "adjust ", "data ", "sftp ", "read ", "\n"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const auto& w = words[rng() % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
    }
    // Whole words are appended until at least n bytes are there, then the excess is cut. With n =
    // 1 a single word goes in and only its first byte stays.
    out.resize(n);
    return out;
}

// The peer's side, written with zlib directly: one stream per direction, each
// packet flushed with Z_SYNC_FLUSH, as OpenSSH does.
class RawDeflater {
public:
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    explicit RawDeflater(int level = 6) { EXPECT_EQ(deflateInit(&z_, level), Z_OK); }
    ~RawDeflater() { deflateEnd(&z_); }
    Bytes packet(const Bytes& in) {
        // The 16 bytes beyond the bound leave room for the flush marker, so that one deflate call
        // can take the whole input.
        Bytes out(deflateBound(&z_, in.size()) + 16);
        // Without ZLIB_CONST, next_in is a pointer to non-const data; deflate only reads through
        // it.
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z_, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(z_.avail_in, 0u);
        out.resize(out.size() - z_.avail_out);
        return out;
    }

private:
    // Zeroed before deflateInit runs: null zalloc and zfree make zlib use its own allocators.
    z_stream z_{};
};

class RawInflater {
public:
    RawInflater() { EXPECT_EQ(inflateInit(&z_), Z_OK); }
    ~RawInflater() { inflateEnd(&z_); }
    Bytes packet(const Bytes& in, std::size_t expectedSize) {
        // The slack lets output longer than expected show up as a mismatch in the caller's
        // comparison instead of being cut to the right size.
        Bytes out(expectedSize + 64);
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z_, Z_SYNC_FLUSH);
        // inflate returns Z_BUF_ERROR when a call can make no progress, as when it gets no input
        // bytes. That is not fatal, and the stream can go on.
        EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
        EXPECT_EQ(z_.avail_in, 0u); // every packet's output ends on a flush point
        out.resize(out.size() - z_.avail_out);
        return out;
    }

private:
    z_stream z_{};
};

std::unique_ptr<ZLibCompression> deflater(int level = 6) {
    auto c = std::make_unique<ZLibCompression>();
    c->init(SshCompression::DEFLATER, level);
    return c;
}

// The default limit of 1 MiB lies above the payloads of the tests that use it, so a refusal there
// is about the data and not its size.
std::unique_ptr<ZLibCompression> inflater(std::size_t maximum = 1u << 20) {
    auto c = std::make_unique<ZLibCompression>();
    c->init(SshCompression::INFLATER, 0);
    c->setMaximumUncompressedLength(maximum);
    return c;
}

// Z_SYNC_FLUSH ends with an empty stored block on a byte boundary: length 0000, then its
// complement ffff.
const std::string SYNC_MARKER = "00 00 ff ff";

// The size is tested first, since end() - 4 would point before the start of a shorter packet.
bool endsWithSyncMarker(const Bytes& b) {
    return b.size() >= 4 && toHex(Bytes(b.end() - 4, b.end())) == SYNC_MARKER;
}

// What the nested cause of a "Failed to uncompress." says.
std::string causeOf(const IOException& e) {
    try {
        // Does nothing when e carries no nested exception; control then reaches the empty string
        // below.
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        return cause.what();
    }
    return "";
}

TEST(ZLibCompressionTest, FirstPacketCarriesTheHeaderAndEveryPacketEndsFlushed) {
    auto c = deflater();
    const Bytes first = c->compress(Bytes{0x5e}, 0, 1);
    // Two header bytes and the four of the marker are the least possible. ASSERT stops the test
    // before the iterators below could run past the end.
    ASSERT_GE(first.size(), 6u);
    // 0x78 means deflate with a 32 KiB window and 0x9c the default level. Read as one number,
    // 0x789c is 30876 = 31 * 996, and a zlib header must be divisible by 31.
    EXPECT_EQ(toHex(Bytes(first.begin(), first.begin() + 2)), "78 9c");
    EXPECT_TRUE(endsWithSyncMarker(first));

    const Bytes second = c->compress(Bytes{0x5e}, 0, 1);
    EXPECT_TRUE(endsWithSyncMarker(second));
    // No second header: the bytes continue the first packet's stream.
    RawInflater peer;
    EXPECT_EQ(peer.packet(first, 1), Bytes{0x5e});
    EXPECT_EQ(peer.packet(second, 1), Bytes{0x5e});
}

TEST(ZLibCompressionTest, OurPacketsInflateWithPlainZlibAsOneStream) {
    // The empty payload sits between others on purpose: the stream has to stay in step for the 17
    // bytes after it.
    const std::vector<Bytes> payloads = {textBytes(1, 1), textBytes(300, 2), randomBytes(70000, 3),
                                         textBytes(150000, 4), Bytes{}, randomBytes(17, 5)};
    auto ours = deflater();
    RawInflater peer;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes wire = ours->compress(payloads[i], 0, payloads[i].size());
        EXPECT_EQ(peer.packet(wire, payloads[i].size()), payloads[i]);
    }
}

TEST(ZLibCompressionTest, PlainZlibPacketsInflateWithOursOnePacketAtATime) {
    const std::vector<Bytes> payloads = {textBytes(40, 6), randomBytes(66000, 7), textBytes(131000, 8),
                                         randomBytes(1, 9)};
    RawDeflater peer;
    auto ours = inflater();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes wire = peer.packet(payloads[i]);
        // Offset and length must both be respected: starting at 0 would read 0xaa as the header,
        // and running past the length would feed 0xbb into the stream.
        Bytes framed(3, 0xaa); // the payload as it sits inside a larger buffer
        framed.insert(framed.end(), wire.begin(), wire.end());
        framed.push_back(0xbb);
        EXPECT_EQ(ours->uncompress(framed, 3, wire.size()), payloads[i]);
    }
}

TEST(ZLibCompressionTest, RoundTripsPayloadsPastTheBufferSizeInBothDirections) {
    // Past 64 KiB each way: incompressible data deflates to more than the buffer.
    const std::vector<Bytes> payloads = {randomBytes(200000, 10), textBytes(300000, 11), randomBytes(65535, 12),
                                         textBytes(5, 13)};
    auto out = deflater();
    // 400000 leaves room for the largest payload, 300000 bytes; the default limit of 131328 would
    // refuse the first two.
    auto in = inflater(400000);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes wire = out->compress(payloads[i], 0, payloads[i].size());
        EXPECT_EQ(in->uncompress(wire, 0, wire.size()), payloads[i]);
    }
}

TEST(ZLibCompressionTest, LevelZeroStillWritesTheZlibFormat) {
    auto c = deflater(0);
    const Bytes payload = textBytes(5000, 14);
    const Bytes wire = c->compress(payload, 0, payload.size());
    // The level bits are zero here, and 0x7801 is 30721 = 31 * 991, so the header check holds.
    EXPECT_EQ(toHex(Bytes(wire.begin(), wire.begin() + 2)), "78 01");
    EXPECT_GT(wire.size(), payload.size()); // stored, not deflated
    EXPECT_EQ(inflater()->uncompress(wire, 0, wire.size()), payload);
}

TEST(ZLibCompressionTest, RefusesOutputPastTheMaximum) {
    // A zlib bomb: megabytes of zeros in a few kilobytes.
    RawDeflater peer(9);
    const Bytes bomb = peer.packet(Bytes(8u << 20, 0));
    // Shows that the 8 MiB of zeros arrive as a small packet, so only a limit on the output can
    // stop them.
    ASSERT_LT(bomb.size(), 65535u);
    auto c = std::make_unique<ZLibCompression>();
    c->init(SshCompression::INFLATER, 6);
    try {
        c->uncompress(bomb, 0, bomb.size()); // the default limit: the transport's maximum packet length
        FAIL() << "inflated";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Failed to uncompress.");
        EXPECT_EQ(causeOf(e), "inflated payload exceeds 131328 bytes");
    }
    // The stream is not trusted afterwards.
    const Bytes next = peer.packet(Bytes{1});
    // The peer's next packet is a well-formed continuation of its stream, so the refusal comes
    // from the state the failure left behind.
    EXPECT_THROW(c->uncompress(next, 0, next.size()), IOException);
}

TEST(ZLibCompressionTest, OutputOfExactlyTheMaximumPasses) {
    // The limit is inclusive: 1000 bytes pass under a maximum of 1000 and 1001 do not. The large
    // pair repeats this with output past 64 KiB.
    const struct {
        const char* name;
        std::size_t maximum, payload;
        bool passes;
    } CASES[] = {
        {"SmallLimitExact", 1000, 1000, true},
        {"SmallLimitOneOver", 1000, 1001, false},
        {"LargeLimitExact", 100000, 100000, true},
        {"LargeLimitOneOver", 100000, 100001, false},
    };
    for (const auto& t : CASES) {
        SCOPED_TRACE(t.name);
        // Each case gets a new peer and a new inflater, because a refused packet spoils the stream
        // for the next case.
        RawDeflater peer;
        const Bytes wire = peer.packet(textBytes(t.payload, 15));
        auto c = inflater(t.maximum);
        if (t.passes) {
            EXPECT_EQ(c->uncompress(wire, 0, wire.size()).size(), t.payload);
        } else {
            EXPECT_THROW(c->uncompress(wire, 0, wire.size()), IOException);
        }
    }
}

TEST(ZLibCompressionTest, RefusesDataThatIsNotTheStream) {
    // Each case fails at a different point. "he" is 0x6865, which leaves 3 when divided by 31;
    // 0x789d leaves 1. 0x78bb divides evenly, but its 0x20 bit announces a preset dictionary,
    // whose id is the four bytes that follow.
    const struct {
        const char* name;
        Bytes wire;
    } CASES[] = {
        {"NotZlib", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"BadHeaderCheck", Bytes{0x78, 0x9d, 0x00, 0x00}},
        {"WantsDictionary", Bytes{0x78, 0xbb, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const auto& t : CASES) {
        SCOPED_TRACE(t.name);
        auto c = inflater();
        try {
            c->uncompress(t.wire, 0, t.wire.size());
            ADD_FAILURE() << "inflated";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "Failed to uncompress.");
            EXPECT_FALSE(causeOf(e).empty());
        }
    }
}

TEST(ZLibCompressionTest, RefusesBytesAfterAFinishedStream) {
    // A peer that ends its stream and sends more is not speaking SSH compression.
    Bytes finished(64);
    // In and out: compress reads the buffer's capacity here and writes back the length it used, to
    // which the vector is then cut.
    uLongf size = finished.size();
    const Bytes payload{1, 2, 3};
    ASSERT_EQ(::compress(finished.data(), &size, payload.data(), payload.size()), Z_OK);
    finished.resize(size);
    // The end of a stream is not an error in itself: without the extra byte the same data is
    // accepted.
    EXPECT_EQ(inflater()->uncompress(finished, 0, finished.size()), payload);

    finished.push_back(0);
    auto c = inflater();
    try {
        c->uncompress(finished, 0, finished.size());
        FAIL() << "inflated";
    } catch (const IOException& e) {
        EXPECT_EQ(causeOf(e), "data after the end of the zlib stream");
    }
}

TEST(ZLibCompressionTest, InitMakesOnlyTheStreamItNames) {
    ZLibCompression c;
    c.init(2, 6); // neither kind: no stream
    EXPECT_THROW(c.compress(Bytes{1}, 0, 1), common::util::IllegalStateException);
    EXPECT_THROW(c.uncompress(Bytes{1}, 0, 1), common::util::IllegalStateException);

    c.init(SshCompression::DEFLATER, 6);
    EXPECT_NO_THROW(c.compress(Bytes{1}, 0, 1));
    EXPECT_THROW(c.uncompress(Bytes{1}, 0, 1), common::util::IllegalStateException);

    // zlib's levels end at 9.
    EXPECT_THROW(c.init(SshCompression::DEFLATER, 10), common::util::IllegalArgumentException);
    // Offset 1 plus length 2 reaches 3, past the two bytes given.
    EXPECT_THROW(c.compress(Bytes{1, 2}, 1, 2), common::util::IllegalArgumentException);
}

TEST(ZLibCompressionTest, ANewStreamReplacesTheOldOne) {
    auto c = deflater();
    // The result is dropped; the call is there so that the old stream has already written its
    // header. Merely continuing it would give a packet without one.
    c->compress(textBytes(100, 16), 0, 100);
    c->init(SshCompression::DEFLATER, 6); // as at a key change: a fresh stream, a fresh header
    const Bytes wire = c->compress(Bytes{7}, 0, 1);
    EXPECT_EQ(toHex(Bytes(wire.begin(), wire.begin() + 2)), "78 9c");
    // A new inflater can read the packet only if it refers to nothing from the 100 bytes before.
    EXPECT_EQ(inflater()->uncompress(wire, 0, wire.size()), Bytes{7});
}

TEST(ZLibCompressionTest, DelayedCompressionStartsItsStreamWhenFirstUsed) {
    OpenSSHZLibCompression::OpenSSHZLibCompressionFactory delayedFactory;
    ZLibCompression::ZLibCompressionFactory plainFactory;
    EXPECT_EQ(delayedFactory.getKeys(), std::vector<std::string>{"zlib@openssh.com"});
    EXPECT_EQ(plainFactory.getKeys(), std::vector<std::string>{"zlib"});

    auto plain = plainFactory.create();
    EXPECT_EQ(plain->getAlgorithm(), "zlib");
    EXPECT_FALSE(plain->isDelayedUntilAuthenticated());

    // The transport inits the object at the key change and keeps it aside while
    // authentication runs uncompressed; the first packet after the switch starts
    // the stream, so the peer's inflater, made at its own switch, reads it.
    auto delayed = delayedFactory.create();
    EXPECT_EQ(delayed->getAlgorithm(), "zlib@openssh.com");
    EXPECT_TRUE(delayed->isDelayedUntilAuthenticated());
    delayed->init(SshCompression::DEFLATER, 6);
    auto peerSide = delayedFactory.create();
    peerSide->init(SshCompression::INFLATER, 6);

    const Bytes firstAfterSwitch = textBytes(500, 17);
    const Bytes wire = delayed->compress(firstAfterSwitch, 0, firstAfterSwitch.size());
    // The header must be in the first packet itself, since nothing that init did was sent to the
    // peer.
    EXPECT_EQ(toHex(Bytes(wire.begin(), wire.begin() + 2)), "78 9c");
    EXPECT_EQ(peerSide->uncompress(wire, 0, wire.size()), firstAfterSwitch);
    RawInflater plainPeer; // the same bytes as plain "zlib" would send
    EXPECT_EQ(plainPeer.packet(wire, firstAfterSwitch.size()), firstAfterSwitch);
}

} // namespace
} // namespace common::zlib
