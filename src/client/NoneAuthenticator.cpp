/*
 * Posts one authentication request for the "ssh-connection" service under the method name "none",
 * adding no fields of its own.
 */
#include "client/NoneAuthenticator.hpp"

#include "client/AuthenticationMessage.hpp"
#include "client/TransportProtocolClient.hpp"

namespace client {

void NoneAuthenticator::authenticate(TransportProtocolClient& transport, const std::string& username) {
    transport.postMessage(std::make_shared<AuthenticationMessage>(username, "ssh-connection", "none"));
}

} // namespace client
