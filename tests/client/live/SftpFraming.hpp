#pragma once
// The first packets of SFTP through the subsystem framing, written by hand: a
// framed SSH_FXP_INIT to the "sftp" subsystem and the SSH_FXP_VERSION that
// answers it. Test code only.
#include "client/AbstractSubsystem.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "orvanta/ssh/PacketPool.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace subsystem_test {

inline constexpr uint8_t SSH_FXP_INIT = 1, SSH_FXP_VERSION = 2;

// The file-transfer sizes: packets of 65536, a window of 16 MB, topped up below 131072.
class SftpFraming final : public client::tasks::AbstractSubsystem {
public:
    explicit SftpFraming(std::shared_ptr<orvanta::ssh::Connection> connection)
        : AbstractSubsystem(std::move(connection),
                            {65536, common::util::UnsignedInteger32(16 * 1024 * 1024),
                             common::util::UnsignedInteger32(131072)}) {}
    bool start() {
        const auto future = getSession()->startSubsystem("sftp");
        future->waitFor(std::chrono::milliseconds(20000));
        return future->isDone() && future->isSuccess();
    }
    void sendInit(int32_t version = 3) {
        auto packet = orvanta::ssh::PacketPool::getInstance().getPacket();
        packet->write(SSH_FXP_INIT);
        packet->writeInt(version);
        sendMessage(std::move(packet));
    }
    // The version of the next frame when it is an SSH_FXP_VERSION.
    std::optional<int64_t> readVersion() {
        const auto reply = nextMessage();
        if (reply.size() < 5 || reply[0] != SSH_FXP_VERSION) return std::nullopt;
        return common::util::ByteArrayReader::readInt(reply, 1);
    }
};

} // namespace subsystem_test
