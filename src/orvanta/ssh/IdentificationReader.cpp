/*
 * Consumes received bytes one at a time until the line that starts with "SSH-" ends, carrying the
 * partial line, its length and the banner count between calls, so it does not matter how the bytes
 * were split. The kept line then serves the version test and the trimmed text, which answer false
 * and empty before completion. Bytes after that line's LF stay in the input for the next reader.
 */
#include "orvanta/ssh/IdentificationReader.hpp"

#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"

#include <algorithm>
#include <string_view>

namespace orvanta::ssh {

namespace {

constexpr uint8_t LF = 10;
constexpr std::string_view IDENTIFICATION_START = "SSH-";

bool startsWith(const std::vector<uint8_t>& line, std::string_view prefix) {
    return line.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), line.begin());
}

} // namespace

bool IdentificationReader::read(common::util::ByteBuffer& input) {
    if (complete_) return true;
    const auto bytes = input.remainingBytes();
    std::size_t taken = 0;
    for (const uint8_t b : bytes) {
        ++taken;
        // A line is the identification line once it starts with "SSH-"; until its
        // fourth byte it may be either, and only those bytes are kept.
        const bool identification = startsWith(line_, IDENTIFICATION_START);
        if (b == LF) {
            if (identification) {
                complete_ = true;
                break;
            }
            // Counted before the test: 1024 banner lines pass and the LF of the 1025th throws. The
            // loop only counts bytes in taken, so each throw moves the position first, or the
            // input would still offer them.
            if (++bannerLines_ > MAXIMUM_BANNER_LINES) {
                input.position(input.position() + taken);
                throw common::util::IOException("More than " + std::to_string(MAXIMUM_BANNER_LINES) +
                                                " lines before the identification line");
            }
            line_.clear();
            lineLength_ = 0;
            continue;
        }
        ++lineLength_;
        // The LF still to come counts against the bound.
        if (identification && lineLength_ + 1 > MAXIMUM_IDENTIFICATION_LENGTH) {
            input.position(input.position() + taken);
            throw common::util::IOException("Identification line longer than " +
                                            std::to_string(MAXIMUM_IDENTIFICATION_LENGTH) + " bytes");
        }
        // At 8191 bytes the sum is 8192 and passes; one more byte that is not LF throws.
        if (!identification && lineLength_ + 1 > MAXIMUM_BANNER_LINE_LENGTH) {
            input.position(input.position() + taken);
            throw common::util::IOException("Line before the identification line longer than " +
                                            std::to_string(MAXIMUM_BANNER_LINE_LENGTH) + " bytes");
        }
        // The flag was computed before this byte, so the '-' that completes "SSH-" is stored by
        // the size test and later bytes by the flag.
        if (identification || line_.size() < IDENTIFICATION_START.size()) line_.push_back(b);
    }
    input.position(input.position() + taken);
    return complete_;
}

bool IdentificationReader::isVersionAccepted() const noexcept {
    return complete_ && (startsWith(line_, "SSH-2.0-") || startsWith(line_, "SSH-1.99-"));
}

std::string IdentificationReader::getRemoteIdentification() const {
    if (!complete_) return {};
    // Trimmed as text is trimmed: every byte up to the space at either end.
    auto first = std::find_if(line_.begin(), line_.end(), [](uint8_t c) { return c > ' '; });
    // The backward search ends at first, so the range cannot turn negative; for "SSH-2.0-x" and a
    // CR, last.base() lands just past the x.
    auto last = std::find_if(line_.rbegin(), std::make_reverse_iterator(first), [](uint8_t c) { return c > ' '; });
    return std::string(first, last.base());
}

} // namespace orvanta::ssh
