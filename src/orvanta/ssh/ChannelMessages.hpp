#pragma once
// The per-channel messages a channel posts (RFC 4254 section 5), each laid
// out by the transport's writer, and the bytes a blocking send cuts into
// chunks. Private to the channel's sources.
#include "common/sshd/SshMessage.hpp"
#include "orvanta/ssh/ChannelNG.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanta::ssh {

// The caller's bytes of one blocking send. Chunks are views of them; should
// the send give up while chunks still wait in the transport's queue, detach
// copies the bytes, so that the caller may reuse its buffer at once.
class ChannelNG::SendBytes {
public:
    explicit SendBytes(std::span<const uint8_t> bytes) : view_(bytes) {}
    void write(common::util::ByteBuffer& buffer, std::size_t offset, std::size_t length);
    void detach();

private:
    std::mutex mutex_;
    std::span<const uint8_t> view_; // under mutex_
    std::vector<uint8_t> copy_;
};

class ChannelNG::ChannelData final : public common::sshd::SshMessage {
public:
    // type 1 or more: EXTENDED_DATA of that type; else DATA.
    ChannelData(std::shared_ptr<ChannelNG> channel, std::shared_ptr<SendBytes> bytes, std::size_t offset,
                std::size_t length, int32_t type);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
    bool hasLocalSentNotice() const override { return true; }
    std::size_t heldBytes() const override { return length_; }
    // Waits on the message for at most the time, or until abandon; whether it has been sent.
    bool waitSent(std::chrono::milliseconds timeout);
    // Its channel closed at once: whoever waits for it stops waiting.
    void abandon();
    bool isSent() const;

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
    // A view of the caller's bytes until the send returns, a copy if it gave up.
    const std::shared_ptr<SendBytes> bytes_;
    const std::size_t offset_;
    const std::size_t length_;
    const int32_t type_;
    mutable std::mutex mutex_;
    std::condition_variable sentCv_;
    bool sent_ = false;
    bool abandoned_ = false;
};

class ChannelNG::ChannelEOF final : public common::sshd::SshMessage {
public:
    explicit ChannelEOF(std::shared_ptr<ChannelNG> channel);
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override;
    void messageSent(uint64_t sequenceNumber) override;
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
    bool hasLocalSentNotice() const override { return true; }

private:
    const std::shared_ptr<ChannelNG> channel_;
    const int32_t recipient_;
    const UnsignedInteger32 count_;
    const UnsignedInteger32 windowSpace_;
};

} // namespace orvanta::ssh
