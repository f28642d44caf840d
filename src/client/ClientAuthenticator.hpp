#pragma once
// One user-authentication method. It is itself the future its caller waits
// on, completed once when the method has ended.
#include "common/ssh/AbstractRequestFuture.hpp"

#include <string>

namespace common::util { class ByteArrayReader; }

namespace client {

class TransportProtocolClient;

class ClientAuthenticator : public common::ssh::AbstractRequestFuture {
public:
    // Sends the method's first request.
    virtual void authenticate(TransportProtocolClient& transport, const std::string& username) = 0;
    virtual std::string getName() const = 0;
    // A message of the service while this method is current, reader at the id;
    // true when handled.
    virtual bool processMessage(common::util::ByteArrayReader& message) = 0;
};

} // namespace client
