#pragma once
// The checks the streamable-HTTP endpoint makes of a request's headers before
// it looks at the message: which media types the client accepts, and whether
// its Origin and Host name this machine (DNS rebinding) or a listed origin.
#include <string>
#include <string_view>
#include <vector>

namespace mcp::protocol {

struct HttpRequest;

class HttpRequestChecks {
public:
    struct Accepted {
        bool json = false;
        bool eventStream = false;
    };

    // What the Accept headers let us answer with; no header accepts anything.
    static Accepted accepted(const HttpRequest& request);
    // Content-Type is application/json, parameters aside.
    static bool isJsonContentType(const HttpRequest& request);

    // localhost, 127.0.0.0/8 or ::1 (bracketed or not), in any case.
    static bool isLoopbackHost(std::string_view host);
    // The host of "host", "host:port", "[v6]" or "[v6]:port"; empty for anything
    // else, userinfo ("user@host") included, so such a value never passes as ours.
    static std::string authorityHost(std::string_view authority);
    // An http or https origin on a loopback host.
    static bool isLoopbackOrigin(std::string_view origin);
    // Loopback, or equal to one of the listed origins (case and a trailing "/" aside).
    static bool originAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins);
    // A Host header that names a loopback host.
    static bool isLoopbackHostHeader(std::string_view host);
};

} // namespace mcp::protocol
