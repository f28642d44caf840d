/*
 * Splits the head of an HTTP message into a table of fields and writes it back as text. Both
 * readLine and processHeaderFields take their lines from collectLine; processHeaderFields then
 * hands each line to processNextLine with the name set by the line before, so a folded line can
 * extend that field. Reading moves the buffer's position, so the start line has to be read before
 * the fields. Parsed names are stored in lower case, setHeaderField compares names exactly, and
 * getHeaderField ignores case.
 */
#include "common/net/HttpHeader.hpp"

#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"

#include <algorithm>

namespace common::net {

namespace {

constexpr char CR = 13;
constexpr char LF = 10;

// Header text is ISO-8859-1: fold ASCII and the Latin-1 capitals (not the
// multiplication sign) as Latin-1 text is folded.
char toLower(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the Latin-1 range, hence
    // the unsigned view.
    const auto b = static_cast<unsigned char>(c);
    // Capitals sit 0x20 below their small letters: 'A' 0x41 becomes 0x61 and 0xC4 becomes 0xE4,
    // while 0xD7 and 0xDF stay as they are.
    if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7)) return static_cast<char>(b + 0x20);
    return c;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), toLower);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLower(x) == toLower(y); });
}

// Removes every character of code 32 or less from both ends.
std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // The result is a view into the caller's text, so it must not outlive that text.
    return text;
}

// Collects one line; false when the buffer ended before its line feed.
bool collectLine(common::util::ByteBuffer& buffer, std::string& line) {
    line.clear();
    while (buffer.hasRemaining()) {
        const char c = static_cast<char>(buffer.array()[buffer.position()]);
        // The position moves before the test, so the line feed is consumed too and the next call
        // starts on the following line.
        buffer.position(buffer.position() + 1);
        if (c == LF) return true;
        if (c != CR) line.push_back(c);
    }
    return false;
}

} // namespace

std::string HttpHeader::readLine(common::util::ByteBuffer& buffer) {
    std::string line;
    if (!collectLine(buffer, line)) throw common::util::EOFException("Unexpected EOF during HTTP header read");
    return line;
}

void HttpHeader::processHeaderFields(common::util::ByteBuffer& buffer) {
    fields_.clear();
    std::optional<std::string> previous;
    std::string line;
    for (;;) {
        if (!collectLine(buffer, line))
            throw common::util::EOFException("Unexpected EOF whilst reading HTTP Headers");
        // The carriage return is already dropped, so a bare CR LF arrives here as an empty line
        // and ends the head.
        if (line.empty()) return;
        // A continuation returns the name it extended, so several folded lines in a row all reach
        // the same field.
        previous = processNextLine(line, previous);
    }
}

std::string HttpHeader::processNextLine(std::string_view line, const std::optional<std::string>& previousName) {
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (continuation && previousName) {
        for (auto& [name, value] : fields_) {
            if (name == *previousName) {
                // "X-A: one" followed by "  two" gives the value "one two".
                value.append(" ").append(trim(line));
                return *previousName;
            }
        }
    }
    // A continuation with no field before it has nothing to extend: corrupt.
    const auto colon = line.find(':');
    if (continuation || colon == std::string_view::npos)
        throw common::util::IOException("HTTP Header encoutered a corrupt field: '" + std::string(line) + "'");
    // Only the first colon separates: "Host: a:80" gives the name "host" and the value "a:80".
    std::string name = lowerCase(line.substr(0, colon));
    setHeaderField(name, std::string(trim(line.substr(colon + 1))));
    return name;
}

std::optional<std::string> HttpHeader::getHeaderField(std::string_view name) const {
    for (const auto& [key, value] : fields_)
        if (equalsIgnoreCase(key, name)) return value;
    return std::nullopt;
}

void HttpHeader::setHeaderField(const std::string& name, const std::string& value) {
    for (auto& field : fields_) {
        if (field.first == name) {
            field.second = value;
            return;
        }
    }
    fields_.emplace_back(name, value);
}

std::vector<std::string> HttpHeader::getHeaderFieldNames() const {
    std::vector<std::string> names;
    names.reserve(fields_.size());
    for (const auto& field : fields_) names.push_back(field.first);
    return names;
}

std::string HttpHeader::toString() const {
    // Reserved up front: the head may carry credentials, and growth would leave
    // copies of them in freed memory.
    std::size_t size = startLine_.size() + 4;
    // The 4 counts ": " and CR LF; the 4 added to the start line counts its own CR LF and the
    // closing one.
    for (const auto& [name, value] : fields_) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out.append(startLine_).append("\r\n");
    for (const auto& [name, value] : fields_) out.append(name).append(": ").append(value).append("\r\n");
    out.append("\r\n");
    return out;
}

// The name must match exactly as stored. The entry stays in the table, so callers either replace
// the value or destroy the header afterwards.
void HttpHeader::wipeHeaderField(std::string_view name) {
    for (auto& field : fields_)
        if (field.first == name && !field.second.empty()) common::util::secureWipe(field.second.data(), field.second.size());
}

} // namespace common::net
