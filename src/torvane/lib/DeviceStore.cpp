#include "torvane/lib/DeviceStore.hpp"

#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "common/util/Utils.hpp"
#include "torvane/lib/ServerUrlNormalizer.hpp"
#include "torvane/lib/TorvaneHttpClient.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace torvane::lib {
namespace {

using common::util::IllegalStateException;
using common::util::Utils;

// Wipes a secret held in a std::string, short ones included.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { common::util::secureWipe(text.data(), text.capacity()); }
};

// Decimal digits with an optional sign and fraction; no exponent, hex or blanks.
bool parseInteger(const std::string& text, int64_t& out) {
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    const std::size_t digitsFrom = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digitsFrom) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    if (i != text.size()) return false;
    std::size_t used = 0;
    try {
        const long double value = std::stold(text, &used);
        if (used != text.size() || !std::isfinite(value)) return false;
        if (value >= 9.2233720368547758e18L || value <= -9.2233720368547758e18L) return false;
        out = static_cast<int64_t>(value); // a fraction is cut off
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string DeviceStore::resolveServer(std::optional<std::string_view> server) const {
    if (Utils::isBlank(server)) {
        const auto stored = getDefaultServer();
        if (!stored)
            throw IllegalStateException(
                "No server specified and no default server configured. Run 'torvane init <server>' first.");
        return ServerUrlNormalizer::normalize(*stored);
    }
    return ServerUrlNormalizer::normalize(server);
}

DpopSigner DeviceStore::loadDpopSigner(const std::string& serverUrl) const {
    std::string jwk = loadDpopPrivateKey(serverUrl);
    WipeOnExit wipe{jwk};
    return DpopSigner::fromPrivateKeyJwk(jwk);
}

std::string DeviceStore::getCurrentAccessToken(const std::string& serverUrl, const DpopSigner& signer,
                                               bool ignoreTrust) const {
    const auto lock = lockServer(serverUrl);
    const auto credentials = loadCredentials(serverUrl);
    if (!credentials)
        throw IllegalStateException("Not initialised for " + serverUrl + " \u2014 run 'torvane init " + serverUrl +
                                    "' first");
    const int64_t now = clock().currentTimeSeconds();
    if (credentials->accessTokenExpiresAt() - REFRESH_MARGIN_SECONDS > now)
        return credentials->accessToken().value_or("");
    if (Utils::isBlank(credentials->refreshToken()))
        throw IllegalStateException("Access token expired and no refresh token available. Run 'torvane init " +
                                    serverUrl + "' again.");

    const TorvaneHttpClient http(serverUrl, ignoreTrust);
    const std::string proof = signer.createProof("POST", http.tokenEndpointUrl(), std::nullopt);
    nlohmann::ordered_json answer = http.refreshToken(*credentials->refreshToken(), proof);
    std::string accessToken = answer.contains("access_token") ? memberText(answer, "access_token") : "";
    if (Utils::isBlank(accessToken))
        throw IllegalStateException("Token refresh failed: no access_token returned by server");
    std::optional<std::string> refreshToken =
        answer.contains("refresh_token") ? std::optional(memberText(answer, "refresh_token")) : credentials->refreshToken();
    const int64_t lifetime =
        answer.contains("expires_in") ? memberInteger(answer, "expires_in", 0) : DEFAULT_TOKEN_LIFETIME_SECONDS;
    // The answer's copies of the tokens go before anything else can fail.
    for (const char* name : {"access_token", "refresh_token"}) {
        if (auto it = answer.find(name); it != answer.end() && it->is_string()) {
            auto& text = it->get_ref<std::string&>();
            common::util::secureWipe(text.data(), text.capacity());
        }
    }
    saveCredentials(DeviceCredentials(serverUrl, accessToken, std::move(refreshToken), now + checkedLifetime(lifetime),
                                      credentials->keyId()));
    return accessToken;
}

std::string DeviceStore::memberText(const nlohmann::ordered_json& document, const std::string& name) {
    if (!document.is_object()) return "";
    const auto it = document.find(name);
    if (it == document.end() || it->is_object() || it->is_array()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump(); // numbers, booleans, and null as "null"
}

int64_t DeviceStore::memberInteger(const nlohmann::ordered_json& document, const std::string& name,
                                   int64_t fallback) {
    if (!document.is_object()) return fallback;
    const auto it = document.find(name);
    if (it == document.end()) return fallback;
    if (it->is_number_unsigned())
        return it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? it->get<int64_t>()
                                                                                                  : fallback;
    if (it->is_number_integer()) return it->get<int64_t>();
    int64_t value = 0;
    if (it->is_number_float()) {
        const double number = it->get<double>();
        if (!std::isfinite(number) || number >= 9.2233720368547758e18 || number <= -9.2233720368547758e18)
            return fallback;
        return static_cast<int64_t>(number);
    }
    if (it->is_string()) return parseInteger(it->get<std::string>(), value) ? value : fallback;
    return fallback;
}

int64_t DeviceStore::checkedLifetime(int64_t seconds) {
    if (seconds > MAXIMUM_TOKEN_LIFETIME_SECONDS)
        throw IllegalStateException("Invalid token answer from the certificate service: expires_in " +
                                    std::to_string(seconds) + " is more than ten years");
    // A lifetime below zero would pass as already expired, but near -2^63 the
    // expiry overflows the other way.
    if (seconds < 0)
        throw IllegalStateException("Invalid token answer from the certificate service: expires_in " +
                                    std::to_string(seconds) + " is negative");
    return seconds;
}

std::unique_ptr<DirectoryLock> DeviceStore::lockServer(const std::string& /*serverUrl*/) const { return nullptr; }

} // namespace torvane::lib
