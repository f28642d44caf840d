#pragma once
// The common head of SSH_MSG_USERAUTH_REQUEST (RFC 4252 section 5): user
// name, service name and method name; methods with fields of their own
// extend it.
#include "common/sshd/SshMessage.hpp"

#include <cstdint>
#include <string>

namespace client {

class AuthenticationMessage : public common::sshd::SshMessage {
public:
    static constexpr int32_t SSH_MSG_USERAUTH_REQUEST = 50;

    AuthenticationMessage(std::string username, std::string serviceName, std::string methodName);

    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    std::size_t heldBytes() const override { return username_.size() + serviceName_.size() + methodName_.size(); }

    const std::string& getUsername() const noexcept { return username_; }
    const std::string& getServiceName() const noexcept { return serviceName_; }
    const std::string& getMethodName() const noexcept { return methodName_; }

private:
    const std::string username_;
    const std::string serviceName_;
    const std::string methodName_;
};

} // namespace client
