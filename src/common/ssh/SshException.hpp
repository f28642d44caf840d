#pragma once
// The error of protocol, configuration and algorithm failures in the SSH subsystems.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace common::ssh {

// The cause is the std::nested_exception base, reached like any nested error
// (common::util::causeOf); without one its nested_ptr is null, even when it is
// made inside a catch block, so std::rethrow_if_nested on it would terminate.
class SshException : public std::runtime_error, public std::nested_exception {
public:
    // Reason codes; no other value is used.
    static constexpr int32_t CONNECTION_CLOSED = 2;
    static constexpr int32_t PROTOCOL_VIOLATION = 3;     // the peer's fault
    static constexpr int32_t BAD_API_USAGE = 4;          // the caller's fault
    static constexpr int32_t INTERNAL_ERROR = 5;         // ours; the default
    static constexpr int32_t CHANNEL_FAILURE = 6;
    static constexpr int32_t UNSUPPORTED_ALGORITHM = 7;
    static constexpr int32_t CANCELLED = 8;
    static constexpr int32_t KEY_EXCHANGE_FAILED = 9;
    static constexpr int32_t SUBSYSTEM_FAILED = 10;
    static constexpr int32_t FORWARDING_ERROR = 14;
    static constexpr int32_t JCE_ERROR = 16;
    static constexpr int32_t TIMEOUT = 19;
    static constexpr int32_t UNSUPPORTED_OPERATION = 0xE007;

    // A given message is kept as it is. Without one the message is the cause's
    // own message, its type name when that is empty, or "Unknown cause" when
    // there is no cause either.
    SshException(std::optional<std::string> message, int32_t reason, std::exception_ptr cause);
    SshException(std::optional<std::string> message, int32_t reason);
    explicit SshException(std::optional<std::string> message);
    SshException(std::optional<std::string> message, std::exception_ptr cause);
    explicit SshException(std::exception_ptr cause); // reason 5
    SshException(std::exception_ptr cause, int32_t reason);

    int32_t getReason() const noexcept { return reason_; }

private:
    int32_t reason_;
};

} // namespace common::ssh
