#pragma once
// The per-channel messages a channel posts (RFC 4254 section 5), each laid
// out by the transport's writer. Private to the channel's sources.
#include "common/sshd/SshMessage.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanta::ssh {

// One chunk of a send; its sender may wait for it to be written.
class ChannelNG::ChannelData final : public common::sshd::SshMessage, public ChannelSentNotice {
public:
    // type 1 or more: EXTENDED_DATA of that type; else DATA.
    ChannelData(std::shared_ptr<ChannelNG> channel, std::shared_ptr<ChannelSendBytes> bytes, std::size_t offset,
                std::size_t length, int32_t type);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    bool hasLocalSentNotice() const override { return true; }
    std::size_t heldBytes() const override { return length_; }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
    // A view of the caller's bytes until the send returns, a copy if it gave up.
    const std::shared_ptr<ChannelSendBytes> bytes_;
    const std::size_t offset_;
    const std::size_t length_;
    const int32_t type_;
};

class ChannelNG::ChannelEOF final : public common::sshd::SshMessage {
public:
    explicit ChannelEOF(std::shared_ptr<ChannelNG> channel);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    std::size_t heldBytes() const override { return 0; }
    bool hasLocalSentNotice() const override { return true; }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
};

class ChannelNG::ChannelClose final : public common::sshd::SshMessage {
public:
    // completeOnSent: the peer's CLOSE had arrived, so the close completes once this has gone.
    ChannelClose(std::shared_ptr<ChannelNG> channel, bool completeOnSent);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    std::size_t heldBytes() const override { return 0; }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
    const bool completeOnSent_;
};

class ChannelNG::ChannelRequest final : public common::sshd::SshMessage {
public:
    // sentFuture: completed once the message has gone (a request without want-reply).
    ChannelRequest(std::shared_ptr<ChannelNG> channel, std::string type, bool wantReply,
                   std::optional<std::vector<uint8_t>> data,
                   std::shared_ptr<common::ssh::ChannelRequestFuture> sentFuture);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    std::size_t heldBytes() const override { return type_.size() + (data_ ? data_->size() : 0); }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
    const std::string type_;
    const bool wantReply_;
    const std::optional<std::vector<uint8_t>> data_;
    const std::shared_ptr<common::ssh::ChannelRequestFuture> sentFuture_;
};

class ChannelNG::RequestSuccess final : public common::sshd::SshMessage {
public:
    explicit RequestSuccess(std::shared_ptr<ChannelNG> channel);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    std::size_t heldBytes() const override { return 0; }
    bool hasLocalSentNotice() const override { return true; }
    bool answersPeer() const override { return true; }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
};

class ChannelNG::RequestFailure final : public common::sshd::SshMessage {
public:
    explicit RequestFailure(std::shared_ptr<ChannelNG> channel);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    std::size_t heldBytes() const override { return 0; }
    bool hasLocalSentNotice() const override { return true; }
    bool answersPeer() const override { return true; }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
};

class ChannelNG::WindowAdjust final : public common::sshd::SshMessage {
public:
    // windowSpace: the local window when the adjustment was made, for the log line.
    WindowAdjust(std::shared_ptr<ChannelNG> channel, UnsignedInteger32 count, UnsignedInteger32 windowSpace);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    std::size_t heldBytes() const override { return 0; }
    bool hasLocalSentNotice() const override { return true; }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
    const UnsignedInteger32 count_;
    const UnsignedInteger32 windowSpace_;
};

} // namespace orvanta::ssh
