#pragma once
// A proxy's answer head: the status line split into version, code and the first
// word of the reason, and the fields.
#include "common/net/HttpHeader.hpp"

#include <cstdint>
#include <string>

namespace common::net {

class HttpResponse : public HttpHeader {
public:
    // Status line (blank lines before it skipped), then the fields.
    void process(common::util::ByteBuffer& buffer);
    // IOException "Failed to read HTTP repsonse header" for fewer than three
    // tokens, "Failed to read HTTP resposne header" for a code that is no int32.
    void processResponse();

    const std::string& getVersion() const noexcept { return version_; }
    int32_t getStatusCode() const noexcept { return statusCode_; }
    const std::string& getReason() const noexcept { return reason_; }

private:
    std::string version_;
    int32_t statusCode_ = 0;
    std::string reason_;
};

} // namespace common::net
