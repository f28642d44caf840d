/*
 * Judges a request by its header text alone, without resolving names. For Origin and Host,
 * authorityHost first cuts the host out and isLoopbackHost then judges it; a malformed authority
 * gives an empty host, which both callers refuse. Listed origins are compared as whole normalized
 * text instead. The functions keep no state between calls.
 */
#include "mcp/protocol/HttpRequestChecks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "mcp/protocol/HttpMessage.hpp"

namespace mcp::protocol {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool zeroQuality(std::string_view parameters) {
    // "q=0", "q=0.0" ... make a range unacceptable.
    while (!parameters.empty()) {
        const auto semicolon = parameters.find(';');
        const std::string parameter = lower(trim(parameters.substr(0, semicolon)));
        parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
        // The first q parameter decides. "q=0.000" holds nothing but zeros and points, so it is
        // zero; in "q=0.5" the search stops at the 5, so it is not.
        if (parameter.rfind("q=", 0) == 0) return parameter.find_first_not_of("0.", 2) == std::string::npos;
    }
    return false;
}

// Only the form counts, one to five digits; the number itself is not used.
bool isPort(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string normalizedOrigin(std::string_view origin) {
    std::string text = lower(trim(origin));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

HttpRequestChecks::Accepted HttpRequestChecks::accepted(const HttpRequest& request) {
    const std::size_t count = request.headerCount("Accept");
    if (count == 0) return {true, true};
    Accepted result;
    for (std::size_t i = 0; i < count; ++i) {
        // A named copy, because the views below point into it.
        const std::string header = request.header("Accept", i);
        std::string_view ranges = header;
        while (true) {
            const auto comma = ranges.find(',');
            const std::string_view range = ranges.substr(0, comma);
            const auto semicolon = range.find(';');
            // "application/json, text/event-stream;q=0" sets json alone: the second range has zero
            // quality and is passed over.
            const std::string type = lower(trim(range.substr(0, semicolon)));
            if (semicolon == std::string_view::npos || !zeroQuality(range.substr(semicolon + 1))) {
                if (type == "*/*" || type == "application/*" || type == kJson) result.json = true;
                if (type == "*/*" || type == "text/*" || type == kEventStream) result.eventStream = true;
            }
            // Tested after the range is handled, so the last range, or the only one, is still
            // read.
            if (comma == std::string_view::npos) break;
            ranges.remove_prefix(comma + 1);
        }
    }
    return result;
}

bool HttpRequestChecks::isJsonContentType(const HttpRequest& request) {
    const std::string value = request.header("Content-Type");
    // The whole type is compared, so "application/json; charset=utf-8" passes and
    // "application/json-patch+json" does not. A missing header reads as empty and fails.
    return lower(trim(std::string_view(value).substr(0, value.find(';')))) == kJson;
}

bool HttpRequestChecks::isLoopbackHost(std::string_view host) {
    std::string name = lower(host);
    // The size test comes first because front and back of an empty string are undefined.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

std::string HttpRequestChecks::authorityHost(std::string_view authority) {
    // "localhost:80@evil.example" is evil.example to a browser: userinfo never passes.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    std::string_view host;
    std::string_view rest;
    // Brackets keep an IPv6 address's own colons apart from the port's. Without them "::1" splits
    // at its first colon, and the remainder fails the port test.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    // What follows the host must be a colon and a port, so "localhost:" and "[::1]x" give an empty
    // result.
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return {};
    return std::string(host);
}

bool HttpRequestChecks::isLoopbackOrigin(std::string_view origin) {
    const std::string text = lower(trim(origin));
    const auto separator = text.find("://");
    // An opaque origin, sent as "null", has no separator and ends here.
    if (separator == std::string::npos) return false;
    const std::string_view scheme = std::string_view(text).substr(0, separator);
    if (scheme != "http" && scheme != "https") return false;
    std::string_view authority = std::string_view(text).substr(separator + 3);
    // Path, query and fragment go first; otherwise "localhost:80/x" would fail the port test.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::string host = authorityHost(authority);
    return !host.empty() && isLoopbackHost(host);
}

bool HttpRequestChecks::originAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins) {
    if (isLoopbackOrigin(origin)) return true;
    const std::string wanted = normalizedOrigin(origin);
    if (wanted.find('@') != std::string::npos) return false;
    // Scheme and port are part of the comparison, so a listed host on another port does not match.
    return std::any_of(allowedOrigins.begin(), allowedOrigins.end(),
                       [&](const std::string& allowed) { return normalizedOrigin(allowed) == wanted; });
}

bool HttpRequestChecks::isLoopbackHostHeader(std::string_view host) {
    const std::string name = authorityHost(trim(host));
    return !name.empty() && isLoopbackHost(name);
}

} // namespace mcp::protocol
