#pragma once
// Reads the peer's lines up to its identification line (RFC 4253 section 4.2)
// from bytes in memory, in any number of pieces. Lines end with LF alone; lines
// before the one that starts with "SSH-" are banner lines, dropped unkept. The
// identification line is kept byte for byte (a CR included, the LF not).
//
// Bounds, after RFC 4253: the identification line at most 255 bytes with its
// line end, at most 1024 banner lines of at most 8192 bytes each (line end
// included). Nothing of a banner line is held beyond its first 4 bytes. Not
// thread-safe: the socket connection's read task is its only user.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace common::util { class ByteBuffer; }

namespace orvanta::ssh {

class IdentificationReader {
public:
    static constexpr std::size_t MAXIMUM_IDENTIFICATION_LENGTH = 255;
    static constexpr std::size_t MAXIMUM_BANNER_LINES = 1024;
    static constexpr std::size_t MAXIMUM_BANNER_LINE_LENGTH = 8192;

    // Takes bytes from the input's front up to and including the LF that ends
    // the identification line, and leaves whatever follows it readable. True once
    // that line is complete (also for a version that isVersionAccepted refuses);
    // false when every readable byte was taken and the line is still to come.
    // After true, further calls take nothing and answer true.
    // IOException, naming the bound, when a bound is passed.
    bool read(common::util::ByteBuffer& input);

    bool isComplete() const noexcept { return complete_; }
    // "SSH-2.0-" or "SSH-1.99-" at the start, compared exactly; false until the
    // line is complete.
    bool isVersionAccepted() const noexcept;
    // The line as received, without its LF.
    const std::vector<uint8_t>& getLine() const noexcept { return line_; }
    // The line as UTF-8 text, white space (the CR too) trimmed at both ends;
    // empty until the line is complete.
    std::string getRemoteIdentification() const;
    std::size_t getBannerLines() const noexcept { return bannerLines_; }

private:
    std::vector<uint8_t> line_; // the current line's bytes; a banner line's first 4 only
    std::size_t lineLength_ = 0; // bytes of the current line so far
    std::size_t bannerLines_ = 0;
    bool complete_ = false;
};

} // namespace orvanta::ssh
