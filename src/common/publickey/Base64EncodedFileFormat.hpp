#pragma once
// The marker-line container of RFC 4716 public keys and of the two older private
// key formats: a begin marker, "Name: value" header lines (continued with a
// trailing backslash), a Base64 body and an end marker.
#include "common/util/SecureBytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::publickey {

class Base64EncodedFileFormat {
public:
    using Header = std::pair<std::string, std::string>;

    virtual ~Base64EncodedFileFormat();

    // True when the begin marker occurs anywhere and the first end marker lies past
    // the very start of the text; the two need not be in order.
    static bool isFormatted(std::span<const uint8_t> formattedKey, std::string_view beginMarker,
                            std::string_view endMarker);

    // The headers read (or set), in the order they first appeared.
    const std::vector<Header>& getHeaders() const noexcept { return headers_; }
    std::optional<std::string> getHeaderValue(std::string_view name) const;
    // Replaces a header of that name in place, or appends it.
    void setHeaderValue(const std::string& name, const std::string& value);

    // The container text for blob: markers, headers cut into chunks of
    // headerLineWidth characters (each chunk but the last followed by a backslash),
    // the Base64 body in lines of 64 characters; LF line ends, UTF-8.
    std::vector<uint8_t> formatKey(std::span<const uint8_t> blob) const;

protected:
    Base64EncodedFileFormat(std::string beginMarker, std::string endMarker);

    // Reads the container, fills the headers and returns the decoded body; none
    // when the body is not Base64. IOException "Incorrect file format!" when the text
    // ends before the begin marker or among the headers, "Invalid file format!" when
    // it ends inside the body. The body may be secret, so every copy is wiped.
    std::optional<common::util::SecureBytes> getKeyBlob(std::span<const uint8_t> formattedKey);

    std::string beginMarker_;
    std::string endMarker_;
    std::vector<Header> headers_;
    std::size_t headerLineWidth_ = 70;
};

} // namespace common::publickey
