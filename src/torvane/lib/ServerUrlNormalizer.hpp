#pragma once
// The canonical base URL of a certificate service: scheme "://" host, and
// ":" port when a port was given. It is the key of a server's stored
// credentials and the base of every request to it.
#include <optional>
#include <string>
#include <string_view>

namespace torvane::lib {

class ServerUrlNormalizer {
public:
    // IllegalArgumentException with one of the fixed messages, checked in
    // this order: blank, not a URI ("Invalid server URL: " and the text as
    // given, the parser's error as cause), scheme, host, path, then
    // user-info, query or fragment.
    static std::string normalize(std::optional<std::string_view> url);

    ServerUrlNormalizer() = delete;
};

} // namespace torvane::lib
