#pragma once
// Writes the SSH data types of RFC 4251 section 5 into a growing byte array.
//
// Its bytes may be secret (a password in USERAUTH_REQUEST, a private key blob, the
// shared secret fed to a hash): every byte it lets go of, on growth, reset and
// destruction, is wiped first. Owned by one thread at a time.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/util/CharsetCodec.hpp"
#include "common/util/UnsignedInteger64.hpp"

namespace common::util {

class BigInteger;
class UnsignedInteger32;

class ByteArrayWriter {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 32;

    ByteArrayWriter();
    explicit ByteArrayWriter(std::size_t capacity);
    ByteArrayWriter(const ByteArrayWriter&) = delete;
    ByteArrayWriter& operator=(const ByteArrayWriter&) = delete;
    ByteArrayWriter(ByteArrayWriter&& other) noexcept;
    ByteArrayWriter& operator=(ByteArrayWriter&& other) noexcept;
    virtual ~ByteArrayWriter();

    // Stream operations.
    void write(int b); // the low 8 bits
    void write(std::span<const uint8_t> bytes);
    void write(std::span<const uint8_t> bytes, std::size_t offset, std::size_t length); // std::out_of_range outside
    std::size_t size() const noexcept { return count_; }
    std::size_t capacity() const noexcept { return capacity_; }
    virtual void reset(); // count back to 0, the array kept (and wiped)
    std::vector<uint8_t> toByteArray() const;
    // The bytes written, in place: a finished message goes to its sender without a copy.
    // Valid until the next write, reset or destruction.
    std::span<const uint8_t> array() const noexcept { return {buf_, count_}; }
    uint8_t* data() noexcept { return buf_; } // [0, size()) is the caller's to change

    // SSH data types.
    void writeInt(int64_t value); // the low 32 bits, big-endian
    void writeUINT32(const UnsignedInteger32& value);
    static std::array<uint8_t, 4> encodeInt(int64_t value) noexcept;
    void writeBoolean(bool value);
    void writeUINT64(const UnsignedInteger64& value);
    // Negative signed values are refused (NumberFormatException) with nothing written.
    template <std::integral T>
    void writeUINT64(T value) { writeUINT64(UnsignedInteger64(value)); }
    // An empty (or absent) array writes the uint32 0. Longer than 4294967295 bytes is an
    // IllegalArgumentException.
    void writeBinaryString(std::span<const uint8_t> bytes);
    void writeBinaryString(std::span<const uint8_t> bytes, std::size_t offset, std::size_t length);
    // Text is UTF-8; the length field counts encoded bytes. Characters the charset cannot
    // hold become '?'. An unknown charset, while encoding is on, is an IOException.
    void writeString(std::string_view text); // in the shared charset
    void writeString(std::string_view text, std::string_view charset);
    void writeBigInteger(const BigInteger& value); // mpint: shortest two's complement, zero empty

    // The array without its leading zero bytes (all zeros give an empty array).
    static std::vector<uint8_t> stripLeadingZeros(std::span<const uint8_t> bytes);

private:
    // Room for extra more bytes; returns where they go (count_ is the caller's to move).
    uint8_t* room(std::size_t extra) { return capacity_ - count_ >= extra ? buf_ + count_ : grow(extra); }
    uint8_t* grow(std::size_t extra);
    void writeText(std::string_view text, Charset charset);

    uint8_t* buf_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

} // namespace common::util
