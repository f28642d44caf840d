#pragma once
// The connection layer's message numbers (RFC 4254) and the few writers its
// outgoing messages need, straight into the transport's buffer.
#include "common/util/ByteBuffer.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace orvanta::ssh::wire {

constexpr uint8_t SSH_MSG_GLOBAL_REQUEST = 80;
constexpr uint8_t SSH_MSG_REQUEST_SUCCESS = 81;
constexpr uint8_t SSH_MSG_REQUEST_FAILURE = 82;
constexpr uint8_t SSH_MSG_CHANNEL_OPEN = 90;
constexpr uint8_t SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91;
constexpr uint8_t SSH_MSG_CHANNEL_OPEN_FAILURE = 92;
constexpr uint8_t SSH_MSG_CHANNEL_WINDOW_ADJUST = 93;
constexpr uint8_t SSH_MSG_CHANNEL_DATA = 94;
constexpr uint8_t SSH_MSG_CHANNEL_EXTENDED_DATA = 95;
constexpr uint8_t SSH_MSG_CHANNEL_EOF = 96;
constexpr uint8_t SSH_MSG_CHANNEL_CLOSE = 97;
constexpr uint8_t SSH_MSG_CHANNEL_REQUEST = 98;
constexpr uint8_t SSH_MSG_CHANNEL_SUCCESS = 99;
constexpr uint8_t SSH_MSG_CHANNEL_FAILURE = 100;

// The DISCONNECT reason for a peer that breaks the protocol (RFC 4253 section 11.1).

inline void putBytes(common::util::ByteBuffer& buffer, std::span<const uint8_t> bytes) { buffer.put(bytes); }

inline void putByte(common::util::ByteBuffer& buffer, uint8_t value) {
    buffer.put(std::span<const uint8_t>(&value, 1));
}

inline void putUint32(common::util::ByteBuffer& buffer, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    buffer.put(bytes);
}

// A string as its length and its bytes, unconverted.
inline void putString(common::util::ByteBuffer& buffer, const std::string& text) {
    putUint32(buffer, static_cast<uint32_t>(text.size()));
    buffer.put(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace orvanta::ssh::wire
