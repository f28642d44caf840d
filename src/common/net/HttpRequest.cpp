/*
 * Builds the Basic credentials field for a proxy request and overwrites its value when it is
 * replaced or the request is destroyed.
 */
#include "common/net/HttpRequest.hpp"

#include "common/util/Base64.hpp"
#include "common/util/SecureBytes.hpp"

#include <span>

namespace common::net {

HttpRequest::~HttpRequest() { wipeHeaderField(PROXY_AUTHORIZATION); }

void HttpRequest::setBasicAuthentication(const std::string& username, const std::string& password) {
    // std::string is already UTF-8 here; the joined credentials live in wiping memory.
    common::util::SecureBytes joined;
    joined.reserve(username.size() + 1 + password.size());
    joined.insert(joined.end(), username.begin(), username.end());
    joined.push_back(':');
    joined.insert(joined.end(), password.begin(), password.end());
    std::string encoded = common::util::Base64::encodeBytes(std::span<const uint8_t>(joined), true);
    std::string value;
    // 6 is the length of "Basic "; with the full size reserved, appending does not reallocate and
    // leave a partial copy behind.
    value.reserve(6 + encoded.size());
    value.append("Basic ").append(encoded);
    // The old value goes first, since the assignment may free its buffer.
    wipeHeaderField(PROXY_AUTHORIZATION);
    setHeaderField(PROXY_AUTHORIZATION, value);
    // The table holds its own copy by now.
    common::util::secureWipe(encoded.data(), encoded.size());
    common::util::secureWipe(value.data(), value.size());
}

} // namespace common::net
