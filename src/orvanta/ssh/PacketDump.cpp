/*
 * Writes an SSH payload to the trace log as a hex dump, or as just its message id and size when
 * the id marks a body to be withheld.
 */
#include "orvanta/ssh/PacketDump.hpp"

#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/Log.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/Utils.hpp"

namespace orvanta::ssh {

using common::logger::Log;

bool PacketDump::showsBody(std::span<const uint8_t> payload) {
    // Must come before payload[0] is read, here and in describe, which reads it only after a false
    // answer.
    if (payload.empty()) return true;
    switch (payload[0]) {
    case SSH_MSG_USERAUTH_REQUEST:
    case SSH_MSG_USERAUTH_INFO_RESPONSE:
        return false;
    case SSH_MSG_CHANNEL_DATA:
    case SSH_MSG_CHANNEL_EXTENDED_DATA:
        return common::util::ProcessSettings::isTrueValue(
            Log::getDefaultContext().getProperty(DUMP_CHANNEL_DATA, "false"));
    default:
        return true;
    }
}

std::string PacketDump::describe(std::span<const uint8_t> payload) {
    if (showsBody(payload)) return common::util::Utils::bytesToHex(payload, 32, true, true);
    // A 20-byte payload with id 50 gives "Message id 50, 20 bytes, body not shown".
    return "Message id " + std::to_string(payload[0]) + ", " + std::to_string(payload.size()) +
           " bytes, body not shown";
}

void PacketDump::dump(std::span<const uint8_t> payload) noexcept {
    if (!Log::isTraceEnabled()) return;
    // The function is noexcept, so an exception leaving it would terminate the process.
    try {
        Log::raw(Log::Level::TRACE, describe(payload), true);
    } catch (...) {
        // A dump that cannot be made is not worth the connection.
    }
}

} // namespace orvanta::ssh
