#include "orvanta/ssh/PacketCodec.hpp"

#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/jce/AbstractAesGcm.hpp"
#include "common/ssh/components/jce/AbstractHmac.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/compression/SshCompression.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/UnsignedInteger64.hpp"
#include "orvanta/ssh/PacketDump.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace orvanta::ssh {

namespace {

using common::util::IOException;

// The incoming buffer's first size: what sign-in and interactive traffic need.
constexpr int32_t INITIAL_INCOMING_BUFFER = 4096;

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

// Padding from the secure random source, drawn a few KiB at a time: one draw
// per packet costs as much as the framing itself. The bytes not yet handed
// out are wiped when the codec goes.
class SecurePadding {
public:
    static constexpr std::size_t POOL = 4096;

    void fill(std::span<uint8_t> bytes) {
        if (bytes.size() > POOL) {
            common::ssh::components::jce::JCEProvider::getSecureRandom().nextBytes(bytes);
            return;
        }
        if (bytes.size() > POOL - used_) {
            common::ssh::components::jce::JCEProvider::getSecureRandom().nextBytes(pool_);
            used_ = 0;
        }
        std::memcpy(bytes.data(), pool_.data() + used_, bytes.size());
        used_ += bytes.size();
    }

private:
    common::util::SecureBytes pool_ = common::util::SecureBytes(POOL);
    std::size_t used_ = POOL;
};

PacketCodec::PaddingSource securePadding() {
    return [pool = std::make_shared<SecurePadding>()](std::span<uint8_t> bytes) { pool->fill(bytes); };
}

} // namespace

PacketLengthException::PacketLengthException(int32_t reason, std::string description)
    : IOException("Disconnected"), reason_(reason), description_(std::move(description)) {}

PacketCodec::PacketCodec(int32_t maximumPacketLength) : PacketCodec(maximumPacketLength, securePadding()) {}

PacketCodec::PacketCodec(int32_t maximumPacketLength, PaddingSource padding)
    : maximumPacketLength_(maximumPacketLength), padding_(std::move(padding)) {
    if (maximumPacketLength < BLOCK_SIZE_WITHOUT_KEYS)
        throw common::util::IllegalArgumentException("Maximum packet length " + std::to_string(maximumPacketLength) +
                                                     " is below one block");
    if (!padding_) throw common::util::IllegalArgumentException("No padding source");
    // Sign-in and keystrokes fit in this; a packet that does not grows the
    // buffer (startPacket), so an idle connection holds no bulk-sized one.
    incomingBuffer_.resize(static_cast<std::size_t>(std::min(maximumPacketLength, INITIAL_INCOMING_BUFFER)));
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

// ---- keys -------------------------------------------------------------------

PacketCodec::Keys& PacketCodec::keysOf(PacketDirection direction) noexcept {
    return direction == PacketDirection::INCOMING ? incomingKeys_ : outgoingKeys_;
}

const PacketCodec::Keys& PacketCodec::keysOf(PacketDirection direction) const noexcept {
    return direction == PacketDirection::INCOMING ? incomingKeys_ : outgoingKeys_;
}

void PacketCodec::installKeys(PacketDirection direction, std::unique_ptr<common::ssh::components::SshCipher> cipher,
                              std::unique_ptr<common::ssh::components::SshHmac> mac) {
    if (cipher && cipher->isMAC() && mac)
        throw common::util::IllegalArgumentException("An authenticated cipher takes no separate MAC");
    const int32_t block = cipher ? cipher->getBlockSize() : BLOCK_SIZE_WITHOUT_KEYS;
    if (block < BLOCK_SIZE_WITHOUT_KEYS || block > 255 - MINIMUM_PADDING)
        throw common::util::IllegalArgumentException("Cipher block size " + std::to_string(block) +
                                                     " cannot frame packets");
    const int32_t macLength = mac ? mac->getMacLength() : cipher && cipher->isMAC() ? cipher->getTagLength() : 0;
    Keys& keys = keysOf(direction);
    keys.cipher = std::move(cipher);
    keys.mac = std::move(mac);
    if (direction == PacketDirection::INCOMING) {
        incomingGcm_ = dynamic_cast<common::ssh::components::jce::AbstractAesGcm*>(keys.cipher.get());
        incomingChaCha_ = dynamic_cast<common::ssh::components::jce::ChaCha20Poly1305*>(keys.cipher.get());
        incomingHmac_ = keys.cipher && !keys.cipher->isMAC() && keys.mac && !keys.mac->isETM()
                            ? dynamic_cast<common::ssh::components::jce::AbstractHmac*>(keys.mac.get())
                            : nullptr;
        incomingBlockSize_ = block;
        incomingMacLength_ = macLength;
    } else {
        outgoingBlockSize_ = block;
        outgoingMacLength_ = macLength;
    }
}

void PacketCodec::installCompression(PacketDirection direction,
                                     std::unique_ptr<common::ssh::compression::SshCompression> compression) {
    // An inflated payload is held to what a packet may carry, so a peer's
    // small packet cannot make us hold without bound.
    if (compression && direction == PacketDirection::INCOMING)
        compression->setMaximumUncompressedLength(static_cast<std::size_t>(maximumPacketLength_));
    keysOf(direction).compression = std::move(compression);
}

common::ssh::components::SshCipher* PacketCodec::getCipher(PacketDirection direction) const noexcept {
    return keysOf(direction).cipher.get();
}

common::ssh::components::SshHmac* PacketCodec::getMac(PacketDirection direction) const noexcept {
    return keysOf(direction).mac.get();
}

common::ssh::compression::SshCompression* PacketCodec::getCompression(PacketDirection direction) const noexcept {
    return keysOf(direction).compression.get();
}

// ---- incoming ---------------------------------------------------------------

bool PacketCodec::canDecode(const common::util::ByteBuffer& input) const noexcept {
    if (expectingNewPacket_) return input.remaining() > static_cast<std::size_t>(incomingBlockSize_);
    return incomingBytesNeeded_ >= 1 && input.hasRemaining();
}

std::optional<DecodedPacket> PacketCodec::decode(common::util::ByteBuffer& input) {
    const PacketFormat format = getIncomingFormat();
    std::span<const uint8_t> source = incomingBuffer_;
    bool whole = false;
    if (expectingNewPacket_) {
        // Taken before startPacket moves the position: from here on the packet's
        // bytes lie at the front of this span, as the peer sent them.
        const std::span<const uint8_t> readable = input.remainingBytes();
        if (!startPacket(input, format)) return std::nullopt;
        const auto wire = static_cast<std::size_t>(incomingBytesReceived_ + incomingBytesNeeded_);
        // With keys and the whole packet readable it is decrypted straight out
        // of the input instead of being copied in first; the same bytes are
        // checked and the state moves on as collect would move it.
        if (incomingKeys_.cipher && readable.size() >= wire) {
            source = readable.first(wire);
            whole = true;
            input.position(input.position() + static_cast<std::size_t>(incomingBytesNeeded_));
            incomingBytesReceived_ += incomingBytesNeeded_;
            incomingBytesNeeded_ = 0;
        } else if (incomingHmac_) {
            // The rest comes in pieces: collected where the payload will be, a
            // gap left for the part of it in the first block, so that it is
            // decrypted there in place rather than copied out after.
            incomingPayload_.clear();
            incomingPayload_.reserve(static_cast<std::size_t>(incomingPacketLength_ - 1 + incomingMacLength_));
            incomingPayload_.resize(static_cast<std::size_t>(incomingBlockSize_ - 5));
            collectingPayload_ = true;
        }
    }
    if (!whole && !collect(input)) return std::nullopt;
    std::vector<uint8_t> payload;
    switch (format) {
    case PacketFormat::ORIGINAL:
        if (incomingGcm_) {
            payload = openAesGcmFormat(*incomingGcm_, source);
            break;
        }
        if (incomingHmac_) {
            payload = openOriginalFormatWithHmac(*incomingHmac_, source);
            break;
        }
        openOriginalFormat(source);
        payload = takePayload();
        break;
    case PacketFormat::ENCRYPT_THEN_MAC:
        payload = openEncryptThenMacFormat(source);
        break;
    case PacketFormat::CHACHA20_POLY1305:
        payload = openChaCha20Poly1305Format(source);
        break;
    }
    if (auto* compression = incomingKeys_.compression.get()) {
        std::vector<uint8_t> compressed = std::move(payload);
        try {
            payload = compression->uncompress(compressed, 0, compressed.size());
        } catch (...) {
            common::util::secureWipe(compressed.data(), compressed.size());
            throw;
        }
        common::util::secureWipe(compressed.data(), compressed.size());
    }
    return finishPacket(std::move(payload));
}

bool PacketCodec::startPacket(common::util::ByteBuffer& input, PacketFormat format) {
    const auto block = static_cast<std::size_t>(incomingBlockSize_);
    if (input.remaining() <= block) return false;
    uint8_t* buffer = incomingBuffer_.data();
    auto* cipher = incomingKeys_.cipher.get();
    int64_t length = 0;
    std::size_t taken = 4;
    switch (format) {
    case PacketFormat::ORIGINAL:
        // The first block alone, to learn the length; the rest once it is all here.
        taken = block;
        std::memcpy(buffer, input.remainingBytes().data(), block);
        if (cipher && !cipher->isMAC())
            cipher->transform(incomingBuffer_, 0, incomingBuffer_, 0, static_cast<int32_t>(block));
        length = readSignedInt(buffer);
        break;
    case PacketFormat::ENCRYPT_THEN_MAC:
        std::memcpy(buffer, input.remainingBytes().data(), 4);
        length = readSignedInt(buffer);
        break;
    case PacketFormat::CHACHA20_POLY1305:
        // The encrypted bytes stay in the buffer: the tag covers them.
        std::memcpy(buffer, input.remainingBytes().data(), 4);
        length = cipher->readPacketLength(std::span<const uint8_t>(buffer, 4),
                                          common::util::UnsignedInteger64(incomingSequence_));
        break;
    }
    input.position(input.position() + taken);
    checkPacketLength(length, format);
    if (const auto needed = static_cast<std::size_t>(length + 4 + incomingMacLength_); needed > incomingBuffer_.size())
        incomingBuffer_.resize(std::max(needed, std::min(2 * incomingBuffer_.size(),
                                                         static_cast<std::size_t>(maximumPacketLength_))));
    incomingPacketLength_ = length;
    incomingBytesNeeded_ = (format == PacketFormat::ORIGINAL ? length + 4 - incomingBlockSize_ : length) +
                           incomingMacLength_;
    incomingBytesReceived_ = static_cast<int64_t>(taken);
    expectingNewPacket_ = false;
    return true;
}

void PacketCodec::checkPacketLength(int64_t length, PacketFormat format) {
    if (length < 1) throw IOException("Client sent invalid message length of " + std::to_string(length) + "!");
    if (length > std::numeric_limits<int32_t>::max() - 4)
        throw PacketLengthException(reasons::PROTOCOL_ERROR,
                                    "Incoming packet length " + std::to_string(length) + " is too small");
    if (length + 4 > maximumPacketLength_)
        throw PacketLengthException(reasons::PROTOCOL_ERROR,
                                    "Incoming packet length " + std::to_string(length) +
                                        " exceeds maximum supported length of " +
                                        std::to_string(maximumPacketLength_));
    if (length + 4 + incomingMacLength_ > maximumPacketLength_)
        throw IOException("Incoming packet length " + std::to_string(length) + " and a MAC of " +
                          std::to_string(incomingMacLength_) + " bytes do not fit in " +
                          std::to_string(maximumPacketLength_) + " bytes");
    // A packet that is not whole blocks under the cipher would take bytes of the
    // next one, and the stream would never line up again. The length field is
    // under it only in the original format with a cipher that is not
    // authenticated (and, for the count, without keys).
    const auto* cipher = incomingKeys_.cipher.get();
    const bool lengthCovered = format == PacketFormat::ORIGINAL && !(cipher && cipher->isMAC());
    if ((lengthCovered ? length + 4 : length) % incomingBlockSize_ != 0)
        throw IOException("Incoming packet length " + std::to_string(length) + " is not a whole number of " +
                          std::to_string(incomingBlockSize_) + " byte blocks");
}

bool PacketCodec::collect(common::util::ByteBuffer& input) {
    if (incomingBytesNeeded_ > 0 && input.hasRemaining()) {
        const auto count = std::min(static_cast<std::size_t>(incomingBytesNeeded_), input.remaining());
        const uint8_t* piece = input.remainingBytes().data();
        if (collectingPayload_) incomingPayload_.insert(incomingPayload_.end(), piece, piece + count);
        else std::memcpy(incomingBuffer_.data() + incomingBytesReceived_, piece, count);
        input.position(input.position() + count);
        incomingBytesNeeded_ -= static_cast<int64_t>(count);
        incomingBytesReceived_ += static_cast<int64_t>(count);
    }
    return incomingBytesNeeded_ == 0;
}

void PacketCodec::openOriginalFormat(std::span<const uint8_t> source) {
    const int64_t packet = incomingPacketLength_ + 4;
    auto* cipher = incomingKeys_.cipher.get();
    if (cipher && cipher->isMAC()) {
        // Checks the tag over the clear length and the rest, then decrypts.
        cipher->transform(source, 0, incomingBuffer_, 0, static_cast<int32_t>(packet + incomingMacLength_));
    } else if (cipher && packet > incomingBlockSize_) {
        // The first block is in incomingBuffer_ already, decrypted.
        cipher->transform(source, static_cast<std::size_t>(incomingBlockSize_), incomingBuffer_,
                          static_cast<std::size_t>(incomingBlockSize_),
                          static_cast<int32_t>(packet - incomingBlockSize_));
    }
    if (auto* mac = incomingKeys_.mac.get();
        mac && !mac->verify(incomingSequence_, incomingBuffer_, 0, static_cast<std::size_t>(packet), source,
                            static_cast<std::size_t>(packet)))
        throw IOException("Corrupt Mac on input");
}

std::vector<uint8_t> PacketCodec::openOriginalFormatWithHmac(common::ssh::components::jce::AbstractHmac& mac,
                                                             std::span<const uint8_t> source) {
    // The first block is in incomingBuffer_ already, decrypted; the rest is
    // decrypted into the payload (its padding cut off after), from the input
    // when it held the whole packet, in place when collected there, and the MAC
    // taken over the header and the payload, so the plaintext is written once
    // and no buffer of ours keeps it.
    const auto block = static_cast<std::size_t>(incomingBlockSize_);
    const auto length = static_cast<std::size_t>(incomingPacketLength_); // with 4, whole blocks
    const std::size_t packet = length + 4;
    struct Wipe {
        uint8_t* first;
        std::size_t size;
        ~Wipe() { common::util::secureWipe(first, size); }
    } wipeFirstBlock{incomingBuffer_.data(), block};
    const bool collected = collectingPayload_;
    std::vector<uint8_t> whole;
    if (!collected) whole.resize(length - 1);
    // The payload, then the padding, then (collected) the MAC; collected, it is
    // moved out only once checked, so that a refusal leaves it in place.
    std::vector<uint8_t>& payload = collected ? incomingPayload_ : whole;
    struct WipeUnlessTaken {
        std::vector<uint8_t>* bytes;
        ~WipeUnlessTaken() {
            if (bytes) common::util::secureWipe(bytes->data(), bytes->size());
        }
    } wipePayload{&payload};
    std::memcpy(payload.data(), incomingBuffer_.data() + 5, block - 5);
    auto* cipher = incomingKeys_.cipher.get();
    const auto rest = static_cast<int32_t>(packet - block);
    if (rest > 0 && collected) cipher->transform(payload, block - 5, payload, block - 5, rest);
    else if (rest > 0) cipher->transform(source, block, payload, block - 5, rest);
    const auto tag = collected ? std::span<const uint8_t>(payload).subspan(length - 1) : source.subspan(packet);
    if (!mac.verifyPieces(incomingSequence_, std::span<const uint8_t>(incomingBuffer_.data(), 5),
                          std::span<const uint8_t>(payload).first(length - 1), tag))
        throw IOException("Corrupt Mac on input");
    const uint8_t padding = incomingBuffer_[4];
    const auto payloadLength = static_cast<std::size_t>(checkedPayloadLength(padding));
    common::util::secureWipe(payload.data() + payloadLength, padding);
    wipePayload.bytes = nullptr; // checked: the caller's now
    payload.resize(payloadLength);
    return std::exchange(payload, {});
}

std::vector<uint8_t> PacketCodec::openEncryptThenMacFormat(std::span<const uint8_t> source) {
    const int64_t packet = incomingPacketLength_ + 4;
    // Nothing is decrypted before the MAC over the bytes as received holds.
    if (auto* mac = incomingKeys_.mac.get();
        mac && !mac->verify(incomingSequence_, source, 0, static_cast<std::size_t>(packet), source,
                            static_cast<std::size_t>(packet)))
        throw IOException("Corrupt Mac on input");
    auto* cipher = incomingKeys_.cipher.get();
    if (!cipher) {
        const int64_t payloadLength = checkedPayloadLength(source[4]);
        return std::vector<uint8_t>(source.begin() + 5, source.begin() + 5 + payloadLength);
    }
    // The first block gives the padding length; the rest is decrypted straight
    // into the payload (its padding cut off after), so the plaintext is written
    // once and no buffer of ours keeps it. The clear length is in
    // incomingBuffer_ already.
    const auto block = static_cast<std::size_t>(incomingBlockSize_);
    const auto length = static_cast<std::size_t>(incomingPacketLength_); // whole blocks, at least one
    const auto rest = static_cast<int32_t>(length - block);
    cipher->transform(source, 4, incomingBuffer_, 4, static_cast<int32_t>(block));
    struct Wipe {
        uint8_t* first;
        std::size_t size;
        ~Wipe() { common::util::secureWipe(first, size); }
    } wipeFirstBlock{incomingBuffer_.data() + 4, block};
    const uint8_t padding = incomingBuffer_[4];
    if (static_cast<int64_t>(padding) > incomingPacketLength_ - 1) {
        // As the other formats leave it: the whole packet run through the cipher.
        if (rest > 0) {
            cipher->transform(source, 4 + block, incomingBuffer_, 4 + block, rest);
            common::util::secureWipe(incomingBuffer_.data() + 4 + block, static_cast<std::size_t>(rest));
        }
        checkedPayloadLength(padding);
    }
    const std::size_t payloadLength = length - padding - 1;
    std::vector<uint8_t> payload(length - 1); // the payload, then the padding
    std::memcpy(payload.data(), incomingBuffer_.data() + 5, block - 1);
    if (rest > 0) cipher->transform(source, 4 + block, payload, block - 1, rest);
    common::util::secureWipe(payload.data() + payloadLength, padding);
    payload.resize(payloadLength);
    return payload;
}

std::vector<uint8_t> PacketCodec::openAesGcmFormat(common::ssh::components::jce::AbstractAesGcm& cipher,
                                                   std::span<const uint8_t> source) {
    // The cipher verifies the tag over the clear length and the rest before it
    // hands out anything, and decrypts all but the padding length straight into
    // the payload (its padding cut off after), so no buffer of ours keeps the
    // plaintext.
    const auto wire = static_cast<std::size_t>(incomingPacketLength_ + 4 + incomingMacLength_);
    uint8_t padding = 0;
    std::vector<uint8_t> payload = cipher.openPacket(source.first(wire), padding);
    if (static_cast<int64_t>(padding) > incomingPacketLength_ - 1) {
        common::util::secureWipe(payload.data(), payload.size());
        checkedPayloadLength(padding);
    }
    const auto payloadLength = static_cast<std::size_t>(incomingPacketLength_ - 1 - padding);
    common::util::secureWipe(payload.data() + payloadLength, padding);
    payload.resize(payloadLength);
    return payload;
}

std::vector<uint8_t> PacketCodec::openChaCha20Poly1305Format(std::span<const uint8_t> source) {
    // The cipher checks the tag over the encrypted length and rest first.
    if (!incomingChaCha_) {
        incomingKeys_.cipher->transform(source, 4, incomingBuffer_, 4,
                                        static_cast<int32_t>(incomingPacketLength_ + incomingMacLength_));
        return takePayload();
    }
    // Ours decrypts the payload alone, straight into what is answered.
    const auto wire = static_cast<std::size_t>(incomingPacketLength_ + 4 + incomingMacLength_);
    uint8_t padding = 0;
    std::vector<uint8_t> payload = incomingChaCha_->openPacket(source.first(wire), padding);
    checkedPayloadLength(padding);
    return payload;
}

int64_t PacketCodec::checkedPayloadLength(uint8_t padding) const {
    const int64_t payloadLength = incomingPacketLength_ - padding - 1;
    if (payloadLength < 0)
        throw IOException("Padding length " + std::to_string(padding) + " does not fit a packet length of " +
                          std::to_string(incomingPacketLength_));
    return payloadLength;
}

std::vector<uint8_t> PacketCodec::takePayload() {
    const int64_t payloadLength = checkedPayloadLength(incomingBuffer_[4]);
    const auto first = incomingBuffer_.begin() + 5;
    std::vector<uint8_t> payload(first, first + payloadLength);
    // With keys the buffer now holds plaintext the peer meant to keep secret.
    if (incomingKeys_.cipher)
        common::util::secureWipe(incomingBuffer_.data(), static_cast<std::size_t>(incomingPacketLength_ + 4));
    return payload;
}

DecodedPacket PacketCodec::finishPacket(std::vector<uint8_t> payload) {
    const uint64_t sequence = incomingSequence_;
    incomingSequence_ = (sequence + 1) % SEQUENCE_LIMIT;
    incomingBytesSinceKex_.fetch_add(payload.size(), std::memory_order_relaxed);
    incomingPacketsSinceKex_.fetch_add(1, std::memory_order_relaxed);
    expectingNewPacket_ = true;
    collectingPayload_ = false;
    incomingBytesNeeded_ = 0;
    incomingBytesReceived_ = 0;
    incomingPacketLength_ = 0;
    return DecodedPacket{std::move(payload), sequence};
}

// ---- outgoing ---------------------------------------------------------------

int32_t PacketCodec::getOutgoingMacLength() const noexcept { return outgoingMacLength_; }

std::size_t PacketCodec::paddingLengthFor(std::size_t payloadLength) const noexcept {
    const auto block = static_cast<std::size_t>(outgoingBlockSize_);
    const auto* cipher = outgoingKeys_.cipher.get();
    const bool lengthCovered = getOutgoingFormat() == PacketFormat::ORIGINAL && !(cipher && cipher->isMAC());
    const std::size_t framing = lengthCovered ? 9 : 5;
    return MINIMUM_PADDING + (block - (payloadLength + framing) % block) % block;
}

std::size_t PacketCodec::packetLengthFor(std::size_t payloadLength) const noexcept {
    return 5 + payloadLength + paddingLengthFor(payloadLength);
}

uint64_t PacketCodec::encode(common::util::ByteBuffer& buffer) {
    const std::size_t sent = encodePacket(buffer, getOutgoingFormat());
    const uint64_t sequence = outgoingSequence_;
    outgoingSequence_ = (sequence + 1) % SEQUENCE_LIMIT;
    outgoingBytesSinceKex_.fetch_add(sent, std::memory_order_relaxed);
    outgoingPacketsSinceKex_.fetch_add(1, std::memory_order_relaxed);
    return sequence;
}

std::size_t PacketCodec::encodePacket(common::util::ByteBuffer& buffer, PacketFormat format) {
    const std::size_t start = buffer.position();
    const std::size_t end = buffer.limit();
    if (format == PacketFormat::ORIGINAL) PacketDump::dump(buffer.remainingBytes());

    // The compressed payload may hold a password: wiped on every way out.
    std::vector<uint8_t> compressed;
    struct Wipe {
        std::vector<uint8_t>& bytes;
        ~Wipe() { common::util::secureWipe(bytes.data(), bytes.size()); }
    } wipe{compressed};
    if (auto* compression = outgoingKeys_.compression.get()) {
        const auto payload = buffer.remainingBytes();
        compressed = compression->compress(payload, 0, payload.size());
    }
    const std::size_t payloadLength = outgoingKeys_.compression ? compressed.size() : end - start;
    const std::size_t padding = paddingLengthFor(payloadLength);
    const std::size_t total = 5 + payloadLength + padding;
    const std::size_t framed = total + static_cast<std::size_t>(outgoingMacLength_);
    if (framed > buffer.capacity())
        throw IOException("A packet of " + std::to_string(framed) + " bytes does not fit in a write buffer of " +
                          std::to_string(buffer.capacity()) + " bytes");

    // Built where the payload lies: it moves up by the 5 header bytes.
    buffer.clear();
    buffer.limit(std::max(framed, end));
    const std::span<uint8_t> out = buffer.remainingBytes();
    if (outgoingKeys_.compression) {
        if (payloadLength > 0) std::memcpy(out.data() + 5, compressed.data(), payloadLength);
        // What is left of the uncompressed payload past the packet.
        if (end > framed) common::util::secureWipe(out.data() + framed, end - framed);
    } else if (payloadLength > 0) {
        std::memmove(out.data() + 5, out.data() + start, payloadLength);
    }
    writeInt(out.data(), static_cast<uint32_t>(total - 4));
    out[4] = static_cast<uint8_t>(padding);
    padding_(out.subspan(5 + payloadLength, padding));

    auto* cipher = outgoingKeys_.cipher.get();
    auto* mac = outgoingKeys_.mac.get();
    const auto packet = static_cast<int32_t>(total);
    switch (format) {
    case PacketFormat::ORIGINAL:
        if (mac) mac->generate(outgoingSequence_, out, 0, total, out, total);
        // An authenticated cipher writes its tag after the packet.
        if (cipher) cipher->transform(out, 0, out, 0, packet);
        break;
    case PacketFormat::ENCRYPT_THEN_MAC:
        if (cipher) cipher->transform(out, 4, out, 4, packet - 4);
        mac->generate(outgoingSequence_, out, 0, total, out, total);
        break;
    case PacketFormat::CHACHA20_POLY1305: {
        const auto length = cipher->writePacketLength(packet - 4, common::util::UnsignedInteger64(outgoingSequence_));
        std::memcpy(out.data(), length.data(), length.size());
        cipher->transform(out, 4, out, 4, packet - 4 + outgoingMacLength_);
        break;
    }
    }
    buffer.clear();
    buffer.position(framed);
    return framed;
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
