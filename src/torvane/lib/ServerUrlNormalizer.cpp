#include "torvane/lib/ServerUrlNormalizer.hpp"

#include "common/util/Errors.hpp"

#include <cstdint>
#include <exception>

namespace torvane::lib {
namespace {

using common::util::IllegalArgumentException;

// One URI as RFC 3986 splits it. A present but empty part (a trailing "?")
// is present.
struct UriParts {
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The authority read as a server address.
struct ServerAuthority {
    bool hasUserInfo = false;
    // An IPv6 literal keeps its brackets, so the host can go back into a URL unchanged.
    std::string host;
    // Absent also for a colon with nothing after it, as in "host:".
    std::optional<uint32_t> port;
};

class UriSyntaxError : public std::runtime_error {
public:
    UriSyntaxError(const std::string& problem, std::size_t index)
        : std::runtime_error(problem + " at index " + std::to_string(index)) {}
};

// Fixed ASCII ranges, because the answer of isalpha() and its like depends on the locale.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool isWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
bool isBlank(std::string_view text) {
    for (char c : text)
        if (!isWhitespace(c)) return false;
    return true;
}
// White space and control characters, as at the ends of what a user pastes.
bool isTrimmed(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// Drops more than isBlank() counts as white space: a lone 0x01 byte is not blank but trims to
// nothing, and then fails for want of a host.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

// "^[a-zA-Z][a-zA-Z0-9+.-]*://.*$": a scheme, "://", then one line.
bool startsWithScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return false;
    std::size_t i = 1;
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '.' ||
                               text[i] == '-'))
        ++i;
    // "localhost:8080" stops at the colon, where ":80" is not "://", so it counts as having no
    // scheme.
    if (text.substr(i, 3) != "://") return false;
    // A line break makes this false. The text then gets a second scheme in front, and parseUri()
    // refuses the break as an illegal character.
    return text.find_first_of("\r\n", i) == std::string_view::npos;
}

// Checks that text[from, to) holds only the given characters and whole
// percent escapes.
template <class Allowed>
void checkCharacters(std::string_view text, std::size_t from, std::size_t to, const char* component,
                     Allowed allowed) {
    for (std::size_t i = from; i < to; ++i) {
        const char c = text[i];
        if (c == '%') {
            // The length test comes first and keeps both digits inside the component: "%4" at its
            // end has two bytes left and throws.
            if (to - i < 3 || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                throw UriSyntaxError(std::string("Malformed escape pair in ") + component, i);
            // Skips the two digits; the loop's own step passes the "%" itself.
            i += 2;
        } else if (!allowed(c)) {
            throw UriSyntaxError(std::string("Illegal character in ") + component, i);
        }
    }
}

bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// RFC 3986 IPv6address: eight groups of 1 to 4 hex digits, "::" once for a
// run of zero groups, the last 32 bits optionally as an IPv4 address.
bool isIpv4(std::string_view text);

bool isIpv6(std::string_view text) {
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    // A leading "::" is the one way to begin with a colon: "::1" goes on, ":1" is refused.
    if (text.substr(0, 2) == "::") {
        compressed = true;
        i = 2;
        if (i == text.size()) return true;
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    while (i < text.size()) {
        const std::size_t end = std::min(text.find(':', i), text.size());
        const std::string_view group = text.substr(i, end - i);
        if (end == text.size() && group.find('.') != std::string_view::npos) {
            if (!isIpv4(group)) return false;
            groups += 2;
            break;
        }
        // A group is empty here when a third colon follows "::", as in "1:::2".
        if (group.empty() || group.size() > 4) return false;
        for (char c : group)
            if (!isHex(c)) return false;
        ++groups;
        if (end == text.size()) break;
        if (text.substr(end, 2) == "::") {
            if (compressed) return false;
            compressed = true;
            i = end + 2;
            if (i == text.size()) break;
        } else {
            i = end + 1;
            if (i == text.size()) return false; // a lone ":" at the end
        }
    }
    // "::" must stand for at least one group, so at most seven may be written beside it; without
    // it there must be exactly eight.
    return compressed ? groups < 8 : groups == 8;
}

bool isIpv4(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t end = std::min(text.find('.', i), text.size());
        const std::string_view part = text.substr(i, end - i);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) {
            if (!isDigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (end == text.size()) break;
        i = end + 1;
    }
    return parts == 4;
}

// Narrower than what checkAuthority() lets through: "my_host" passes there as a URI and fails
// here, so the caller is told that a host is missing.
bool isHostName(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.') return false;
    return true;
}

// The generic RFC 3986 authority: [ userinfo "@" ] host [ ":" port ], the
// host a reg-name or a bracketed literal. Only its characters are checked
// here; whether it names a server is readServer's question.
void checkAuthority(std::string_view text, std::size_t from, std::size_t to) {
    // from and to are offsets in the whole text, so that the indexes in the errors are too.
    const std::string_view authority = text.substr(from, to - from);
    // The last "@" ends the user info. An earlier one then falls inside it, where "@" is not
    // allowed, and throws.
    const std::size_t at = authority.rfind('@');
    std::size_t hostStart = 0;
    if (at != std::string_view::npos) {
        checkCharacters(text, from, from + at, "user info",
                        [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
        hostStart = at + 1;
    }
    const std::size_t open = authority.find('[', hostStart);
    if (open == std::string_view::npos) {
        if (authority.find(']', hostStart) != std::string_view::npos)
            throw UriSyntaxError("Illegal character in authority", from + authority.find(']', hostStart));
        // A colon may stand anywhere here: "host:80a" passes, and readServer() turns it down
        // later.
        checkCharacters(text, from + hostStart, to, "authority",
                        [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
        return;
    }
    // A bracket may only open the host: "a[::1]" throws.
    if (open != hostStart) throw UriSyntaxError("Illegal character in authority", from + open);
    const std::size_t close = authority.find(']', open);
    if (close == std::string_view::npos) throw UriSyntaxError("Expected closing bracket for IPv6 address", to);
    const std::string_view literal = authority.substr(open + 1, close - open - 1);
    // A literal such as "[v1.x]" has its characters checked and nothing more. It is a valid URI,
    // but readServer() wants IPv6 and finds no server in it.
    const bool future = literal.size() > 1 && (literal[0] == 'v' || literal[0] == 'V');
    if (!future && !isIpv6(literal)) throw UriSyntaxError("Malformed IPv6 address", from + open + 1);
    if (future)
        checkCharacters(text, from + open + 1, from + close, "authority",
                        [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') throw UriSyntaxError("Illegal character in authority", from + close + 1);
    // Starts after the colon. No digits at all is accepted, as in "[::1]:".
    for (std::size_t i = 1; i < rest.size(); ++i)
        if (!isDigit(rest[i])) throw UriSyntaxError("Illegal character in port number", from + close + 1 + i);
}

// Cuts from the outside in: the scheme at the first colon, the fragment at the first "#", the
// query at the first "?" before that, and then authority and path from what is left. Each part is
// checked before it is stored, so a bad fragment is reported ahead of a bad path.
UriParts parseUri(std::string_view text) {
    UriParts parts;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) throw UriSyntaxError("Expected scheme name", 0);
    if (!isAlpha(text[0])) throw UriSyntaxError("Illegal character in scheme name", 0);
    for (std::size_t i = 1; i < colon; ++i)
        if (!isAlpha(text[i]) && !isDigit(text[i]) && text[i] != '+' && text[i] != '-' && text[i] != '.')
            throw UriSyntaxError("Illegal character in scheme name", i);
    parts.scheme = text.substr(0, colon);

    const std::size_t hash = text.find('#', colon);
    const std::size_t end = hash == std::string_view::npos ? text.size() : hash;
    if (hash != std::string_view::npos) {
        checkCharacters(text, hash + 1, text.size(), "fragment",
                        [](char c) { return isPchar(c) || c == '/' || c == '?'; });
        parts.fragment = std::string(text.substr(hash + 1));
    }
    const std::size_t question = text.find('?', colon);
    const std::size_t beforeQuery = question == std::string_view::npos || question > end ? end : question;
    if (beforeQuery < end) {
        checkCharacters(text, beforeQuery + 1, end, "query",
                        [](char c) { return isPchar(c) || c == '/' || c == '?'; });
        parts.query = std::string(text.substr(beforeQuery + 1, end - beforeQuery - 1));
    }

    std::size_t pathStart = colon + 1;
    if (text.substr(colon + 1, 2) == "//") {
        const std::size_t authorityStart = colon + 3;
        std::size_t authorityEnd = text.find('/', authorityStart);
        if (authorityEnd == std::string_view::npos || authorityEnd > beforeQuery) authorityEnd = beforeQuery;
        checkAuthority(text, authorityStart, authorityEnd);
        parts.authority = std::string(text.substr(authorityStart, authorityEnd - authorityStart));
        pathStart = authorityEnd;
    }
    checkCharacters(text, pathStart, beforeQuery, "path", [](char c) { return isPchar(c) || c == '/'; });
    parts.path = std::string(text.substr(pathStart, beforeQuery - pathStart));
    return parts;
}

// Reads the authority as [user-info "@"] host [":" port]; none when it
// does not name a server that way.
std::optional<ServerAuthority> readServer(std::string_view authority) {
    ServerAuthority server;
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        server.hasUserInfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        // The opening bracket is at 0, so close - 1 is the length of what stands between the two.
        if (close == std::string_view::npos || !isIpv6(authority.substr(1, close - 1))) return std::nullopt;
        server.host = std::string(authority.substr(0, close + 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return std::nullopt;
        if (!rest.empty()) portText = rest.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        // Without a colon the count is npos and the host is the whole rest. An IPv6 address
        // without brackets, such as "::1", gives an empty host and so no server.
        const std::string_view host = authority.substr(0, colon);
        if (!isHostName(host) && !isIpv4(host)) return std::nullopt;
        server.host = std::string(host);
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (!portText.empty()) {
        uint32_t port = 0;
        for (char c : portText) {
            if (!isDigit(c)) return std::nullopt;
            port = port * 10 + static_cast<uint32_t>(c - '0');
            // Tested after each digit, so port is at most 655359 before the test and cannot wrap,
            // however long the text is. Leading zeros vanish: "0080" is 80.
            if (port > 65535) return std::nullopt;
        }
        server.port = port;
    }
    return server;
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

std::string ServerUrlNormalizer::normalize(std::optional<std::string_view> url) {
    if (!url || isBlank(*url)) throw IllegalArgumentException("Server URL cannot be blank");
    std::string candidate(trim(*url));
    if (!startsWithScheme(candidate)) candidate = "https://" + candidate;

    UriParts uri;
    try {
        uri = parseUri(candidate);
    } catch (const UriSyntaxError&) {
        std::throw_with_nested(IllegalArgumentException("Invalid server URL: " + std::string(*url)));
    }

    const std::string scheme = lowerAscii(uri.scheme);
    if (scheme != "https" && scheme != "http") throw IllegalArgumentException("Server URL scheme must be http or https");
    const auto server = uri.authority ? readServer(*uri.authority) : std::nullopt;
    if (!server || isBlank(server->host)) throw IllegalArgumentException("Server URL must include a host");
    if (!uri.path.empty() && uri.path != "/") throw IllegalArgumentException("Server URL must not include a path");
    if (uri.query || uri.fragment || server->hasUserInfo)
        throw IllegalArgumentException("Server URL must not include user-info, query, or fragment");

    std::string result = scheme + "://" + server->host;
    if (server->port) result += ":" + std::to_string(*server->port);
    return result;
}

} // namespace torvane::lib
