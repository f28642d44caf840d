#pragma once
// The one entry point of device enrolment: the device authorisation grant
// (RFC 8628) with DPoP-bound tokens (RFC 9449), what is enrolled, revocation,
// and short-lived SSH certificates for keys made at each sign-in.
#include "mcp/TorvaneDeviceStore.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// Holds only the store, never changed: shared by concurrent tool calls for the
// whole run. Every operation blocks its calling thread.
class TorvaneService {
public:
    struct RegistrationResult {
        std::string status;
        std::string server;
        std::optional<std::string> verificationUri;
        std::optional<std::string> userCode;
        std::optional<std::string> deviceCode;
        std::string message;
        // Only with "authorized".
        std::optional<int64_t> accessTokenExpiresAt;
        std::optional<std::string> keyId;
        std::optional<bool> defaultServerUpdated;
    };

    static constexpr const char* FIRST_PENDING_MESSAGE =
        "Open verificationUri, complete approval, then call torvane_register_poll with deviceCode.";
    static constexpr const char* STILL_PENDING_MESSAGE =
        "Authorization still pending. Complete approval and call torvane_register_poll again.";
    static constexpr const char* AUTHORIZED_MESSAGE = "Device authorized and credentials saved.";
    static constexpr const char* DENIED_MESSAGE = "Authorization was denied by the user.";
    static constexpr const char* EXPIRED_MESSAGE = "Authorization code expired. Re-run torvane_register.";
    static constexpr const char* ERROR_MESSAGE_PREFIX = "Unexpected registration error: ";
    // RFC 8628 section 3.5: each "slow_down" lengthens the interval by this much.
    static constexpr int64_t SLOW_DOWN_STEP_MS = 5000;

    explicit TorvaneService(TorvaneDeviceStore store);

    // Makes the cryptography library's algorithms available process-wide: the
    // default provider and, after it, the legacy one (Blowfish, RC4 and the like).
    // Loads only what is missing; IllegalStateException when a provider cannot be loaded.
    static void ensureBouncyCastleProvider();

    // Starts a device grant; with wait set, polls it as pollRegistration.
    // ("register" itself is a reserved word in C++.)
    RegistrationResult registerDevice(const std::string& serverUrl, const std::string& clientId,
                                      const std::string& scope, const std::optional<std::string>& deviceName,
                                      int32_t pollIntervalSeconds, int32_t maxWaitSeconds, bool wait,
                                      bool ignoreTrust, bool setDefault) const;
    // Polls with a new DPoP key until the service decides or the wait is over;
    // saves the key, the credentials and maybe the default on success.
    RegistrationResult pollRegistration(const std::string& serverUrl, const std::string& clientId,
                                        const std::string& deviceCode,
                                        const std::optional<std::string>& verificationUri,
                                        const std::optional<std::string>& userCode, int32_t pollIntervalSeconds,
                                        int32_t maxWaitSeconds, bool ignoreTrust, bool setDefault) const;
    // Signs the public key for the principal; the certificate's text.
    std::string requestCertificate(const std::optional<std::string>& server, bool ignoreTrust,
                                   const std::string& principal, const std::string& serverFingerprint,
                                   const std::string& publicKey, const std::optional<std::string>& certificateType,
                                   const std::optional<std::string>& timezone) const;
    // The service's HTTP status, uninterpreted.
    int32_t revokeDevice(const std::optional<std::string>& server, bool ignoreTrust, const std::string& deviceId) const;
    // Credentials stored for the server (absent: the default); never fails.
    bool isRegistered(const std::optional<std::string>& server) const noexcept;
    // One entry for the given server, else one per stored server. Reads only.
    std::vector<nlohmann::ordered_json> listRegistrations(const std::optional<std::string>& server) const;
    // "missing", "valid", "expired" or "expired-refresh-available".
    std::string tokenStatus(const torvane::lib::DeviceCredentials& credentials) const;
    // The string member's value; IllegalStateException "Missing expected field: <name>"
    // when absent or blank, "Invalid <answerName> from the certificate service:
    // <name>" when null or not a string.
    static std::string text(const nlohmann::ordered_json& document, const std::string& name, const char* answerName);
    // The zone sent when none is given: $TZ, /etc/timezone, the /etc/localtime link, else "UTC".
    static std::string systemTimezone();
    // The same from the sources given (tz: the variable's value, or null).
    static std::string systemTimezone(const char* tz, const std::filesystem::path& timezoneFile,
                                      const std::filesystem::path& localtimeLink);

    const TorvaneDeviceStore& store() const noexcept { return store_; }

private:
    TorvaneDeviceStore store_;
};

} // namespace mcp
