/*
 * Appends big-endian integers, raw bytes and length-prefixed fields to one heap array that grows
 * on demand. A writing method asks room() for a place, which falls back to grow() when the spare
 * space is too small, stores its bytes there and only then advances count_. An exception before
 * that last step therefore leaves the written contents as they were. Since grow() replaces the
 * array, a pointer from room() holds only until the next call that may grow.
 */
#include "common/util/ByteArrayWriter.hpp"

#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "common/util/UnsignedInteger32.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace common::util {
namespace {

constexpr uint64_t MAX_FIELD = 4294967295u;

void store32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Called before room() so that an oversized length is refused rather than cut to its low 32 bits:
// 4294967295 passes, 4294967296 throws.
void checkFieldLength(std::size_t n) {
    if (n > MAX_FIELD)
        throw IllegalArgumentException("A string of " + std::to_string(n) + " bytes does not fit a uint32 length");
}

} // namespace

ByteArrayWriter::ByteArrayWriter() : ByteArrayWriter(DEFAULT_CAPACITY) {}

// Capacity 0 allocates nothing and leaves buf_ null; the first write that needs space then goes
// through grow().
ByteArrayWriter::ByteArrayWriter(std::size_t capacity)
    : buf_(capacity > 0 ? new uint8_t[capacity] : nullptr), capacity_(capacity) {}

// The source is left with a null array and zero counts, so its destructor frees nothing and it can
// still be written to.
ByteArrayWriter::ByteArrayWriter(ByteArrayWriter&& other) noexcept
    : buf_(std::exchange(other.buf_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      count_(std::exchange(other.count_, 0)) {}

ByteArrayWriter& ByteArrayWriter::operator=(ByteArrayWriter&& other) noexcept {
    // Without this test a self-move would free the array and then keep the freed pointer.
    if (this != &other) {
        secureWipe(buf_, count_);
        delete[] buf_;
        buf_ = std::exchange(other.buf_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

ByteArrayWriter::~ByteArrayWriter() {
    secureWipe(buf_, count_);
    delete[] buf_;
}

uint8_t* ByteArrayWriter::grow(std::size_t extra) {
    // Compared by subtraction, because count_ + extra could wrap around before it was tested.
    if (extra > std::numeric_limits<std::size_t>::max() / 2 - count_) throw std::bad_alloc();
    // With capacity_ 32 and count_ 30, 10 more bytes give max(40, 64) = 64, and 100 more give
    // max(130, 64) = 130.
    const std::size_t wanted = std::max(count_ + extra, capacity_ * 2);
    // Allocated before the old array is touched: if new throws, the writer keeps its bytes.
    auto* bigger = new uint8_t[wanted];
    if (count_ > 0) std::memcpy(bigger, buf_, count_);
    secureWipe(buf_, count_); // growth leaves no copy behind
    delete[] buf_;
    buf_ = bigger;
    capacity_ = wanted;
    return buf_ + count_;
}

void ByteArrayWriter::write(int b) {
    *room(1) = static_cast<uint8_t>(b);
    ++count_;
}

void ByteArrayWriter::write(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    count_ += bytes.size();
}

void ByteArrayWriter::write(std::span<const uint8_t> bytes, std::size_t offset, std::size_t length) {
    // The offset is tested first so that the subtraction cannot wrap. For 10 bytes, offset 8 with
    // length 3 throws since 3 > 2, while offset 10 with length 0 is accepted.
    if (offset > bytes.size() || length > bytes.size() - offset)
        throw std::out_of_range("Range [" + std::to_string(offset) + ", " + std::to_string(offset) + " + " +
                                std::to_string(length) + ") out of bounds for length " + std::to_string(bytes.size()));
    write(bytes.subspan(offset, length));
}

void ByteArrayWriter::reset() {
    secureWipe(buf_, count_);
    count_ = 0;
}

std::vector<uint8_t> ByteArrayWriter::toByteArray() const { return {buf_, buf_ + count_}; }

void ByteArrayWriter::writeInt(int64_t value) {
    store32(room(4), static_cast<uint32_t>(value));
    count_ += 4;
}

void ByteArrayWriter::writeUINT32(const UnsignedInteger32& value) { writeInt(value.longValue()); }

std::array<uint8_t, 4> ByteArrayWriter::encodeInt(int64_t value) noexcept {
    std::array<uint8_t, 4> out;
    store32(out.data(), static_cast<uint32_t>(value));
    return out;
}

void ByteArrayWriter::writeBoolean(bool value) { write(value ? 1 : 0); }

void ByteArrayWriter::writeUINT64(const UnsignedInteger64& value) {
    const auto bytes = value.toByteArray();
    write(bytes);
}

void ByteArrayWriter::writeBinaryString(std::span<const uint8_t> bytes) {
    checkFieldLength(bytes.size());
    // Prefix and body share one request, so p stays valid for both. Three bytes 61 62 63 become 00
    // 00 00 03 61 62 63 and count_ moves by 7.
    uint8_t* p = room(4 + bytes.size());
    store32(p, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(p + 4, bytes.data(), bytes.size());
    count_ += 4 + bytes.size();
}

void ByteArrayWriter::writeBinaryString(std::span<const uint8_t> bytes, std::size_t offset, std::size_t length) {
    if (offset > bytes.size() || length > bytes.size() - offset)
        throw std::out_of_range("Range [" + std::to_string(offset) + ", " + std::to_string(offset) + " + " +
                                std::to_string(length) + ") out of bounds for length " + std::to_string(bytes.size()));
    writeBinaryString(bytes.subspan(offset, length));
}

void ByteArrayWriter::writeString(std::string_view text) { writeText(text, ByteArrayReader::defaultCharset()); }

void ByteArrayWriter::writeString(std::string_view text, std::string_view charset) {
    writeText(text, ByteArrayReader::charsetFor(charset));
}

void ByteArrayWriter::writeText(std::string_view text, Charset charset) {
    checkFieldLength(text.size()); // no charset makes more bytes than the UTF-8 text has
    uint8_t* p = room(4 + text.size());
    const std::size_t n = CharsetCodec::encodeInto(text, charset, p + 4);
    // The encoded length is known only now, so the prefix is filled in after the body. "é" as
    // ISO_8859_1 reserves 4 + 2 bytes but encodes to E9 alone: the prefix says 1, count_ moves by
    // 5, and the next write reuses the spare byte.
    store32(p, static_cast<uint32_t>(n));
    count_ += 4 + n;
}

void ByteArrayWriter::writeBigInteger(const BigInteger& value) {
    // An upper bound, used to reserve space; the count that writeTwosComplement returns decides
    // the prefix and how far count_ moves.
    const std::size_t most = value.maxTwosComplementLength();
    checkFieldLength(most);
    uint8_t* p = room(4 + most);
    const std::size_t n = value.writeTwosComplement({p + 4, most});
    store32(p, static_cast<uint32_t>(n));
    count_ += 4 + n;
}

std::vector<uint8_t> ByteArrayWriter::stripLeadingZeros(std::span<const uint8_t> bytes) {
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    return {first, bytes.end()};
}

} // namespace common::util
