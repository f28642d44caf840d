#pragma once
// A channel's refusal of its open, with the RFC 4254 reason code that the
// peer is sent and a message that may be absent.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace common::ssh {

class ChannelOpenException : public std::runtime_error {
public:
    static constexpr int32_t ADMINISTRATIVELY_PROHIBITED = 1;
    static constexpr int32_t CONNECT_FAILED = 2;
    static constexpr int32_t UNKNOWN_CHANNEL_TYPE = 3;
    static constexpr int32_t RESOURCE_SHORTAGE = 4;

    ChannelOpenException(std::optional<std::string> message, int32_t reason);

    int32_t getReason() const noexcept { return reason_; }
    const std::optional<std::string>& getMessage() const noexcept { return message_; }

private:
    std::optional<std::string> message_;
    int32_t reason_;
};

} // namespace common::ssh
