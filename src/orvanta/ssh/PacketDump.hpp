#pragma once
// The TRACE dump of a message payload, shared by the dispatch and the encoder.
// Bodies that may carry secrets or user data are never shown: USERAUTH_REQUEST
// (50) and USERAUTH_INFO_RESPONSE (61) appear only as their id and length, and
// so does channel data (94, 95) unless "zentrope.log.dumpChannelData" is "true"
// (any letter case; read from the logging properties, then the process settings).
#include <cstdint>
#include <span>
#include <string>

namespace orvanta::ssh {

class PacketDump {
public:
    static constexpr uint8_t SSH_MSG_USERAUTH_REQUEST = 50;
    static constexpr uint8_t SSH_MSG_USERAUTH_INFO_RESPONSE = 61;
    static constexpr uint8_t SSH_MSG_CHANNEL_DATA = 94;
    static constexpr uint8_t SSH_MSG_CHANNEL_EXTENDED_DATA = 95;
    static constexpr const char* DUMP_CHANNEL_DATA = "zentrope.log.dumpChannelData";

    // Whether the dump may show this payload's bytes.
    static bool showsBody(std::span<const uint8_t> payload);
    // The text of the dump: the hex dump, 32 bytes a line with the text column,
    // or for a hidden body "Message id N, L bytes, body not shown".
    static std::string describe(std::span<const uint8_t> payload);
    // At TRACE, writes describe() to the log as raw lines; nothing otherwise
    // (and nothing is built).
    static void dump(std::span<const uint8_t> payload) noexcept;

    PacketDump() = delete;
};

} // namespace orvanta::ssh
