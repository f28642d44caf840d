/*
 * Holds one server's credentials as a value, wipes its tokens on destruction and derives a hash
 * and a token-free text from the fields.
 */
#include "torvane/lib/DeviceCredentials.hpp"

#include "common/util/SecureBytes.hpp"

#include <utility>

namespace torvane::lib {
namespace {

void wipe(std::optional<std::string>& text) noexcept {
    // The whole capacity is wiped, not just the length, to reach leftovers of a longer earlier
    // value.
    if (text) common::util::secureWipe(text->data(), text->capacity());
}

std::size_t hashOf(const std::optional<std::string>& text) noexcept {
    return text ? std::hash<std::string>{}(*text) : 0;
}

} // namespace

DeviceCredentials::DeviceCredentials(std::string serverUrl, std::optional<std::string> accessToken,
                                     std::optional<std::string> refreshToken, int64_t accessTokenExpiresAt,
                                     std::optional<std::string> keyId)
    : serverUrl_(std::move(serverUrl)), accessToken_(std::move(accessToken)), refreshToken_(std::move(refreshToken)),
      accessTokenExpiresAt_(accessTokenExpiresAt), keyId_(std::move(keyId)) {}

// Runs for each copy, as every copy owns its own token buffers.
DeviceCredentials::~DeviceCredentials() {
    wipe(accessToken_);
    wipe(refreshToken_);
}

std::size_t DeviceCredentials::hash() const noexcept {
    std::size_t h = 1;
    // Order matters: from 1, values a and b give 31 * (31 + a) + b, so swapped tokens normally
    // hash differently.
    const auto mix = [&h](std::size_t value) { h = 31 * h + value; };
    mix(std::hash<std::string>{}(serverUrl_));
    mix(hashOf(accessToken_));
    mix(hashOf(refreshToken_));
    mix(std::hash<int64_t>{}(accessTokenExpiresAt_));
    mix(hashOf(keyId_));
    return h;
}

std::string DeviceCredentials::toString() const {
    return "DeviceCredentials{serverUrl='" + serverUrl_ + "', keyId='" + keyId_.value_or("null") + "'}";
}

} // namespace torvane::lib
