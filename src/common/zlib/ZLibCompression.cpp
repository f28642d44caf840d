/*
 * Compresses or inflates one payload per call over a stream that lives on between calls, so later
 * payloads can refer back to earlier ones and must be processed in order. init() has to set up a
 * direction before it is used; the two directions have separate streams and buffers. Each call
 * writes into its reused buffer, which grows as needed, and returns a copy of the filled part. An
 * inflate error goes through failUncompress(), after which uncompress() keeps failing until init()
 * makes a new inflater.
 */
#include "common/zlib/ZLibCompression.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <zlib.h>

#include "common/util/Errors.hpp"

namespace common::zlib {

namespace {

constexpr std::size_t HEADER = alignof(std::max_align_t); // keeps zlib's blocks aligned

// zlib's window and hash chains hold recent payload bytes: wipe them on free. The
// block's size rides in a header, since zfree is not told it.
voidpf wipingAlloc(voidpf, uInt items, uInt size) {
    // Refuses a product that would wrap once the header is added; the test for zero keeps the
    // division valid.
    if (size != 0 && items > (SIZE_MAX - HEADER) / size) return Z_NULL;
    const std::size_t n = static_cast<std::size_t>(items) * size;
    auto* block = static_cast<unsigned char*>(std::malloc(HEADER + n));
    if (!block) return Z_NULL;
    std::memcpy(block, &n, sizeof n);
    return block + HEADER;
}

void wipingFree(voidpf, voidpf address) {
    if (!address) return;
    auto* block = static_cast<unsigned char*>(address) - HEADER;
    std::size_t n;
    std::memcpy(&n, block, sizeof n);
    // The stored size leaves out the header, so the wipe covers exactly the bytes zlib was given
    // and must come before the free.
    common::util::secureWipe(address, n);
    std::free(block);
}

std::unique_ptr<z_stream_s> newStream() {
    // make_unique zeroes the struct, so no input is set yet. The allocator fields must be filled
    // in before deflateInit or inflateInit, which already allocate through them.
    auto z = std::make_unique<z_stream_s>();
    z->zalloc = wipingAlloc;
    z->zfree = wipingFree;
    z->opaque = Z_NULL;
    return z;
}

void checkRange(std::span<const uint8_t> data, std::size_t offset, std::size_t length) {
    // The length is compared with what remains after offset, since offset + length could wrap
    // round and pass.
    if (offset > data.size() || length > data.size() - offset)
        throw common::util::IllegalArgumentException("Compression input range outside the array");
    if (length > UINT_MAX) throw common::util::IllegalArgumentException("Compression input too long");
}

// zlib counts output room in a uInt, so a larger buffer is offered in pieces over several passes.
uInt room(std::size_t bytes) { return static_cast<uInt>(std::min<std::size_t>(bytes, UINT_MAX)); }

} // namespace

void ZLibCompression::DeflateEnd::operator()(z_stream_s* z) const noexcept {
    // Frees zlib's internal blocks through wipingFree; the struct itself came from make_unique and
    // is deleted separately.
    deflateEnd(z);
    delete z;
}

void ZLibCompression::InflateEnd::operator()(z_stream_s* z) const noexcept {
    inflateEnd(z);
    delete z;
}

ZLibCompression::ZLibCompression() : compressBuffer_(BUFFER_SIZE), uncompressBuffer_(BUFFER_SIZE) {}

ZLibCompression::~ZLibCompression() = default;

void ZLibCompression::init(int32_t type, int32_t level) {
    if (type == DEFLATER) {
        if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION)
            throw common::util::IllegalArgumentException("Invalid compression level " + std::to_string(level));
        auto z = newStream();
        const int rc = deflateInit(z.get(), level);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) throw common::util::IllegalStateException("deflateInit failed with " + std::to_string(rc));
        // The member changes only after deflateInit has succeeded, so a failed init() leaves an
        // earlier compressor in place.
        deflater_.reset(z.release());
    } else if (type == INFLATER) {
        auto z = newStream();
        const int rc = inflateInit(z.get());
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) throw common::util::IllegalStateException("inflateInit failed with " + std::to_string(rc));
        inflater_.reset(z.release());
        inflaterFailed_ = false;
    }
}

std::vector<uint8_t> ZLibCompression::compress(std::span<const uint8_t> data, std::size_t offset,
                                               std::size_t length) {
    if (!deflater_) throw common::util::IllegalStateException("Compression used before init");
    checkRange(data, offset, length);
    z_stream_s* z = deflater_.get();
    z->next_in = const_cast<Bytef*>(data.data() + offset); // zlib only reads it
    z->avail_in = static_cast<uInt>(length);
    std::size_t used = 0;
    for (;;) {
        // Never truncate: an incompressible payload near the buffer's size deflates
        // to a few bytes more than it.
        if (used == compressBuffer_.size()) compressBuffer_.resize(compressBuffer_.size() * 2);
        const uInt before = room(compressBuffer_.size() - used);
        z->next_out = compressBuffer_.data() + used;
        z->avail_out = before;
        const int rc = deflate(z, Z_SYNC_FLUSH);
        used += before - z->avail_out;
        // Z_BUF_ERROR only says there was nothing left to do.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw common::util::IllegalStateException("deflate failed with " + std::to_string(rc));
        // A completely full buffer may mean that output is still pending, so the loop goes round
        // again with more room.
        if (z->avail_out != 0) break; // all input taken and flushed
    }
    // The caller's data may be gone by the next call, so the stream, which lives on, must not keep
    // pointing at it.
    z->next_in = Z_NULL;
    return {compressBuffer_.begin(), compressBuffer_.begin() + static_cast<std::ptrdiff_t>(used)};
}

std::vector<uint8_t> ZLibCompression::uncompress(std::span<const uint8_t> data, std::size_t offset,
                                                 std::size_t length) {
    if (!inflater_) throw common::util::IllegalStateException("Uncompression used before init");
    if (inflaterFailed_) failUncompress("the stream failed earlier");
    checkRange(data, offset, length);
    z_stream_s* z = inflater_.get();
    z->next_in = const_cast<Bytef*>(data.data() + offset); // zlib only reads it
    z->avail_in = static_cast<uInt>(length);
    // One byte past the maximum is room enough to learn that the output is too long.
    const std::size_t limit = maximumUncompressed_ == SIZE_MAX ? SIZE_MAX : maximumUncompressed_ + 1;
    std::size_t used = 0;
    bool ended = false;
    for (;;) {
        // used is at most the maximum here, so a full buffer is still below limit and the resize
        // really grows it. With a maximum of 200000 the sizes run 65535, 131070, 200001.
        if (used == uncompressBuffer_.size())
            uncompressBuffer_.resize(std::min(uncompressBuffer_.size() * 2, limit));
        // The buffer may be larger than the limit, so the room is capped as well: with a maximum
        // of 100, inflate gets 101 bytes, and filling the last one fails the check below.
        const uInt before = room(std::min(uncompressBuffer_.size(), limit) - used);
        z->next_out = uncompressBuffer_.data() + used;
        z->avail_out = before;
        const int rc = inflate(z, Z_SYNC_FLUSH);
        used += before - z->avail_out;
        switch (rc) {
        case Z_OK:
        case Z_BUF_ERROR: // no progress possible: all input taken
            break;
        case Z_STREAM_END:
            ended = true;
            break;
        case Z_NEED_DICT:
            failUncompress("zlib stream needs a preset dictionary");
        default:
            failUncompress(z->msg ? z->msg : "zlib error " + std::to_string(rc));
        }
        if (used > maximumUncompressed_)
            failUncompress("inflated payload exceeds " + std::to_string(maximumUncompressed_) + " bytes");
        // Spare room means that inflate stopped for lack of input, not of space. An ended stream
        // stops the loop even when the buffer is exactly full.
        if (z->avail_out != 0 || ended) break;
    }
    // Input can be left over only when the stream has ended, because otherwise the loop runs until
    // inflate has taken it all.
    if (z->avail_in != 0) failUncompress("data after the end of the zlib stream");
    z->next_in = Z_NULL;
    return {uncompressBuffer_.begin(), uncompressBuffer_.begin() + static_cast<std::ptrdiff_t>(used)};
}

void ZLibCompression::failUncompress(const std::string& cause) {
    // The stream's state is undefined now; later calls fail instead of guessing.
    inflaterFailed_ = true;
    // throw_with_nested takes the exception being handled as the cause, so the cause has to be
    // thrown and caught here first.
    try {
        throw std::runtime_error(cause);
    } catch (...) {
        std::throw_with_nested(common::util::IOException("Failed to uncompress."));
    }
}

std::unique_ptr<common::ssh::compression::SshCompression> ZLibCompression::ZLibCompressionFactory::create() const {
    return std::make_unique<ZLibCompression>();
}

} // namespace common::zlib
