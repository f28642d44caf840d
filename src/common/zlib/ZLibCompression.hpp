#pragma once
// "zlib" (RFC 4253 section 6.2): one zlib stream (RFC 1950) per direction, flushed
// with Z_SYNC_FLUSH after every payload and never finished, so each packet's output
// ends on a byte boundary and the peer inflates the direction as one stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/compression/SshCompression.hpp"
#include "common/ssh/compression/SshCompressionFactory.hpp"
#include "common/util/SecureBytes.hpp"

struct z_stream_s;

namespace common::zlib {

class ZLibCompression : public common::ssh::compression::SshCompression {
public:
    // Both output buffers start at this size and grow when a call needs more.
    static constexpr std::size_t BUFFER_SIZE = 65535;

    ZLibCompression();
    ~ZLibCompression() override;

    ZLibCompression(const ZLibCompression&) = delete;
    ZLibCompression& operator=(const ZLibCompression&) = delete;

    std::vector<uint8_t> compress(std::span<const uint8_t> data, std::size_t offset, std::size_t length) override;
    std::string getAlgorithm() const override { return "zlib"; }
    // DEFLATER: a new compressor at level 0 to 9 (-1 is zlib's default, 6); INFLATER:
    // a new decompressor. Any other type does nothing. A new stream replaces an
    // earlier one of the same kind.
    void init(int32_t type, int32_t level) override;
    // Fails with IOException "Failed to uncompress." (the zlib error nested as its
    // cause) on data that is not the stream's continuation, and when the output
    // would pass the maximum uncompressed length; the stream is unusable afterwards.
    std::vector<uint8_t> uncompress(std::span<const uint8_t> data, std::size_t offset, std::size_t length) override;
    void setMaximumUncompressedLength(std::size_t bytes) override { maximumUncompressed_ = bytes; }

    class ZLibCompressionFactory : public common::ssh::compression::SshCompressionFactory {
    public:
        std::unique_ptr<common::ssh::compression::SshCompression> create() const override;
        std::vector<std::string> getKeys() const override { return {"zlib"}; }
    };

private:
    struct DeflateEnd {
        void operator()(z_stream_s* z) const noexcept;
    };
    struct InflateEnd {
        void operator()(z_stream_s* z) const noexcept;
    };

    [[noreturn]] void failUncompress(const std::string& cause);

    std::unique_ptr<z_stream_s, DeflateEnd> deflater_;
    std::unique_ptr<z_stream_s, InflateEnd> inflater_;
    // Payloads carry passwords and file data: the buffers (and zlib's own state,
    // see the allocator in the source) are wiped when freed.
    common::util::SecureBytes compressBuffer_;
    common::util::SecureBytes uncompressBuffer_;
    std::size_t maximumUncompressed_ = DEFAULT_MAXIMUM_UNCOMPRESSED_LENGTH;
    bool inflaterFailed_ = false;
};

} // namespace common::zlib
