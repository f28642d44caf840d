#pragma once
// The binary packet layer of one connection (RFC 4253 section 6), with no I/O of
// its own: fed the bytes read from the socket it hands back whole payloads with
// their sequence numbers; given a payload in the write buffer it leaves the
// packet there. It also keeps both directions' sequence numbers and the traffic
// counted towards a re-key.
//
// The incoming half (decode and its state) and the outgoing half (encode and its
// state) share nothing: the transport holds incomingLock around the one and
// outgoingLock around the other. The traffic counters are atomic, so the re-key
// start may reset them from either side and anyone may read them.
//
// Until the first NEWKEYS there is no cipher, MAC or compression object at all:
// packets are in the original format, blocks of 8 bytes, no MAC. Keys are
// installed per direction, by the new-keys step or a test, under that
// direction's lock.
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::util { class ByteBuffer; }
namespace common::ssh::components { class SshCipher; class SshHmac; }
namespace common::ssh::components::jce { class AbstractAesGcm; class AbstractHmac; class ChaCha20Poly1305; }
namespace common::ssh::compression { class SshCompression; }

namespace orvanta::ssh {

// How one direction lays out its packets, decided per packet by the cipher and
// MAC in force: the cipher's own length framing picks ChaCha20-Poly1305, an
// encrypt-then-MAC MAC picks that format, everything else (no keys included)
// is the original one.
enum class PacketFormat : int32_t { ORIGINAL, ENCRYPT_THEN_MAC, CHACHA20_POLY1305 };

enum class PacketDirection : int32_t { INCOMING, OUTGOING };

// A packet refused for its length in a way that the peer must be told of before
// the connection ends: the DISCONNECT to send first, then the failure itself,
// whose message is "Disconnected".
class PacketLengthException : public common::util::IOException {
public:
    PacketLengthException(int32_t reason, std::string description);

    int32_t getReason() const noexcept { return reason_; }
    const std::string& getDescription() const noexcept { return description_; }

private:
    int32_t reason_;
    std::string description_;
};

struct DecodedPacket {
    std::vector<uint8_t> payload; // decompressed, id first
    uint64_t sequenceNumber;      // 0 to 4294967295
};

class PacketCodec {
public:
    static constexpr int32_t BLOCK_SIZE_WITHOUT_KEYS = 8;
    static constexpr int32_t MINIMUM_PADDING = 4;
    static constexpr uint64_t SEQUENCE_LIMIT = uint64_t{1} << 32; // sequence numbers wrap to 0 here

    // Fills the span with padding bytes.
    using PaddingSource = std::function<void(std::span<uint8_t>)>;

    // One incoming buffer, grown to the largest packet met (up to
    // maximumPacketLength bytes) and kept; the padding from the process-wide
    // secure random source, a few KiB per draw.
    explicit PacketCodec(int32_t maximumPacketLength);
    // Padding from the given source (a fixed one makes packets reproducible).
    PacketCodec(int32_t maximumPacketLength, PaddingSource padding);
    ~PacketCodec();
    PacketCodec(const PacketCodec&) = delete;
    PacketCodec& operator=(const PacketCodec&) = delete;

    static PacketFormat selectFormat(const common::ssh::components::SshCipher* cipher,
                                     const common::ssh::components::SshHmac* mac) noexcept;

    // ---- keys, under the direction's lock ----------------------------------

    // Replaces the direction's cipher and MAC, both keyed already; either may be
    // null (null and null is no keys). The next packet of that direction takes
    // its format, block size and MAC or tag length from them. An authenticated
    // cipher carries its own tag: IllegalArgumentException when a MAC comes
    // with one.
    void installKeys(PacketDirection direction, std::unique_ptr<common::ssh::components::SshCipher> cipher,
                     std::unique_ptr<common::ssh::components::SshHmac> mac);
    // Replaces the direction's compression, initialised already; null switches
    // it off. An inflater is capped at the maximum packet length.
    void installCompression(PacketDirection direction,
                            std::unique_ptr<common::ssh::compression::SshCompression> compression);
    // What is installed, null when none.
    common::ssh::components::SshCipher* getCipher(PacketDirection direction) const noexcept;
    common::ssh::components::SshHmac* getMac(PacketDirection direction) const noexcept;
    common::ssh::compression::SshCompression* getCompression(PacketDirection direction) const noexcept;

    // ---- incoming, under incomingLock --------------------------------------

    // Whether decode can make progress on the input's readable bytes: at a packet
    // boundary only when more than the block size are there (the length field
    // sits in the first block), inside a packet when any byte is.
    bool canDecode(const common::util::ByteBuffer& input) const noexcept;

    // Takes bytes from the input's front, as many as the packet in progress
    // needs, and answers it once whole: checked, its payload copied out, its
    // sequence number noted and the next one counted (wrapping), its payload
    // length and the packet added to the counters, the decode state back at a
    // packet boundary. None when more input is needed; every readable byte has
    // then been taken, except up to a block at a boundary, which stays unread.
    //
    // Refusals, each an IOException, the decode state left where it failed:
    // a MAC that does not match, "Corrupt Mac on input" (encrypt-then-MAC checks
    // it before anything is decrypted); a ChaCha20-Poly1305 tag that does not,
    // "Corrupt authentication tag", an AES-GCM one the cipher's own error, both
    // before any decrypted byte is looked at; an inflated payload past the maximum
    // packet length, "Failed to uncompress."; a packet_length below 1, "Client sent invalid message length of N!";
    // one whose sum with 4 overflows, or exceeds the maximum packet length,
    // PacketLengthException with reason 2 and "Incoming packet length N is too
    // small" or "... exceeds maximum supported length of M"; one that with its
    // MAC does not fit the incoming buffer; one whose part under the cipher is
    // not a whole number of blocks (a packet shorter than its first block
    // included); a padding_length that leaves a negative payload length.
    std::optional<DecodedPacket> decode(common::util::ByteBuffer& input);

    bool isExpectingNewPacket() const noexcept { return expectingNewPacket_; }
    int64_t getIncomingBytesNeeded() const noexcept { return incomingBytesNeeded_; }
    int64_t getIncomingBytesReceived() const noexcept { return incomingBytesReceived_; }
    int64_t getIncomingPacketLength() const noexcept { return incomingPacketLength_; }
    int32_t getIncomingBlockSize() const noexcept { return incomingBlockSize_; }
    int32_t getIncomingMacLength() const noexcept { return incomingMacLength_; }
    PacketFormat getIncomingFormat() const noexcept;
    int32_t getMaximumPacketLength() const noexcept { return maximumPacketLength_; }

    // The number the next decoded packet gets.
    uint64_t getIncomingSequence() const noexcept { return incomingSequence_; }
    // Strict key exchange starts a direction again at 0. IllegalArgumentException
    // from 2^32 up.
    void setIncomingSequence(uint64_t sequence);

    // ---- outgoing, under outgoingLock --------------------------------------

    // The buffer holds one payload, id first, between position 0 and the limit
    // (flipped after the message wrote it). Replaces it with the packet, from 0
    // to the position, which is left after its last byte; answers the packet's
    // sequence number, after which the next one is counted (wrapping) and the
    // packet's bytes and the packet added to the counters. The payload is
    // compressed first when compression is on; the packet is built, padded,
    // protected and MACed in place in the buffer. In the original format at
    // TRACE the payload, uncompressed, is dumped first (PacketDump).
    // IOException, the buffer's content then undefined and nothing counted,
    // when the packet with its MAC or tag would not fit the buffer's capacity.
    uint64_t encode(common::util::ByteBuffer& buffer);

    // Bytes framing and padding add to an L-byte payload (after compression):
    // 4 + 1 + padding, without the MAC or tag.
    std::size_t packetLengthFor(std::size_t payloadLength) const noexcept;
    // The outgoing format's padding with B the outgoing block size: 4 + ((B -
    // (L + 9) mod B) mod B) when the length field is encrypted with the packet
    // (original format without an authenticated cipher), 4 + ((B - (L + 5) mod
    // B) mod B) when it is not (AES-GCM, encrypt-then-MAC, ChaCha20-Poly1305).
    std::size_t paddingLengthFor(std::size_t payloadLength) const noexcept;
    // Bytes of MAC or tag after each outgoing packet.
    int32_t getOutgoingMacLength() const noexcept;

    int32_t getOutgoingBlockSize() const noexcept { return outgoingBlockSize_; }
    PacketFormat getOutgoingFormat() const noexcept;

    // The number the next encoded packet gets.
    uint64_t getOutgoingSequence() const noexcept { return outgoingSequence_; }
    void setOutgoingSequence(uint64_t sequence); // as setIncomingSequence

    // ---- re-key counters, from any thread ----------------------------------

    // Payload bytes and packets decoded, packet bytes and packets encoded, since
    // the last reset. 64-bit, so any configured limit can be reached.
    uint64_t getIncomingBytesSinceKex() const noexcept { return incomingBytesSinceKex_.load(std::memory_order_relaxed); }
    uint64_t getIncomingPacketsSinceKex() const noexcept { return incomingPacketsSinceKex_.load(std::memory_order_relaxed); }
    uint64_t getOutgoingBytesSinceKex() const noexcept { return outgoingBytesSinceKex_.load(std::memory_order_relaxed); }
    uint64_t getOutgoingPacketsSinceKex() const noexcept { return outgoingPacketsSinceKex_.load(std::memory_order_relaxed); }
    // Whether a direction's count has reached either limit.
    bool incomingLimitReached(uint64_t maxBytes, uint64_t maxPackets) const noexcept;
    bool outgoingLimitReached(uint64_t maxBytes, uint64_t maxPackets) const noexcept;
    // All four back to 0, as every key exchange start does.
    void resetKexCounters() noexcept;

private:
    // The keys of one direction; all null until the first NEWKEYS.
    struct Keys {
        std::unique_ptr<common::ssh::components::SshCipher> cipher;
        std::unique_ptr<common::ssh::components::SshHmac> mac;
        std::unique_ptr<common::ssh::compression::SshCompression> compression;
    };

    Keys& keysOf(PacketDirection direction) noexcept;
    const Keys& keysOf(PacketDirection direction) const noexcept;
    // Stage 1: the first bytes of a packet in, its length read and checked.
    bool startPacket(common::util::ByteBuffer& input, PacketFormat format);
    void checkPacketLength(int64_t length, PacketFormat format); // stage 1's checks
    bool collect(common::util::ByteBuffer& input); // stage 2; true once the packet is whole
    // Stage 3, per format: the packet as received in source (incomingBuffer_ or
    // incomingPayload_, or the input itself when it held the whole packet), checked, and
    // decrypted into incomingBuffer_, whence takePayload copies the payload;
    // encrypt-then-MAC, AES-GCM (the original format with its own tag), the
    // original format with one of our HMACs and our ChaCha20-Poly1305 decrypt
    // into the payload they answer instead.
    void openOriginalFormat(std::span<const uint8_t> source);
    std::vector<uint8_t> openOriginalFormatWithHmac(common::ssh::components::jce::AbstractHmac& mac,
                                                    std::span<const uint8_t> source);
    std::vector<uint8_t> openAesGcmFormat(common::ssh::components::jce::AbstractAesGcm& cipher,
                                          std::span<const uint8_t> source);
    std::vector<uint8_t> openEncryptThenMacFormat(std::span<const uint8_t> source);
    std::vector<uint8_t> openChaCha20Poly1305Format(std::span<const uint8_t> source);
    // The payload length that padding leaves; IOException when it leaves none.
    int64_t checkedPayloadLength(uint8_t padding) const;
    std::vector<uint8_t> takePayload();
    DecodedPacket finishPacket(std::vector<uint8_t> payload);
    // The packet from the payload's bytes, in place in the buffer; answers its
    // bytes on the wire, MAC or tag included.
    std::size_t encodePacket(common::util::ByteBuffer& buffer, PacketFormat format);
    static void checkSequence(uint64_t sequence);

    const int32_t maximumPacketLength_;
    PaddingSource padding_;

    // Incoming.
    Keys incomingKeys_;
    // The incoming cipher when it opens packets into their payload itself, else null.
    common::ssh::components::jce::AbstractAesGcm* incomingGcm_ = nullptr;
    common::ssh::components::jce::ChaCha20Poly1305* incomingChaCha_ = nullptr;
    // The incoming MAC when it takes the packet in two pieces, the original
    // format and a cipher without a tag being in force, else null.
    common::ssh::components::jce::AbstractHmac* incomingHmac_ = nullptr;
    common::util::SecureBytes incomingBuffer_;
    // With incomingHmac_, a packet that comes in pieces is collected here
    // rather than in incomingBuffer_: a gap for the payload's part in the first
    // block, then the bytes after that block as received (ciphertext and MAC).
    std::vector<uint8_t> incomingPayload_;
    bool collectingPayload_ = false;
    int32_t incomingBlockSize_ = BLOCK_SIZE_WITHOUT_KEYS;
    int32_t incomingMacLength_ = 0;
    bool expectingNewPacket_ = true;
    int64_t incomingPacketLength_ = 0;
    int64_t incomingBytesNeeded_ = 0;
    int64_t incomingBytesReceived_ = 0;
    uint64_t incomingSequence_ = 0;

    // Outgoing.
    Keys outgoingKeys_;
    int32_t outgoingBlockSize_ = BLOCK_SIZE_WITHOUT_KEYS;
    int32_t outgoingMacLength_ = 0;
    uint64_t outgoingSequence_ = 0;

    std::atomic<uint64_t> incomingBytesSinceKex_{0};
    std::atomic<uint64_t> incomingPacketsSinceKex_{0};
    std::atomic<uint64_t> outgoingBytesSinceKex_{0};
    std::atomic<uint64_t> outgoingPacketsSinceKex_{0};
};

} // namespace orvanta::ssh
