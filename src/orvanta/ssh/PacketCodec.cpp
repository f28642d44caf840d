#include "orvanta/ssh/PacketCodec.hpp"

#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/compression/SshCompression.hpp"
#include "common/util/ByteBuffer.hpp"
#include "orvanta/ssh/PacketDump.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvanta::ssh {

namespace {

using common::util::IOException;

int32_t readSignedInt(const uint8_t* p) noexcept {
    const uint32_t value = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    return static_cast<int32_t>(value); // from 2^31 up the value reads as negative
}

void writeInt(uint8_t* p, uint32_t value) noexcept {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void securePadding(std::span<uint8_t> bytes) {
    common::ssh::components::jce::JCEProvider::getSecureRandom().nextBytes(bytes);
}

} // namespace

PacketLengthException::PacketLengthException(int32_t reason, std::string description)
    : IOException("Disconnected"), reason_(reason), description_(std::move(description)) {}

PacketCodec::PacketCodec(int32_t maximumPacketLength) : PacketCodec(maximumPacketLength, securePadding) {}

PacketCodec::PacketCodec(int32_t maximumPacketLength, PaddingSource padding)
    : maximumPacketLength_(maximumPacketLength), padding_(std::move(padding)) {
    if (maximumPacketLength < BLOCK_SIZE_WITHOUT_KEYS)
        throw common::util::IllegalArgumentException("Maximum packet length " + std::to_string(maximumPacketLength) +
                                                     " is below one block");
    if (!padding_) throw common::util::IllegalArgumentException("No padding source");
    incomingBuffer_.resize(static_cast<std::size_t>(maximumPacketLength));
}

PacketCodec::~PacketCodec() = default;

PacketFormat PacketCodec::selectFormat(const common::ssh::components::SshCipher* cipher,
                                       const common::ssh::components::SshHmac* mac) noexcept {
    if (cipher && cipher->getLengthFraming() == common::ssh::components::LengthFraming::ENCRYPTED_SEPARATELY)
        return PacketFormat::CHACHA20_POLY1305;
    if (mac && mac->isETM()) return PacketFormat::ENCRYPT_THEN_MAC;
    return PacketFormat::ORIGINAL;
}

PacketFormat PacketCodec::getIncomingFormat() const noexcept {
    return selectFormat(incomingKeys_.cipher.get(), incomingKeys_.mac.get());
}

PacketFormat PacketCodec::getOutgoingFormat() const noexcept {
    return selectFormat(outgoingKeys_.cipher.get(), outgoingKeys_.mac.get());
}

void PacketCodec::checkSequence(uint64_t sequence) {
    if (sequence >= SEQUENCE_LIMIT)
        throw common::util::IllegalArgumentException("Sequence number " + std::to_string(sequence) +
                                                     " is not a 32-bit value");
}

void PacketCodec::setIncomingSequence(uint64_t sequence) {
    checkSequence(sequence);
    incomingSequence_ = sequence;
}

void PacketCodec::setOutgoingSequence(uint64_t sequence) {
    checkSequence(sequence);
    outgoingSequence_ = sequence;
}

// ---- incoming ---------------------------------------------------------------

bool PacketCodec::canDecode(const common::util::ByteBuffer& input) const noexcept {
    if (expectingNewPacket_) return input.remaining() > static_cast<std::size_t>(incomingBlockSize_);
    return incomingBytesNeeded_ >= 1 && input.hasRemaining();
}

std::optional<DecodedPacket> PacketCodec::decode(common::util::ByteBuffer& input) {
    switch (getIncomingFormat()) {
    case PacketFormat::ORIGINAL:
        return decodeOriginalFormat(input);
    case PacketFormat::ENCRYPT_THEN_MAC:
    case PacketFormat::CHACHA20_POLY1305:
        break;
    }
    // Only keys can select the other formats, and none are installed yet.
    throw common::util::IllegalStateException("No decoder for the incoming packet format");
}

std::optional<DecodedPacket> PacketCodec::decodeOriginalFormat(common::util::ByteBuffer& input) {
    if (expectingNewPacket_) {
        const auto block = static_cast<std::size_t>(incomingBlockSize_);
        if (input.remaining() <= block) return std::nullopt;
        std::memcpy(incomingBuffer_.data(), input.remainingBytes().data(), block);
        input.position(input.position() + block);
        readPacketLength();
    }
    if (!collect(input)) return std::nullopt;

    const int64_t padding = incomingBuffer_[4];
    const int64_t payloadLength = incomingPacketLength_ - padding - 1;
    if (payloadLength < 0)
        throw IOException("Padding length " + std::to_string(padding) + " does not fit a packet length of " +
                          std::to_string(incomingPacketLength_));
    const auto first = incomingBuffer_.begin() + 5;
    return finishPacket(std::vector<uint8_t>(first, first + payloadLength));
}

void PacketCodec::readPacketLength() {
    const int64_t length = readSignedInt(incomingBuffer_.data());
    if (length < 1) throw IOException("Client sent invalid message length of " + std::to_string(length) + "!");
    if (length > std::numeric_limits<int32_t>::max() - 4)
        throw PacketLengthException(SSH_DISCONNECT_PROTOCOL_ERROR,
                                    "Incoming packet length " + std::to_string(length) + " is too small");
    if (length + 4 > maximumPacketLength_)
        throw PacketLengthException(SSH_DISCONNECT_PROTOCOL_ERROR,
                                    "Incoming packet length " + std::to_string(length) +
                                        " exceeds maximum supported length of " +
                                        std::to_string(maximumPacketLength_));
    if (length + 4 + incomingMacLength_ > static_cast<int64_t>(incomingBuffer_.size()))
        throw IOException("Incoming packet length " + std::to_string(length) + " and a MAC of " +
                          std::to_string(incomingMacLength_) + " bytes do not fit in " +
                          std::to_string(incomingBuffer_.size()) + " bytes");
    // A packet that is not whole blocks would take bytes of the next one under the
    // cipher, and the stream would never line up again.
    if ((length + 4) % incomingBlockSize_ != 0)
        throw IOException("Incoming packet length " + std::to_string(length) + " is not a whole number of " +
                          std::to_string(incomingBlockSize_) + " byte blocks");
    incomingPacketLength_ = length;
    incomingBytesNeeded_ = length + 4 - incomingBlockSize_ + incomingMacLength_;
    incomingBytesReceived_ = incomingBlockSize_;
    expectingNewPacket_ = false;
}

bool PacketCodec::collect(common::util::ByteBuffer& input) {
    if (incomingBytesNeeded_ > 0 && input.hasRemaining()) {
        const auto count = std::min(static_cast<std::size_t>(incomingBytesNeeded_), input.remaining());
        std::memcpy(incomingBuffer_.data() + incomingBytesReceived_, input.remainingBytes().data(), count);
        input.position(input.position() + count);
        incomingBytesNeeded_ -= static_cast<int64_t>(count);
        incomingBytesReceived_ += static_cast<int64_t>(count);
    }
    return incomingBytesNeeded_ == 0;
}

DecodedPacket PacketCodec::finishPacket(std::vector<uint8_t> payload) {
    const uint64_t sequence = incomingSequence_;
    incomingSequence_ = (sequence + 1) % SEQUENCE_LIMIT;
    incomingBytesSinceKex_.fetch_add(payload.size(), std::memory_order_relaxed);
    incomingPacketsSinceKex_.fetch_add(1, std::memory_order_relaxed);
    expectingNewPacket_ = true;
    incomingBytesNeeded_ = 0;
    incomingBytesReceived_ = 0;
    incomingPacketLength_ = 0;
    return DecodedPacket{std::move(payload), sequence};
}

// ---- outgoing ---------------------------------------------------------------

std::size_t PacketCodec::paddingLengthFor(std::size_t payloadLength) const noexcept {
    const auto block = static_cast<std::size_t>(outgoingBlockSize_);
    return MINIMUM_PADDING + (block - (payloadLength + 9) % block) % block;
}

std::size_t PacketCodec::packetLengthFor(std::size_t payloadLength) const noexcept {
    return 5 + payloadLength + paddingLengthFor(payloadLength);
}

uint64_t PacketCodec::encode(common::util::ByteBuffer& buffer) {
    switch (getOutgoingFormat()) {
    case PacketFormat::ORIGINAL:
        encodeOriginalFormat(buffer);
        break;
    case PacketFormat::ENCRYPT_THEN_MAC:
    case PacketFormat::CHACHA20_POLY1305:
        throw common::util::IllegalStateException("No encoder for the outgoing packet format");
    }
    const uint64_t sequence = outgoingSequence_;
    outgoingSequence_ = (sequence + 1) % SEQUENCE_LIMIT;
    outgoingBytesSinceKex_.fetch_add(buffer.position(), std::memory_order_relaxed);
    outgoingPacketsSinceKex_.fetch_add(1, std::memory_order_relaxed);
    return sequence;
}

void PacketCodec::encodeOriginalFormat(common::util::ByteBuffer& buffer) {
    const std::span<const uint8_t> payload = buffer.remainingBytes();
    PacketDump::dump(payload);
    const std::size_t padding = paddingLengthFor(payload.size());
    const std::size_t total = 5 + payload.size() + padding;
    if (total > buffer.capacity())
        throw IOException("A packet of " + std::to_string(total) + " bytes does not fit in a write buffer of " +
                          std::to_string(buffer.capacity()) + " bytes");

    // The payload may be secret (a password): the work array is wiped once the
    // packet is back in the buffer.
    work_.resize(total);
    writeInt(work_.data(), static_cast<uint32_t>(total - 4));
    work_[4] = static_cast<uint8_t>(padding);
    if (!payload.empty()) std::memcpy(work_.data() + 5, payload.data(), payload.size());
    const std::span<uint8_t> packet(work_.data(), total);
    padding_(packet.subspan(5 + payload.size()));
    buffer.clear();
    buffer.put(packet);
    common::util::secureWipe(work_.data(), total);
}

// ---- re-key counters ----------------------------------------------------------

bool PacketCodec::incomingLimitReached(uint64_t maxBytes, uint64_t maxPackets) const noexcept {
    return getIncomingBytesSinceKex() >= maxBytes || getIncomingPacketsSinceKex() >= maxPackets;
}

bool PacketCodec::outgoingLimitReached(uint64_t maxBytes, uint64_t maxPackets) const noexcept {
    return getOutgoingBytesSinceKex() >= maxBytes || getOutgoingPacketsSinceKex() >= maxPackets;
}

void PacketCodec::resetKexCounters() noexcept {
    incomingBytesSinceKex_.store(0, std::memory_order_relaxed);
    incomingPacketsSinceKex_.store(0, std::memory_order_relaxed);
    outgoingBytesSinceKex_.store(0, std::memory_order_relaxed);
    outgoingPacketsSinceKex_.store(0, std::memory_order_relaxed);
}

} // namespace orvanta::ssh
