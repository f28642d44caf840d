/*
 * Decodes big-endian SSH fields between pos_ and end_ of an array that is either borrowed from the
 * caller or held in owned_. Length-prefixed reads fetch the uint32 with readInt, compare it with
 * available() in checkLength and only then touch the body. Text reads also depend on a
 * process-wide charset setting, which setCharsetEncoding writes under a mutex and decoding loads
 * through atomics.
 */
#include "common/util/ByteArrayReader.hpp"

#include "common/util/Errors.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace common::util {
namespace {

// The string needs the lock, while the two atomics let each text read find its charset without
// one.
struct SharedCharset {
    std::mutex mutex;                       // guards name only
    std::string name = "UTF8";
    std::atomic<bool> encoding{true};
    std::atomic<Charset> charset{Charset::UTF_8};
};

SharedCharset& shared() {
    // Built on first use, so callers do not depend on the initialization order of other static
    // objects.
    static SharedCharset s; // lives until exit
    return s;
}

std::string lengthMessage(int64_t length, std::size_t available) {
    return "Unexpected length of " + std::to_string(length) + " bytes exceeds available data of " +
           std::to_string(available) + " bytes";
}

uint32_t load32(const uint8_t* p) noexcept {
    // Each byte is widened to unsigned first: as a promoted int, a byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Applies BigInteger's own limit ahead of its constructor functions, so that an oversized field is
// reported as an IOException like other bad lengths, not as an IllegalArgumentException.
void checkBigIntegerLength(std::size_t n) {
    if (n > BigInteger::MAX_BYTES)
        throw IOException("Big integer of " + std::to_string(n) + " bytes exceeds the limit of " +
                          std::to_string(BigInteger::MAX_BYTES) + " bytes");
}

void checkRange(std::size_t offset, std::size_t length, std::size_t size) {
    // Subtracts instead of adding because offset + length could wrap. With size 10, offset 4 and
    // the largest size_t as length, the sum would be 3 and pass; here the length is compared with
    // 6.
    if (offset > size || length > size - offset)
        throw std::out_of_range("Range [" + std::to_string(offset) + ", " + std::to_string(offset) + " + " +
                                std::to_string(length) + ") out of bounds for length " + std::to_string(size));
}

} // namespace

ByteArrayReader::ByteArrayReader(std::span<const uint8_t> bytes) noexcept
    : data_(bytes.data()), size_(bytes.size()), end_(bytes.size()) {}

ByteArrayReader::ByteArrayReader(std::span<const uint8_t> bytes, std::size_t start, std::size_t length) noexcept
    : data_(bytes.data()), size_(bytes.size()) {
    pos_ = mark_ = std::min(start, size_);
    // Example: start 8 and length 10 on a 12-byte array give pos_ 8 and end_ 12. A start past the
    // array leaves an empty range at its end. size_ keeps the full length, so array() still shows
    // everything.
    end_ = pos_ + std::min(length, size_ - pos_);
}

ByteArrayReader::ByteArrayReader(std::vector<uint8_t>&& bytes) noexcept { take(std::move(bytes)); }

void ByteArrayReader::take(std::vector<uint8_t>&& owned) noexcept {
    owned_ = std::move(owned);
    // The pointer has to come from owned_ after the move, since that is the vector which now holds
    // the bytes.
    data_ = owned_.data();
    size_ = end_ = owned_.size();
    pos_ = mark_ = 0;
}

// The member initializers have already made this an empty reader, so the move assignment starts
// from a valid state.
ByteArrayReader::ByteArrayReader(ByteArrayReader&& other) noexcept { *this = std::move(other); }

ByteArrayReader& ByteArrayReader::operator=(ByteArrayReader&& other) noexcept {
    if (this != &other) {
        // A moved vector keeps its heap block, so a view into owned_ stays valid.
        owned_ = std::move(other.owned_);
        // The source ends up with null data and zero positions, so reading from it reports the end
        // instead of touching bytes it no longer owns.
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        pos_ = std::exchange(other.pos_, 0);
        mark_ = std::exchange(other.mark_, 0);
        end_ = std::exchange(other.end_, 0);
        other.owned_.clear();
    }
    return *this;
}

void ByteArrayReader::setCharsetEncoding(std::string_view charset) {
    auto& s = shared();
    const auto known = CharsetCodec::forName(charset);
    std::scoped_lock lock(s.mutex);
    s.name = known ? std::string(charset) : std::string();
    s.charset.store(known.value_or(Charset::UTF_8), std::memory_order_relaxed);
    // Stored last, with release order: a thread that loads true with acquire order also sees the
    // charset stored before it. defaultCharset relies on this and loads the flag first.
    s.encoding.store(known.has_value(), std::memory_order_release);
}

std::string ByteArrayReader::getCharsetEncoding() {
    auto& s = shared();
    std::scoped_lock lock(s.mutex);
    return s.name;
}

bool ByteArrayReader::isEncodingEnabled() noexcept { return shared().encoding.load(std::memory_order_acquire); }

Charset ByteArrayReader::defaultCharset() noexcept {
    auto& s = shared();
    return s.encoding.load(std::memory_order_acquire) ? s.charset.load(std::memory_order_relaxed) : Charset::UTF_8;
}

Charset ByteArrayReader::charsetFor(std::string_view charset) {
    // While encoding is off the name is not even looked up, so an unknown one does not throw.
    if (!isEncodingEnabled()) return Charset::UTF_8;
    if (const auto known = CharsetCodec::forName(charset)) return *known;
    throw IOException(std::string(charset)); // unsupported encoding
}

void ByteArrayReader::checkLength(int64_t length) const {
    if (length < 0 || static_cast<uint64_t>(length) > available()) throw IOException(lengthMessage(length, available()));
}

int ByteArrayReader::read() noexcept { return pos_ < end_ ? data_[pos_++] : -1; }

int64_t ByteArrayReader::read(std::span<uint8_t> buffer) noexcept {
    // The end is tested before the buffer's size, so an empty buffer gives -1 at the end and 0
    // anywhere else.
    if (pos_ >= end_) return -1;
    const std::size_t n = std::min(buffer.size(), available());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(buffer.data(), data_ + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
}

int64_t ByteArrayReader::read(std::span<uint8_t> buffer, std::size_t offset, std::size_t length) {
    checkRange(offset, length, buffer.size());
    return read(buffer.subspan(offset, length));
}

int64_t ByteArrayReader::skip(int64_t count) noexcept {
    if (count <= 0) return 0;
    const std::size_t n = std::min(static_cast<uint64_t>(count), static_cast<uint64_t>(available()));
    pos_ += n;
    return static_cast<int64_t>(n);
}

void ByteArrayReader::mark(int) noexcept { mark_ = pos_; }

void ByteArrayReader::reset() noexcept { pos_ = mark_; }

void ByteArrayReader::readFully(std::span<uint8_t> buffer) { readFully(buffer, 0, buffer.size()); }

void ByteArrayReader::readFully(std::span<uint8_t> buffer, std::size_t offset, std::size_t length) {
    // A length that does not fit a signed 64-bit count is a negative one to the caller.
    if (length > static_cast<std::size_t>(std::numeric_limits<int64_t>::max()))
        throw std::out_of_range("Negative length");
    // When the data is too short and the destination range is wrong as well, the IOException wins.
    // Both checks come before the copy, so a failure leaves pos_ unchanged.
    checkLength(static_cast<int64_t>(length));
    checkRange(offset, length, buffer.size());
    if (length > 0) std::memcpy(buffer.data() + offset, data_ + pos_, length);
    pos_ += length;
}

int64_t ByteArrayReader::readInt() {
    if (available() < 4) {
        pos_ = end_; // what was left is consumed, as a byte-wise stream read would
        throw EOFException("");
    }
    const uint32_t v = load32(data_ + pos_);
    pos_ += 4;
    // Widened from unsigned, so ff ff ff ff is returned as 4294967295 and not as -1.
    return v;
}

int64_t ByteArrayReader::readInt(std::span<const uint8_t> bytes, std::size_t offset) {
    checkRange(offset, 4, bytes.size());
    return load32(bytes.data() + offset);
}

int16_t ByteArrayReader::readShort() {
    if (available() < 2) {
        pos_ = end_;
        throw EOFException("");
    }
    const auto v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    // The bits are reinterpreted as signed: 80 01 is 32769 unsigned and comes back as -32767.
    return static_cast<int16_t>(v);
}

bool ByteArrayReader::readBoolean() noexcept { return pos_ < end_ && data_[pos_++] != 0; }

UnsignedInteger32 ByteArrayReader::readUINT32() { return UnsignedInteger32(readInt()); }

UnsignedInteger64 ByteArrayReader::readUINT64() {
    // One check covers all eight bytes, so the loop needs none. Unlike readInt, a short read here
    // throws IOException and consumes nothing.
    checkLength(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_++];
    return UnsignedInteger64(v); // all eight-byte values, the top bit included
}

std::span<const uint8_t> ByteArrayReader::takeLengthPrefixed() {
    const int64_t length = readInt();
    checkLength(length); // before anything is allocated
    // The view points into the reader's array; callers that need the bytes for longer must copy
    // them, as readBinaryString does.
    const std::span<const uint8_t> field(data_ + pos_, static_cast<std::size_t>(length));
    pos_ += field.size();
    return field;
}

std::vector<uint8_t> ByteArrayReader::readBinaryString() {
    const auto field = takeLengthPrefixed();
    return {field.begin(), field.end()};
}

std::span<const uint8_t> ByteArrayReader::readBinaryStringView() { return takeLengthPrefixed(); }

std::string ByteArrayReader::readString() { return CharsetCodec::decode(takeLengthPrefixed(), defaultCharset()); }

std::string ByteArrayReader::readString(std::string_view charset) {
    const Charset cs = charsetFor(charset); // an unknown name consumes nothing
    return CharsetCodec::decode(takeLengthPrefixed(), cs);
}

BigInteger ByteArrayReader::readBigInteger() {
    const int64_t length = readInt();
    checkLength(length);
    const auto n = static_cast<std::size_t>(length);
    checkBigIntegerLength(n);
    BigInteger value = BigInteger::fromTwosComplement({data_ + pos_, n});
    // Moves on only after the conversion, so an exception from the limit check or an allocation
    // leaves pos_ just behind the length field.
    pos_ += n;
    return value;
}

BigInteger ByteArrayReader::readMPINT32() {
    const int64_t bits = readInt();
    // Rounds up to whole bytes: 17 bits take 24 / 8 = 3 bytes, and 0 bits take none and give zero.
    const int64_t length = (bits + 7) / 8; // bits < 2^32: no overflow in 64 bits
    checkLength(length);
    const auto n = static_cast<std::size_t>(length);
    checkBigIntegerLength(n);
    // The body is a plain magnitude, so a first byte of 0x80 or more does not make the value
    // negative as it does in readBigInteger. The declared bit count sets only the number of bytes
    // and is not compared with the value's real bit length.
    BigInteger value = BigInteger::fromUnsigned({data_ + pos_, n});
    pos_ += n;
    return value;
}

} // namespace common::util
