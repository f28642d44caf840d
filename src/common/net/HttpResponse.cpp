/*
 * Reads a response head from a buffer: process finds the first line that is not blank,
 * processResponse splits it into version, code and reason, and the fields follow. A bad status
 * line throws before any field is read.
 */
#include "common/net/HttpResponse.hpp"

#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"

#include <charconv>
#include <limits>
#include <vector>

namespace common::net {

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isBlank(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > 32) return false;
    return true;
}

// A decimal int32 with an optional sign, nothing else.
std::optional<int32_t> parseInt32(std::string_view text) {
    // from_chars takes a minus but no plus, so the plus is removed here; "+-5" must not pass as
    // -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // "200x" fails because end stops before the x, and a lone "+" fails as empty.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

void HttpResponse::process(common::util::ByteBuffer& buffer) {
    startLine_ = readLine(buffer);
    while (isBlank(startLine_)) startLine_ = readLine(buffer);
    processResponse();
    processHeaderFields(buffer);
}

void HttpResponse::processResponse() {
    std::vector<std::string_view> tokens;
    std::string_view rest = startLine_;
    // "HTTP/1.1 200 Connection established" yields "HTTP/1.1", "200" and "Connection"; the rest is
    // ignored.
    while (tokens.size() < 3) {
        while (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t n = 0;
        while (n < rest.size() && !isSeparator(rest[n])) ++n;
        tokens.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (tokens.size() < 3) throw common::util::IOException("Failed to read HTTP repsonse header");
    const auto code = parseInt32(tokens[1]);
    if (!code) throw common::util::IOException("Failed to read HTTP resposne header");
    // The members change only after both checks, so a refused line leaves their earlier values.
    version_ = std::string(tokens[0]);
    statusCode_ = *code;
    reason_ = std::string(tokens[2]);
}

} // namespace common::net
