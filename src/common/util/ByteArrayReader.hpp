#pragma once
// Reads the SSH data types of RFC 4251 section 5 from a byte array, in place.
//
// Untrusted input: every length is compared with the bytes left before anything is
// allocated or copied. After a failed read the reader stays usable: a length field
// that exceeds the data has been consumed and nothing after it; a uint32 or uint16
// cut short consumes the bytes that were left. Owned by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/BigInteger.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/SecureBytes.hpp"
#include "common/util/UnsignedInteger32.hpp"
#include "common/util/UnsignedInteger64.hpp"

namespace common::util {

class ByteArrayReader {
public:
    // Reads bytes that the caller keeps alive and unchanged; nothing is copied.
    explicit ByteArrayReader(std::span<const uint8_t> bytes) noexcept;
    // Starts at start and ends length bytes later, both clamped to the array; reset()
    // comes back to start.
    ByteArrayReader(std::span<const uint8_t> bytes, std::size_t start, std::size_t length) noexcept;
    // Takes the bytes over, for a reader that outlives its source (a received message).
    explicit ByteArrayReader(std::vector<uint8_t>&& bytes) noexcept;
    ByteArrayReader(SecureBytes&&) = delete; // would read freed memory: keep it and pass a span

    ByteArrayReader(const ByteArrayReader&) = delete;
    ByteArrayReader& operator=(const ByteArrayReader&) = delete;
    ByteArrayReader(ByteArrayReader&& other) noexcept;
    ByteArrayReader& operator=(ByteArrayReader&& other) noexcept;
    virtual ~ByteArrayReader() = default;

    // Shared charset of every reader and writer: "UTF8", encoding on, from the start.
    // A known name is taken with encoding on; an unknown one leaves the name empty and
    // encoding off (text is then UTF-8 whatever charset a call names). Set once at
    // start-up, before other threads read or write text.
    static void setCharsetEncoding(std::string_view charset);
    static std::string getCharsetEncoding();
    static bool isEncodingEnabled() noexcept;
    // What a read or write of text without a charset name uses.
    static Charset defaultCharset() noexcept;
    // What a read or write of text in the named charset uses; IOException (the name)
    // for an unknown one while encoding is on.
    static Charset charsetFor(std::string_view charset);

    // IOException "Unexpected length of %d bytes exceeds available data of %d bytes"
    // unless 0 <= length <= available().
    void checkLength(int64_t length) const;

    std::size_t available() const noexcept { return end_ - pos_; }
    std::size_t position() const noexcept { return pos_; } // index into the whole array
    std::span<const uint8_t> array() const noexcept { return {data_, size_}; }

    // Stream operations.
    int read() noexcept;                                  // 0..255, or -1 at the end
    int64_t read(std::span<uint8_t> buffer) noexcept;     // up to buffer.size(); -1 at the end
    int64_t read(std::span<uint8_t> buffer, std::size_t offset, std::size_t length);
    int64_t skip(int64_t count) noexcept;                 // at most available(); returns the count skipped
    void mark(int readLimit = 0) noexcept;
    void reset() noexcept;                                // back to the mark (the start at first)
    bool markSupported() const noexcept { return true; }
    void close() noexcept {}

    // Exactly buffer.size() (or length) bytes, or checkLength's IOException with nothing
    // consumed; a destination range outside the buffer is std::out_of_range.
    void readFully(std::span<uint8_t> buffer);
    void readFully(std::span<uint8_t> buffer, std::size_t offset, std::size_t length);

    // SSH data types.
    int64_t readInt();                 // uint32, 0..4294967295; EOFException when short
    static int64_t readInt(std::span<const uint8_t> bytes, std::size_t offset); // std::out_of_range when short
    int16_t readShort();               // EOFException when short
    bool readBoolean() noexcept;       // any non-zero byte is true; false at the end, nothing consumed
    UnsignedInteger32 readUINT32();
    UnsignedInteger64 readUINT64();    // checkLength(8) first
    std::vector<uint8_t> readBinaryString();
    // The string's bytes where they lie, valid while the array is: no copy, for hot
    // paths and for secrets that must go straight into a wiping buffer.
    std::span<const uint8_t> readBinaryStringView();
    std::string readString();          // in the shared charset
    std::string readString(std::string_view charset);
    BigInteger readBigInteger();       // mpint
    BigInteger readMPINT32();          // uint32 bit count, then (bits + 7) / 8 unsigned bytes

private:
    std::span<const uint8_t> takeLengthPrefixed();
    void take(std::vector<uint8_t>&& owned) noexcept;

    std::vector<uint8_t> owned_; // empty unless the reader took its bytes over
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::size_t mark_ = 0;
    std::size_t end_ = 0;
};

} // namespace common::util
