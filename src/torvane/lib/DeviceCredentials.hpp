#pragma once
// One certificate service's stored credentials. The tokens are secrets: they
// are wiped with the value and never reach its text form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace torvane::lib {

// Immutable after construction.
class DeviceCredentials {
public:
    DeviceCredentials(std::string serverUrl, std::optional<std::string> accessToken,
                      std::optional<std::string> refreshToken, int64_t accessTokenExpiresAt,
                      std::optional<std::string> keyId);
    DeviceCredentials(const DeviceCredentials&) = default;
    DeviceCredentials(DeviceCredentials&&) = default;
    DeviceCredentials& operator=(const DeviceCredentials&) = default;
    DeviceCredentials& operator=(DeviceCredentials&&) = default;
    ~DeviceCredentials();

    const std::string& serverUrl() const noexcept { return serverUrl_; }
    const std::optional<std::string>& accessToken() const noexcept { return accessToken_; }
    const std::optional<std::string>& refreshToken() const noexcept { return refreshToken_; }
    int64_t accessTokenExpiresAt() const noexcept { return accessTokenExpiresAt_; }
    const std::optional<std::string>& keyId() const noexcept { return keyId_; }

    bool operator==(const DeviceCredentials& other) const = default;
    // Combines the five fields in the order of the constructor's arguments.
    std::size_t hash() const noexcept;
    // DeviceCredentials{serverUrl='...', keyId='...'}, null standing for an absent key id.
    std::string toString() const;

private:
    std::string serverUrl_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> refreshToken_;
    int64_t accessTokenExpiresAt_;
    std::optional<std::string> keyId_;
};

} // namespace torvane::lib

template <>
struct std::hash<torvane::lib::DeviceCredentials> {
    std::size_t operator()(const torvane::lib::DeviceCredentials& credentials) const noexcept {
        return credentials.hash();
    }
};
