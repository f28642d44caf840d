#pragma once
// The "none" method: the first request, whose answer lists the methods the
// server accepts and tells the waiting client that the connection is ready.
#include "client/SimpleClientAuthenticator.hpp"

namespace client {

class NoneAuthenticator final : public SimpleClientAuthenticator {
public:
    void authenticate(TransportProtocolClient& transport, const std::string& username) override;
    std::string getName() const override { return "none"; }
};

} // namespace client
