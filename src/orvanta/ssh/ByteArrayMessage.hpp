#pragma once
// A message whose payload, id included, is finished before it is posted.
#include "common/sshd/SshMessage.hpp"
#include "common/util/SecureBytes.hpp"

#include <cstdint>
#include <span>

namespace orvanta::ssh {

class ByteArrayMessage : public common::sshd::SshMessage {
public:
    // Copies the payload; the copy is wiped when the message goes (it may carry
    // a password or a key).
    explicit ByteArrayMessage(std::span<const uint8_t> payload);

    void messageSent(uint64_t sequenceNumber) override;
    // Puts the whole payload; answers true. IllegalArgumentException, with
    // nothing written, when it does not fit in what the buffer has left.
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;

    std::span<const uint8_t> getPayload() const noexcept { return payload_; }
    std::size_t heldBytes() const override { return payload_.size(); }

private:
    common::util::SecureBytes payload_;
};

} // namespace orvanta::ssh
