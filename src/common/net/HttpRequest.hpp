#pragma once
// An outgoing HTTP request head, here only the proxy's CONNECT.
#include "common/net/HttpHeader.hpp"

#include <string>

namespace common::net {

class HttpRequest : public HttpHeader {
public:
    static constexpr const char* PROXY_AUTHORIZATION = "Proxy-Authorization";

    HttpRequest() = default;
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    // The credentials field is wiped, not merely freed.
    ~HttpRequest() override;

    // "Proxy-Authorization: Basic " + Base64(UTF-8 of user ":" password), RFC 7617.
    void setBasicAuthentication(const std::string& username, const std::string& password);
};

} // namespace common::net
