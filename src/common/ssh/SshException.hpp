#pragma once
// The error of protocol, configuration and algorithm failures in the SSH subsystems.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace common::ssh {

class SshException : public std::runtime_error {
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
    // type name, or "Unknown cause" when there is no cause either.
    SshException(std::optional<std::string> message, int32_t reason, std::exception_ptr cause);
    SshException(std::optional<std::string> message, int32_t reason);
    explicit SshException(std::optional<std::string> message);
    SshException(std::optional<std::string> message, std::exception_ptr cause);
    // The cause's own message (its type name when it has none), reason 5.
    explicit SshException(std::exception_ptr cause);
    // The cause's type name as the message.
    SshException(std::exception_ptr cause, int32_t reason);

    int32_t getReason() const noexcept { return reason_; }
    const std::exception_ptr& getCause() const noexcept { return cause_; }

    // The qualified type name of an error ("common::util::EOFException");
    // empty for a null pointer.
    static std::string typeName(const std::exception_ptr& error);
    // The error's own message; none when it has no message or is not a std::exception.
    static std::optional<std::string> messageOf(const std::exception_ptr& error);

private:
    int32_t reason_;
    std::exception_ptr cause_;
};

} // namespace common::ssh
