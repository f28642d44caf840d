/*
 * Runs the packet codec by itself on unkeyed packets, with buffers in memory in place of a socket.
 * For output, a payload is encoded in place and the resulting bytes, sequence number and counts
 * are compared with values worked out by hand. For input, bytes are appended to a stream that acts
 * as a connection's read buffer, and the codec is asked for packets until it has none. Most input
 * is built by the helpers here and not by the encoder, so a mistake common to both halves of the
 * codec would still show. Byte counts differ by direction: outgoing ones take whole packets,
 * incoming ones payloads alone.
 */
#include "orvanta/ssh/PacketCodec.hpp"

#include "common/logger/Log.hpp"
#include "common/logger/LogTestSupport.hpp"
#include "common/ssh/components/jce/AES128Gcm.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/components/jce/HmacSha256ETM.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Utils.hpp"
#include "orvanta/ssh/PacketDump.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

using common::util::ByteBuffer;
using orvanta::ssh::DecodedPacket;
using orvanta::ssh::PacketCodec;
using orvanta::ssh::PacketFormat;
using orvanta::ssh::PacketLengthException;
using Bytes = std::vector<uint8_t>;

// Counts the whole packet with its 4-byte length field, so the largest packet_length accepted is
// 131324.
constexpr int32_t MAXIMUM = 131328;

// Writes a value other than the 0x5A that frame uses, which makes padding from the encoder
// recognisable.
void fixedPadding(std::span<uint8_t> bytes) { std::fill(bytes.begin(), bytes.end(), uint8_t{0xAB}); }

// Most significant byte first, the order SSH uses on the wire: 28 becomes 00 00 00 1C.
void putInt(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Four bytes must be present from the given index on.
uint32_t getInt(std::span<const uint8_t> bytes, std::size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           uint32_t{bytes[at + 3]};
}

// A packet as RFC 4253 section 6 lays it out, with the padding length given.
Bytes frame(const Bytes& payload, uint8_t paddingLength) {
    Bytes out;
    // packet_length leaves out its own 4 bytes but counts the padding length byte: 20 bytes of
    // payload with 7 of padding give 28 in a packet of 32.
    putInt(out, static_cast<uint32_t>(1 + payload.size() + paddingLength));
    out.push_back(paddingLength);
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), paddingLength, uint8_t{0x5A});
    return out;
}

// The smallest padding of at least 4 that makes the packet whole 8-byte blocks.
Bytes frame(const Bytes& payload) {
    // The result lies between 4 and 11. A payload of 7 is done at once, as 5 + 7 + 4 = 16, while
    // an empty one goes from 9 up to 16 and so takes 11.
    uint8_t padding = 4;
    while ((5 + payload.size() + padding) % 8 != 0) ++padding;
    return frame(payload, padding);
}

// A length field and what follows it, however wrong.
Bytes rawPacket(uint32_t packetLength, std::size_t bodyBytes, uint8_t paddingLength = 4) {
    // The given length and the bytes present are independent. With 8 body bytes the result is 13
    // bytes long, enough for the codec to look at the length, which it does not do before 9 bytes
    // are there.
    Bytes out;
    putInt(out, packetLength);
    out.push_back(paddingLength);
    out.resize(out.size() + bodyBytes, 0x11);
    return out;
}

// The first byte is the message number and the rest count up from it, wrapping after 255, so a
// lost or shifted byte shows in a comparison. A length of 0 gives an empty payload.
Bytes payloadOf(std::size_t length, uint8_t id = 20) {
    Bytes payload(length);
    std::iota(payload.begin(), payload.end(), uint8_t{id});
    return payload;
}

// The socket connection's read buffer: unread bytes stay at the front and each
// new read is appended behind them.
class ReadStream {
public:
    // A limit of 0 makes the new stream empty; otherwise its unused zero bytes would count as
    // unread. The default capacity has room for two packets of the largest size.
    explicit ReadStream(std::size_t capacity = 2 * MAXIMUM) : buffer_(capacity) { buffer_.limit(0); }

    void append(std::span<const uint8_t> bytes) {
        // The three steps depend on their order: move the unread bytes to the front, add the new
        // ones behind them, then make the whole readable. With 5 bytes unread and 19 appended, the
        // codec sees 24.
        buffer_.compact();
        buffer_.put(bytes);
        buffer_.flip();
    }
    ByteBuffer& buffer() { return buffer_; }
    std::size_t unread() const { return buffer_.remaining(); }

private:
    ByteBuffer buffer_;
};

// An empty result from decode means that more bytes are needed, which ends the loop. If decode
// throws, the exception passes through and the packets gathered so far are dropped.
std::vector<DecodedPacket> decodeAvailable(PacketCodec& codec, ByteBuffer& input) {
    std::vector<DecodedPacket> packets;
    while (auto packet = codec.decode(input)) packets.push_back(std::move(*packet));
    return packets;
}

// Encodes a payload as the writer does: the message writes it, the buffer is
// flipped, the codec frames it in place.
Bytes encode(PacketCodec& codec, const Bytes& payload, uint64_t* sequence = nullptr) {
    // The buffer must hold the finished packet, not just the payload, because header and padding
    // are added in the same memory. The largest payload encoded through here is 32768 bytes.
    ByteBuffer buffer(69632);
    buffer.put(payload);
    buffer.flip();
    const uint64_t number = codec.encode(buffer);
    if (sequence) *sequence = number;
    // After encoding, the position marks the end of the packet, which starts at index 0.
    const auto bytes = buffer.array();
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(buffer.position()));
}

// ---- encoding ----------------------------------------------------------------

TEST(PacketCodecEncodeTest, PaddingMakesWholeBlocksWithTheLayoutOfRfc4253) {
    // Where the padding jumps is the telling part: 7 bytes of payload take the minimum, 5 + 7 + 4
    // = 16, but 8 bytes would reach 17 and so need 11 to fill 24.
    struct Row {
        std::size_t payload;
        std::size_t padding;
    };
    // 4 + ((8 - (L + 9) mod 8) mod 8)
    const Row rows[] = {{0, 11}, {1, 10}, {2, 9}, {3, 8}, {6, 5}, {7, 4}, {8, 11}, {15, 4}, {16, 11}, {100, 7}, {32768, 11}};
    // One codec serves all rows, so sequence numbers and totals build up across them and are
    // checked after the loop.
    PacketCodec codec(MAXIMUM, fixedPadding);
    uint64_t bytes = 0;
    uint64_t expectedSequence = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE("payload " + std::to_string(row.payload));
        EXPECT_EQ(codec.paddingLengthFor(row.payload), row.padding);
        const Bytes payload = payloadOf(row.payload);
        // A value that none of the eleven packets is given, so a number that was not passed back
        // cannot match by accident.
        uint64_t sequence = 99;
        const Bytes packet = encode(codec, payload, &sequence);
        EXPECT_EQ(sequence, expectedSequence++);
        ASSERT_EQ(packet.size(), 5 + row.payload + row.padding);
        EXPECT_EQ(packet.size(), codec.packetLengthFor(row.payload));
        EXPECT_EQ(packet.size() % 8, 0u);
        EXPECT_EQ(getInt(packet, 0), packet.size() - 4);
        EXPECT_EQ(packet[4], row.padding);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + 5));
        EXPECT_TRUE(std::all_of(packet.begin() + 5 + static_cast<std::ptrdiff_t>(row.payload), packet.end(),
                                [](uint8_t b) { return b == 0xAB; }));
        // Outgoing bytes are counted with header and padding, unlike incoming ones.
        bytes += packet.size();
    }
    EXPECT_EQ(codec.getOutgoingSequence(), std::size(rows));
    EXPECT_EQ(codec.getOutgoingPacketsSinceKex(), std::size(rows));
    EXPECT_EQ(codec.getOutgoingBytesSinceKex(), bytes);
    EXPECT_EQ(codec.getOutgoingFormat(), PacketFormat::ORIGINAL);
    EXPECT_EQ(codec.getIncomingPacketsSinceKex(), 0u);
}

TEST(PacketCodecEncodeTest, PaddingComesFromTheSecureRandomSourceByDefault) {
    PacketCodec codec(MAXIMUM);
    // 10 padding bytes each: equal by chance once in 2^80.
    const Bytes first = encode(codec, {2});
    const Bytes second = encode(codec, {2});
    ASSERT_EQ(first.size(), 16u);
    ASSERT_EQ(second.size(), 16u);
    // The first 6 bytes are the length field, the padding length and the one payload byte, equal
    // in both packets. What follows is the 10 bytes of padding, which must differ.
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 6, second.begin()));
    EXPECT_FALSE(std::equal(first.begin() + 6, first.end(), second.begin() + 6));
}

TEST(PacketCodecEncodeTest, DefaultPaddingIsNeverHandedOutTwice) {
    // The secure source is drawn from a few KiB at a time: 1000 packets of 11
    // padding bytes go past several draws, and no padding may come back.
    PacketCodec codec(MAXIMUM);
    // Inserting into the set reports false for a padding that is already there. At 11 bytes a
    // packet, the loop uses up 11,000 bytes of the source.
    std::set<Bytes> paddings;
    for (int i = 0; i < 1000; ++i) {
        const Bytes packet = encode(codec, {});
        ASSERT_EQ(packet.size(), 16u);
        ASSERT_EQ(packet[4], 11u);
        EXPECT_TRUE(paddings.insert(Bytes(packet.begin() + 5, packet.end())).second) << "packet " << i;
    }
}

TEST(PacketCodecEncodeTest, APacketLargerThanTheWriteBufferIsRefusedAndNotCounted) {
    PacketCodec codec(MAXIMUM, fixedPadding);
    ByteBuffer buffer(64);
    const Bytes payload = payloadOf(56); // 5 + 56 + 11 = 72 bytes
    buffer.put(payload);
    buffer.flip();
    try {
        codec.encode(buffer);
        FAIL() << "no refusal";
    } catch (const common::util::IOException& e) {
        EXPECT_STREQ(e.what(), "A packet of 72 bytes does not fit in a write buffer of 64 bytes");
    }
    // The peer derives sequence numbers by counting the packets that arrive. If a refused packet
    // used one up, the two sides would disagree from then on.
    EXPECT_EQ(codec.getOutgoingSequence(), 0u);
    EXPECT_EQ(codec.getOutgoingPacketsSinceKex(), 0u);
    EXPECT_EQ(codec.getOutgoingBytesSinceKex(), 0u);

    // One that fills the buffer exactly still goes.
    ByteBuffer exact(64);
    exact.put(payloadOf(48)); // 5 + 48 + 11
    exact.flip();
    EXPECT_EQ(codec.encode(exact), 0u);
    EXPECT_EQ(exact.position(), 64u);
}

TEST(PacketCodecEncodeTest, TheTraceDumpHidesAuthenticationBodies) {
    // The dump under test is written at trace level, so the recording log has to accept that
    // level.
    auto log = std::make_shared<log_test::RecordingContext>(common::logger::LogLevel::TRACE);
    common::logger::Log::setupCurrentContext(log);
    PacketCodec codec(MAXIMUM, fixedPadding);
    const std::string password = "hunter2-secret";
    // The message number plus the 14 characters of the made-up password give the 15 bytes named in
    // the expected line.
    Bytes request{orvanta::ssh::PacketDump::SSH_MSG_USERAUTH_REQUEST};
    request.insert(request.end(), password.begin(), password.end());
    encode(codec, request);
    // A message outside authentication goes through the same log. Its bytes must appear there,
    // which proves that the dump was running when the password stayed out of it.
    const Bytes kexinit = payloadOf(40, 20);
    encode(codec, kexinit);
    common::logger::Log::clearCurrentContext();

    const auto raws = log->raws();
    std::string all;
    for (const auto& raw : raws) all += raw;
    EXPECT_NE(all.find("Message id 50, 15 bytes, body not shown"), std::string::npos) << all;
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
    // Bodies are dumped as hex, so a search for the readable text alone would miss a leak; the
    // first four characters are looked for in that form too.
    EXPECT_EQ(all.find(common::util::Utils::bytesToHex(Bytes(password.begin(), password.begin() + 4), 32, true,
                                                       false)),
              std::string::npos);
    EXPECT_NE(all.find(common::util::Utils::bytesToHex(kexinit, 32, true, true)), std::string::npos);
}

TEST(PacketCodecEncodeTest, OutgoingSequenceNumbersWrapAt2To32) {
    PacketCodec codec(MAXIMUM, fixedPadding);
    // 2^32 - 2, which leaves two numbers before the wrap: the three packets get 4294967294,
    // 4294967295 and 0.
    codec.setOutgoingSequence(4294967294u);
    uint64_t sequence = 0;
    encode(codec, {2}, &sequence);
    EXPECT_EQ(sequence, 4294967294u);
    encode(codec, {2}, &sequence);
    EXPECT_EQ(sequence, 4294967295u);
    encode(codec, {2}, &sequence);
    EXPECT_EQ(sequence, 0u);
    EXPECT_EQ(codec.getOutgoingSequence(), 1u);
    // The limit itself is already out of range in both directions, and a refused value leaves the
    // current number untouched.
    EXPECT_THROW(codec.setOutgoingSequence(PacketCodec::SEQUENCE_LIMIT), common::util::IllegalArgumentException);
    EXPECT_THROW(codec.setIncomingSequence(PacketCodec::SEQUENCE_LIMIT), common::util::IllegalArgumentException);
    EXPECT_EQ(codec.getOutgoingSequence(), 1u);
}

// ---- decoding ----------------------------------------------------------------

TEST(PacketCodecDecodeTest, PacketsComeWholeFromAnyFragmentation) {
    // Uses the default random padding; the decoder must hand back the same payloads whatever the
    // padding holds.
    PacketCodec encoder(MAXIMUM);
    const std::vector<Bytes> payloads = {payloadOf(1, 2), payloadOf(300, 94), Bytes{}, payloadOf(7, 5),
                                         payloadOf(4000, 50), payloadOf(16, 21)};
    Bytes wire;
    for (const auto& payload : payloads) {
        const Bytes packet = encode(encoder, payload);
        wire.insert(wire.end(), packet.begin(), packet.end());
    }
    // The sizes lie around the 8-byte block and the 9 bytes needed to begin a packet, then go up
    // to a read that spans several packets and one that brings everything.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{8},
                                    std::size_t{9}, std::size_t{17}, std::size_t{1000}, wire.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // A new codec for each piece size, so that numbers and counts start from zero again.
        PacketCodec codec(MAXIMUM);
        ReadStream stream;
        std::vector<DecodedPacket> decoded;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            // The last piece is cut to what is left when the size does not divide the whole.
            stream.append(std::span(wire).subspan(at, std::min(piece, wire.size() - at)));
            for (auto& packet : decodeAvailable(codec, stream.buffer())) decoded.push_back(std::move(packet));
        }
        ASSERT_EQ(decoded.size(), payloads.size());
        uint64_t bytes = 0;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(decoded[i].payload, payloads[i]);
            EXPECT_EQ(decoded[i].sequenceNumber, i);
            // Incoming bytes are counted by payload, without header or padding.
            bytes += payloads[i].size();
        }
        EXPECT_EQ(stream.unread(), 0u);
        EXPECT_TRUE(codec.isExpectingNewPacket());
        EXPECT_EQ(codec.getIncomingSequence(), payloads.size());
        EXPECT_EQ(codec.getIncomingPacketsSinceKex(), payloads.size());
        EXPECT_EQ(codec.getIncomingBytesSinceKex(), bytes);
    }
}

TEST(PacketCodecDecodeTest, ABoundaryNeedsMoreThanOneBlockThenEveryByteIsTaken) {
    PacketCodec codec(MAXIMUM);
    const Bytes packet = frame(payloadOf(20, 2)); // 32 bytes
    ASSERT_EQ(packet.size(), 32u);
    ReadStream stream;
    for (std::size_t i = 0; i < 8; ++i) {
        stream.append(std::span(packet).subspan(i, 1));
        EXPECT_FALSE(codec.canDecode(stream.buffer()));
        EXPECT_FALSE(codec.decode(stream.buffer()));
        EXPECT_EQ(stream.unread(), i + 1) << "the first block stays with the socket";
    }
    // The ninth byte lets the codec begin. It reads the length 28, so the packet has 28 + 4 = 32
    // bytes, and having taken 9 it still needs 23.
    stream.append(std::span(packet).subspan(8, 1));
    EXPECT_TRUE(codec.canDecode(stream.buffer()));
    EXPECT_FALSE(codec.decode(stream.buffer()));
    // The bytes now sit in the codec's own buffer. From here on the stream is emptied on each
    // call, even though no packet comes back.
    EXPECT_EQ(stream.unread(), 0u);
    EXPECT_FALSE(codec.isExpectingNewPacket());
    EXPECT_EQ(codec.getIncomingPacketLength(), 28);
    EXPECT_EQ(codec.getIncomingBytesReceived(), 9);
    EXPECT_EQ(codec.getIncomingBytesNeeded(), 23);
    // Bytes 9 to 30, which leaves exactly one missing after the loop.
    for (std::size_t i = 9; i < 31; ++i) {
        stream.append(std::span(packet).subspan(i, 1));
        EXPECT_FALSE(codec.decode(stream.buffer()));
        EXPECT_EQ(stream.unread(), 0u);
    }
    // An empty stream gives nothing to decode, even with a packet half read.
    EXPECT_FALSE(codec.canDecode(stream.buffer()));
    EXPECT_EQ(codec.getIncomingBytesNeeded(), 1);
    stream.append(std::span(packet).subspan(31, 1));
    const auto decoded = codec.decode(stream.buffer());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->payload, payloadOf(20, 2));
    EXPECT_TRUE(codec.isExpectingNewPacket());
    EXPECT_EQ(codec.getIncomingBytesNeeded(), 0);
    EXPECT_EQ(codec.getIncomingBytesReceived(), 0);
}

TEST(PacketCodecDecodeTest, TwoPacketsAndThePartOfAThirdInOneRead) {
    PacketCodec codec(MAXIMUM);
    Bytes wire = frame(payloadOf(3, 2));
    const Bytes second = frame(payloadOf(40, 4));
    const Bytes third = frame(payloadOf(9, 94));
    wire.insert(wire.end(), second.begin(), second.end());
    // Five bytes hold the complete length field but are fewer than the 9 needed to begin. They
    // stay in the stream and the codec does not count the packet as started.
    wire.insert(wire.end(), third.begin(), third.begin() + 5);
    ReadStream stream;
    stream.append(wire);
    const auto decoded = decodeAvailable(codec, stream.buffer());
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].payload, payloadOf(40, 4));
    EXPECT_EQ(codec.getIncomingSequence(), 2u);
    EXPECT_EQ(stream.unread(), 5u);
    EXPECT_TRUE(codec.isExpectingNewPacket());
    // The rest joins the 5 bytes kept in the stream, and the packet takes the next sequence
    // number, 2.
    stream.append(std::span(third).subspan(5));
    const auto rest = decodeAvailable(codec, stream.buffer());
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].payload, payloadOf(9, 94));
    EXPECT_EQ(rest[0].sequenceNumber, 2u);
}

TEST(PacketCodecDecodeTest, PaddingIsTakenAsItComesAndAnEmptyPayloadIsThePeersToAnswer) {
    struct Row {
        const char* name;
        Bytes packet;
        Bytes payload;
    };
    // All of these fill whole 8-byte blocks, so just the padding is out of the ordinary: 5 + 11 +
    // 0 and 5 + 8 + 3 make 16, and 5 + 4 + 255 makes 264.
    const Row rows[] = {
        // Padding below 4 and a payload that is all the packet: not checked on input.
        {"padding of 0", frame(payloadOf(11, 2), 0), payloadOf(11, 2)},
        {"padding of 3", frame(payloadOf(8, 2), 3), payloadOf(8, 2)},
        {"empty payload", frame({}, 11), {}},
        {"padding of 255", frame(payloadOf(4, 2), 255), payloadOf(4, 2)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PacketCodec codec(MAXIMUM);
        ReadStream stream;
        stream.append(row.packet);
        const auto decoded = decodeAvailable(codec, stream.buffer());
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].payload, row.payload);
    }
}

TEST(PacketCodecDecodeTest, TheLargestPacketFillsTheIncomingBuffer) {
    PacketCodec codec(MAXIMUM);
    // packet_length + 4 = 131328: 1 + payload + 7 bytes of padding.
    const Bytes payload = payloadOf(131328 - 4 - 1 - 7, 94);
    const Bytes packet = frame(payload, 7);
    // The bound is inclusive: 131316 bytes of payload give a packet_length of 131324 and exactly
    // the maximum in total.
    ASSERT_EQ(packet.size(), 131328u);
    ReadStream stream;
    stream.append(packet);
    const auto decoded = decodeAvailable(codec, stream.buffer());
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].payload, payload);
}

TEST(PacketCodecDecodeTest, RefusedLengthsAndPaddings) {
    struct Row {
        const char* name;
        Bytes input;
        std::string text;       // the failure's message
        std::string disconnect; // the DISCONNECT to send first, none when empty
    };
    // The rows also fix the order of the checks. Adding 4 to 2147483644 passes the signed 32-bit
    // range and turns negative, hence "too small". 131325 is no whole number of blocks either, but
    // the maximum is tested first. Of the short lengths, 3 + 4 = 7 and 13 + 4 = 17 are not
    // multiples of 8. A padding of 12 in a length of 12 leaves no room for the padding length
    // byte.
    const Row rows[] = {
        {"packet_length 0", rawPacket(0, 8), "Client sent invalid message length of 0!", ""},
        {"top bit set", rawPacket(0x80000000u, 8), "Client sent invalid message length of -2147483648!", ""},
        {"all bits set", rawPacket(0xFFFFFFFFu, 8), "Client sent invalid message length of -1!", ""},
        {"sum with 4 overflows", rawPacket(0x7FFFFFFCu, 8), "Disconnected", "Incoming packet length 2147483644 is too small"},
        {"largest positive", rawPacket(0x7FFFFFFFu, 8), "Disconnected", "Incoming packet length 2147483647 is too small"},
        {"one above the maximum", rawPacket(131325, 8), "Disconnected",
         "Incoming packet length 131325 exceeds maximum supported length of 131328"},
        {"far above the maximum", rawPacket(1000000, 8), "Disconnected",
         "Incoming packet length 1000000 exceeds maximum supported length of 131328"},
        {"shorter than a block", rawPacket(3, 8), "Incoming packet length 3 is not a whole number of 8 byte blocks", ""},
        {"not a multiple of 8", rawPacket(13, 16), "Incoming packet length 13 is not a whole number of 8 byte blocks", ""},
        {"padding longer than the packet", rawPacket(12, 15, 12),
         "Padding length 12 does not fit a packet length of 12", ""},
        {"padding of 255 in 16 bytes", rawPacket(28, 31, 255), "Padding length 255 does not fit a packet length of 28",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PacketCodec codec(MAXIMUM);
        ReadStream stream;
        stream.append(row.input);
        // The exception type matters to the caller: PacketLengthException brings a reason and a
        // description for the peer, a plain IOException just its text.
        try {
            decodeAvailable(codec, stream.buffer());
            ADD_FAILURE() << "no refusal";
        } catch (const PacketLengthException& e) {
            EXPECT_EQ(e.what(), row.text);
            EXPECT_EQ(e.getReason(), 2);
            EXPECT_EQ(e.getDescription(), row.disconnect);
        } catch (const common::util::IOException& e) {
            EXPECT_EQ(e.what(), row.text);
            EXPECT_EQ(row.disconnect, "") << "no DISCONNECT came with it";
        }
        // A refused packet takes no sequence number and is not counted.
        EXPECT_EQ(codec.getIncomingSequence(), 0u);
        EXPECT_EQ(codec.getIncomingPacketsSinceKex(), 0u);
    }
}

TEST(PacketCodecDecodeTest, IncomingSequenceNumbersWrapAt2To32) {
    PacketCodec codec(MAXIMUM);
    // The last number before the wrap, so the second packet in the same read must get 0.
    codec.setIncomingSequence(4294967295u);
    Bytes wire = frame({2});
    const Bytes next = frame({4});
    wire.insert(wire.end(), next.begin(), next.end());
    ReadStream stream;
    stream.append(wire);
    const auto decoded = decodeAvailable(codec, stream.buffer());
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].sequenceNumber, 4294967295u);
    EXPECT_EQ(decoded[1].sequenceNumber, 0u);
    EXPECT_EQ(codec.getIncomingSequence(), 1u);
}

TEST(PacketCodecDecodeTest, AMaximumBelowOneBlockIsRefused) {
    // 7 is one less than the 8-byte block used without a cipher, so such a codec could not hold
    // even the smallest packet.
    EXPECT_THROW(PacketCodec(7), common::util::IllegalArgumentException);
    // Leaving the padding source out selects the default one, but passing an empty one is an
    // error.
    EXPECT_THROW(PacketCodec(MAXIMUM, nullptr), common::util::IllegalArgumentException);
}

// ---- counters and formats ------------------------------------------------------

TEST(PacketCodecCountersTest, LimitsAreReachedAndEveryKeyExchangeStartResetsAllFour) {
    PacketCodec codec(MAXIMUM, fixedPadding);
    // 5 + 10 + 9 bytes; two such packets bring the outgoing total to 48.
    encode(codec, payloadOf(10)); // 24 bytes
    encode(codec, payloadOf(10));
    ReadStream stream;
    stream.append(frame(payloadOf(100, 94)));
    ASSERT_EQ(decodeAvailable(codec, stream.buffer()).size(), 1u);

    // A limit counts as reached when the total equals it, and either limit is enough. Here the
    // bytes decide at 48, and in the next pair, with the byte limit far away, the packet count
    // decides at 2.
    EXPECT_TRUE(codec.outgoingLimitReached(48, 100));
    EXPECT_FALSE(codec.outgoingLimitReached(49, 100));
    EXPECT_TRUE(codec.outgoingLimitReached(1u << 30, 2));
    EXPECT_FALSE(codec.outgoingLimitReached(1u << 30, 3));
    // The packet took 112 bytes on the wire, but its 100 bytes of payload are what counts.
    EXPECT_TRUE(codec.incomingLimitReached(100, 2));
    EXPECT_FALSE(codec.incomingLimitReached(101, 2));
    EXPECT_TRUE(codec.incomingLimitReached(1u << 30, 1));
    // Above what a 32-bit signed count could hold.
    EXPECT_FALSE(codec.incomingLimitReached(uint64_t{1} << 33, uint64_t{1} << 33));

    // The limits start anew with each key exchange, while sequence numbers run on across it, as
    // both sides expect.
    codec.resetKexCounters();
    EXPECT_EQ(codec.getIncomingBytesSinceKex(), 0u);
    EXPECT_EQ(codec.getIncomingPacketsSinceKex(), 0u);
    EXPECT_EQ(codec.getOutgoingBytesSinceKex(), 0u);
    EXPECT_EQ(codec.getOutgoingPacketsSinceKex(), 0u);
    // Sequence numbers are not counters.
    EXPECT_EQ(codec.getOutgoingSequence(), 2u);
    EXPECT_EQ(codec.getIncomingSequence(), 1u);
}

TEST(PacketCodecFormatTest, TheFormatFollowsTheCipherFramingAndTheMac) {
    namespace jce = common::ssh::components::jce;
    // None of these objects is given a key: the format is chosen from what they are, before any
    // keys are needed.
    jce::ChaCha20Poly1305 chacha;
    jce::AES128Gcm gcm;
    jce::HmacSha256 hmac;
    jce::HmacSha256ETM etm;
    EXPECT_EQ(PacketCodec::selectFormat(nullptr, nullptr), PacketFormat::ORIGINAL);
    EXPECT_EQ(PacketCodec::selectFormat(&chacha, nullptr), PacketFormat::CHACHA20_POLY1305);
    // This cipher settles the format by itself; an encrypt-then-MAC object beside it is ignored.
    EXPECT_EQ(PacketCodec::selectFormat(&chacha, &etm), PacketFormat::CHACHA20_POLY1305);
    // GCM authenticates itself as well, yet it keeps the original format, so having a tag is not
    // what selects another one.
    EXPECT_EQ(PacketCodec::selectFormat(&gcm, nullptr), PacketFormat::ORIGINAL);
    EXPECT_EQ(PacketCodec::selectFormat(nullptr, &etm), PacketFormat::ENCRYPT_THEN_MAC);
    EXPECT_EQ(PacketCodec::selectFormat(nullptr, &hmac), PacketFormat::ORIGINAL);

    // Before the first NEWKEYS: no keys, blocks of 8, no MAC.
    PacketCodec codec(MAXIMUM);
    EXPECT_EQ(codec.getIncomingFormat(), PacketFormat::ORIGINAL);
    EXPECT_EQ(codec.getOutgoingFormat(), PacketFormat::ORIGINAL);
    // 8 is the smallest block the protocol allows for padding, used while there is no cipher to
    // name its own.
    EXPECT_EQ(codec.getIncomingBlockSize(), 8);
    EXPECT_EQ(codec.getOutgoingBlockSize(), 8);
    EXPECT_EQ(codec.getIncomingMacLength(), 0);
    EXPECT_EQ(codec.getMaximumPacketLength(), MAXIMUM);
}

} // namespace
