/*
 * Reads and writes a marker-delimited text container with headers and a Base64 body. getKeyBlob
 * goes through the text once, line by line: it skips to the begin marker, gathers headers, joins
 * the body and decodes it. formatKey writes the same layout from the stored markers and headers_,
 * so headers read earlier are written out again. Body text and decoded bytes are treated as secret
 * and wiped after use.
 */
#include "common/publickey/Base64EncodedFileFormat.hpp"

#include "common/publickey/TextLines.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"

#include <algorithm>

namespace common::publickey {

using common::util::IOException;
using common::util::SecureBytes;

namespace {

// A view of the caller's bytes, not a copy; it is valid only as long as they are.
std::string_view asText(std::span<const uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A std::string whose heap buffer is wiped when it goes (the body of a private key).
struct WipedString {
    std::string text;
    // Wipes capacity rather than size, so characters left behind the current end go too.
    ~WipedString() { common::util::secureWipe(text.data(), text.capacity()); }
};

} // namespace

Base64EncodedFileFormat::Base64EncodedFileFormat(std::string beginMarker, std::string endMarker)
    : beginMarker_(std::move(beginMarker)), endMarker_(std::move(endMarker)) {}

Base64EncodedFileFormat::~Base64EncodedFileFormat() = default;

bool Base64EncodedFileFormat::isFormatted(std::span<const uint8_t> formattedKey, std::string_view beginMarker,
                                          std::string_view endMarker) {
    const std::string_view text = asText(formattedKey);
    if (text.find(beginMarker) == std::string_view::npos) return false;
    const std::size_t end = text.find(endMarker);
    return end != std::string_view::npos && end >= 1;
}

std::optional<std::string> Base64EncodedFileFormat::getHeaderValue(std::string_view name) const {
    for (const auto& [key, value] : headers_)
        if (key == name) return value;
    return std::nullopt;
}

void Base64EncodedFileFormat::setHeaderValue(const std::string& name, const std::string& value) {
    for (auto& header : headers_) {
        if (header.first == name) {
            header.second = value;
            return;
        }
    }
    headers_.emplace_back(name, value);
}

std::optional<SecureBytes> Base64EncodedFileFormat::getKeyBlob(std::span<const uint8_t> formattedKey) {
    TextLines lines(asText(formattedKey));
    auto nextTrimmed = [&]() -> std::optional<std::string_view> {
        auto line = lines.next();
        if (!line) return std::nullopt;
        return TextLines::trim(*line);
    };

    std::optional<std::string_view> line;
    do {
        line = nextTrimmed();
        // Text before the marker on its line is accepted, since only the line's end is compared.
        if (!line) throw IOException("Incorrect file format!");
    } while (!line->ends_with(beginMarker_));

    // Headers, up to the first line without ": " past its first character.
    for (;;) {
        line = nextTrimmed();
        if (!line) throw IOException("Incorrect file format!");
        const std::size_t colon = line->find(": ");
        // The line that stops this loop stays in line and becomes the first body line below. A
        // line starting with ": " has no name, so it counts as body.
        if (colon == std::string_view::npos || colon == 0) break;
        std::string joined(*line);
        // Each trailing backslash is replaced by the next trimmed line: "Comment: ab\" followed by
        // "cd" gives "Comment: abcd". The colon index stays valid because only text after the
        // separator changes.
        while (joined.ends_with('\\')) {
            joined.pop_back();
            const auto more = nextTrimmed();
            if (!more) throw IOException("Incorrect file format!");
            joined.append(*more);
        }
        // A name repeated in the file keeps its first position and takes the last value.
        setHeaderValue(joined.substr(0, colon), joined.substr(colon + 2));
    }

    // The first body line is taken whatever it holds; later ones are tested for the end.
    WipedString body;
    // The body can't outgrow the input, so this reservation prevents a reallocation that would
    // leave an unwiped copy of the key text behind.
    body.text.reserve(formattedKey.size());
    body.text.append(*line);
    for (;;) {
        line = nextTrimmed();
        if (!line) throw IOException("Invalid file format!");
        if (line->ends_with(endMarker_)) break;
        body.text.append(*line);
    }

    std::string ignored; // the decoder's complaint names a character of the file: not passed on
    auto decoded = common::util::Base64::decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.text.data()), body.text.size()), &ignored);
    // Bad Base64 gives an empty result, not an exception, so callers can tell it from a broken
    // container.
    if (!decoded) return std::nullopt;
    SecureBytes blob(decoded->begin(), decoded->end());
    // The decoder's buffer is an ordinary one that would be freed with the key bytes still in it.
    common::util::secureWipe(decoded->data(), decoded->size());
    return blob;
}

std::vector<uint8_t> Base64EncodedFileFormat::formatKey(std::span<const uint8_t> blob) const {
    std::string out = beginMarker_ + "\n";
    for (const auto& [name, value] : headers_) {
        const std::string line = name + ": " + value;
        std::size_t pos = 0;
        // The line holds at least ": ", so the loop always has something to write. With a width of
        // 70, a 150-character line becomes chunks of 70, 70 and 10, the first two ending in a
        // backslash; a line of exactly 70 gets none.
        do {
            const std::size_t take = std::min(headerLineWidth_, line.size() - pos);
            out.append(line, pos, take);
            pos += take;
            out.append(pos < line.size() ? "\\\n" : "\n");
        } while (pos < line.size());
    }
    out.append(common::util::Base64::encodeBytes(blob, false));
    out.append("\n");
    out.append(endMarker_);
    out.append("\n");
    return {out.begin(), out.end()};
}

} // namespace common::publickey
