#pragma once
// The ends of a connection in one place: every SSH_MSG_DISCONNECT reason code
// (RFC 4253 section 11.1), defined here and nowhere else, and the texts we
// send with them.
//
// Which texts reach the waiters: every wait on a connection fails with "The
// connection was closed", followed by ": " and a text when there is one
// (TransportClosing::endText). That text is the peer's DISCONNECT text when
// one arrived first, else the text of our first DISCONNECT, whatever its
// reason; an empty text, or a close with no DISCONNECT at all, leaves the
// plain "The connection was closed". Every text below therefore reaches them
// when it ends the connection.
#include <cstdint>

namespace orvanta::ssh::reasons {

// ---- Reason codes ----------------------------------------------------------
constexpr int32_t HOST_NOT_ALLOWED_TO_CONNECT = 1;
constexpr int32_t PROTOCOL_ERROR = 2; // the peer broke the protocol: what it did wrong is the text
constexpr int32_t KEY_EXCHANGE_FAILED = 3;
constexpr int32_t MAC_ERROR = 5;
constexpr int32_t COMPRESSION_ERROR = 6;
constexpr int32_t SERVICE_NOT_AVAILABLE = 7;
constexpr int32_t PROTOCOL_VERSION_NOT_SUPPORTED = 8;
constexpr int32_t HOST_KEY_NOT_VERIFIABLE = 9;
constexpr int32_t CONNECTION_LOST = 10;
constexpr int32_t BY_APPLICATION = 11; // ours: a close, a time-out, an internal failure
constexpr int32_t TOO_MANY_CONNECTIONS = 12;
constexpr int32_t AUTH_CANCELLED_BY_USER = 13;
constexpr int32_t NO_MORE_AUTH_METHODS_AVAILABLE = 14;
constexpr int32_t ILLEGAL_USER_NAME = 15;

// ---- Texts we send ---------------------------------------------------------
// With PROTOCOL_ERROR.
constexpr const char* STRICT_KEX_REFUSAL = "Strict KEX mode encountered a message that is not permitted at this time";
constexpr const char* NEWKEYS_REFUSAL = "Unexpected SSH_MSG_NEWKEYS";
constexpr const char* REKEY_ANSWERS_REFUSAL = "Too many requests from the server during key exchange";
constexpr const char* KEX_INIT_FAILED = "Failed to create SSH_MSG_KEX_INIT";
constexpr const char* APPLICATION_ERROR = "The application encountered an error";
// With PROTOCOL_ERROR after a failure of ours while a message was sent, and
// with BY_APPLICATION when our KEXINIT could not be built.
constexpr const char* INTERNAL_ERROR = "Internal error";
// The re-key bound's: "The server did not answer within N ms: " and this
// (ReplyTimeoutException's text), with PROTOCOL_ERROR.
constexpr const char* KEY_EXCHANGE_AWAITED = "key exchange";
// With HOST_KEY_NOT_VERIFIABLE.
constexpr const char* HOST_KEY_REFUSAL = "The host key could not be verified.";
// With KEY_EXCHANGE_FAILED, from the methods.
constexpr const char* KEY_EXCHANGE_VALUE_FAILED = "Failed to generate key exchange value";
constexpr const char* KEY_EXCHANGE_FAILURE = "Key exchange failed";
// With BY_APPLICATION: the client's own close, and the idle time-outs (a
// printf format over the seconds).
constexpr const char* CLOSED_BY_APPLICATION = "By Application";
constexpr const char* IDLE_UNAUTHENTICATED = "Idle unauthenticated connection";
constexpr const char* IDLE_UNAUTHENTICATED_TIMEOUT =
    "Remote exceeded idle timeout of %d seconds for unauthenticated connections";
constexpr const char* IDLE_AUTHENTICATED_TIMEOUT =
    "Remote exceeded idle timeout of %d seconds for authenticated connections";
// With AUTH_CANCELLED_BY_USER.
constexpr const char* AUTH_CANCELLED = "User cancelled auth.";
// A DISCONNECT posted without a text of its own.
constexpr const char* FAILURE = "Failure";

} // namespace orvanta::ssh::reasons
