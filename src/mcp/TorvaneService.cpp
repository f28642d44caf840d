/*
 * Registers this device with a server, requests certificates, revokes devices and reports what is
 * registered locally. Registration obtains a device code, polls the token endpoint with a newly
 * generated key, and hands that key and the tokens to the store once the server approves. Later
 * requests resolve the server, load the same key from the store, get a current access token and
 * sign a proof for the exact method and URL they call. The store is what links these calls, so a
 * registration must have been saved before a certificate or revocation request can find its key.
 */
#include "mcp/TorvaneService.hpp"

#include "common/util/Cancellation.hpp"
#include "common/util/CryptoProviders.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "common/util/Utils.hpp"
#include "torvane/lib/DpopSigner.hpp"
#include "torvane/lib/ServerUrlNormalizer.hpp"
#include "torvane/lib/TorvaneHttpClient.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace mcp {
namespace {

using common::util::IllegalStateException;
using common::util::Utils;
using torvane::lib::DeviceStore;
using torvane::lib::DpopSigner;
using torvane::lib::ServerUrlNormalizer;
using torvane::lib::TorvaneHttpClient;
using Json = nlohmann::ordered_json;

// Wipes the string it refers to when the scope ends, by return or by exception. It must be
// declared after that string, so that it is destroyed first and the buffer still exists. The whole
// capacity is wiped, not just the current length, so bytes left behind by a longer earlier value
// go too.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { common::util::secureWipe(text.data(), text.capacity()); }
};

constexpr const char* DEVICE_ANSWER = "device authorization answer";
constexpr const char* TOKEN_ANSWER = "token answer";
constexpr const char* SIGNING_ANSWER = "signing answer";

// The answer's copies of the tokens, wiped however the call ends.
struct WipeTokenMembers {
    Json& document;
    ~WipeTokenMembers() {
        // The document is still null when polling ends before a first answer, and an answer of the
        // wrong shape is rejected elsewhere, so there may be no members to look up here.
        if (!document.is_object()) return;
        for (const char* name : {"access_token", "refresh_token"}) {
            // A token member that is absent or not a string is passed over, since get_ref would
            // throw on another type, and an exception leaving a destructor ends the program.
            if (auto it = document.find(name); it != document.end() && it->is_string()) {
                auto& text = it->get_ref<std::string&>();
                common::util::secureWipe(text.data(), text.capacity());
            }
        }
    }
};

// Strips whitespace at both ends and keeps it inside. For "  ab \n" the first kept index is 2 and
// the last is 3, giving a length of 3 - 2 + 1 = 2. Text that is all whitespace returns early,
// because npos can't take part in that sum.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

// Builds the result for each outcome short of success. The three trailing empty values stand where
// the authorized result has its expiry, key id and default-server flag, so the order here must
// follow the members of RegistrationResult.
TorvaneService::RegistrationResult unfinished(std::string status, std::string server,
                                              const std::optional<std::string>& verificationUri,
                                              const std::optional<std::string>& userCode,
                                              const std::optional<std::string>& deviceCode, std::string message) {
    return {std::move(status), std::move(server), verificationUri, userCode, deviceCode, std::move(message),
            std::nullopt, std::nullopt, std::nullopt};
}

} // namespace

TorvaneService::TorvaneService(TorvaneDeviceStore store) : store_(std::move(store)) { ensureBouncyCastleProvider(); }

// Called from the constructor, so a service whose providers fail to load is not constructed and no
// key or proof can be made through it.
void TorvaneService::ensureBouncyCastleProvider() {
    if (!common::util::ensureCryptoProviders({"default", "legacy"}))
        throw IllegalStateException("Failed to load Bouncy Castle provider");
}

// Reads a member the caller can't go on without: absent and blank values both throw, with the
// member's name in the message. Optional members go through answerText directly instead.
std::string TorvaneService::text(const Json& document, const std::string& name, const char* answerName) {
    std::optional<std::string> value = DeviceStore::answerText(document, name, answerName);
    if (Utils::isBlank(value)) throw IllegalStateException("Missing expected field: " + name);
    return std::move(*value);
}

// With wait set, goes straight on to polling and returns its final outcome. Without it, returns at
// once with the device code, which the caller passes to pollRegistration later; the interval, wait
// time and setDefault are then unused here.
TorvaneService::RegistrationResult TorvaneService::registerDevice(
    const std::string& serverUrl, const std::string& clientId, const std::string& scope,
    const std::optional<std::string>& deviceName, int32_t pollIntervalSeconds, int32_t maxWaitSeconds, bool wait,
    bool ignoreTrust, bool setDefault) const {
    const std::string server = ServerUrlNormalizer::normalize(serverUrl);
    // The directories are made before the server is contacted, so a local failure shows up before
    // a device code has been issued.
    store_.initServer(server);
    const TorvaneHttpClient http(server, ignoreTrust);
    std::optional<std::string_view> name;
    if (deviceName) name = *deviceName;
    const Json answer = http.deviceAuthorize(clientId, scope, name);
    DeviceStore::checkAnswerObject(answer, DEVICE_ANSWER);
    const std::string deviceCode = text(answer, "device_code", DEVICE_ANSWER);
    const std::string userCode = text(answer, "user_code", DEVICE_ANSWER);
    const std::string verificationUri =
        DeviceStore::answerText(answer, "verification_uri_complete", DEVICE_ANSWER).value_or("");
    if (wait)
        return pollRegistration(server, clientId, deviceCode, verificationUri, userCode, pollIntervalSeconds,
                                maxWaitSeconds, ignoreTrust, setDefault);
    return unfinished("authorization_pending", server, verificationUri, userCode, deviceCode, FIRST_PENDING_MESSAGE);
}

TorvaneService::RegistrationResult TorvaneService::pollRegistration(
    const std::string& serverUrl, const std::string& clientId, const std::string& deviceCode,
    const std::optional<std::string>& verificationUri, const std::optional<std::string>& userCode,
    int32_t pollIntervalSeconds, int32_t maxWaitSeconds, bool ignoreTrust, bool setDefault) const {
    // Normalized and initialized again because polling can start from a separate call, without
    // registerDevice having run just before.
    const std::string server = ServerUrlNormalizer::normalize(serverUrl);
    store_.initServer(server);
    const TorvaneHttpClient http(server, ignoreTrust);
    // One key serves all attempts of this call, since the key saved at the end must be the one
    // whose proof accompanied the successful request.
    const DpopSigner signer = DpopSigner::generate(); // never the key of an earlier poll
    const torvane::lib::Clock& clock = store_.clock();
    // The wait is at least 5 seconds and the interval at least 1, so zero and negative arguments
    // are raised: a wait of 0 gives a deadline 5000 ms away. Taking the maximum as int64_t keeps
    // the multiplication by 1000 from overflowing 32 bits.
    const int64_t deadline = clock.currentTimeMillis() + std::max<int64_t>(5, maxWaitSeconds) * 1000;
    const int64_t intervalMs = std::max<int64_t>(1, pollIntervalSeconds) * 1000;
    int64_t sleepMs = intervalMs;
    const auto result = [&](std::string status, std::string message) {
        return unfinished(std::move(status), server, verificationUri, userCode, deviceCode, std::move(message));
    };

    Json answer;
    const WipeTokenMembers wipeAnswer{answer};
    for (;;) {
        if (clock.currentTimeMillis() >= deadline) return result("authorization_pending", STILL_PENDING_MESSAGE);
        // A cancelled call polls no more, whatever clock it sleeps on.
        common::util::Cancellation::throwIfCancelled();
        // An interval that "slow_down" lengthened ends at the deadline at the
        // latest, and then the poll is over, asking nothing more.
        const int64_t left = deadline - clock.currentTimeMillis();
        // An interval not yet lengthened is slept in full, even past the deadline. With an
        // interval of 10 s and a wait of 3 s, raised to 5 s, the loop sleeps 10 s, polls once, and
        // stops at the next deadline check if the answer is still pending.
        if (sleepMs > intervalMs && sleepMs > left) {
            clock.sleep(std::chrono::milliseconds(left));
            common::util::Cancellation::throwIfCancelled();
            return result("authorization_pending", STILL_PENDING_MESSAGE);
        }
        clock.sleep(std::chrono::milliseconds(sleepMs));
        common::util::Cancellation::throwIfCancelled();
        // Each attempt gets its own proof, because a DPoP proof is meant for a single request. No
        // access token exists yet, so none is bound into it; the later requests pass theirs.
        const std::string proof = signer.createProof("POST", http.tokenEndpointUrl(), std::nullopt);
        answer = http.pollToken(clientId, deviceCode, proof);
        DeviceStore::checkAnswerObject(answer, TOKEN_ANSWER);
        // The presence of the member ends the loop, before any error is looked at. Whether its
        // value is usable is checked below, where a blank token throws.
        if (answer.contains("access_token")) break;
        const std::string error = DeviceStore::answerText(answer, "error", TOKEN_ANSWER).value_or("");
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            // The longer interval stays for the rest of this call, and each further "slow_down"
            // adds another step.
            sleepMs += SLOW_DOWN_STEP_MS;
            continue;
        }
        if (error == "access_denied") return result("access_denied", DENIED_MESSAGE);
        if (error == "expired_token") return result("expired_token", EXPIRED_MESSAGE);
        // An answer with neither a token nor an error also ends here, with an empty error text
        // after the prefix.
        return result("error", ERROR_MESSAGE_PREFIX + TorvaneHttpClient::excerpt(error));
    }

    // The whole answer is checked before anything is stored.
    const int64_t now = clock.currentTimeSeconds();
    DeviceStore::AnswerTokens tokens;
    tokens.access = text(answer, "access_token", TOKEN_ANSWER);
    tokens.refresh = DeviceStore::answerText(answer, "refresh_token", TOKEN_ANSWER);
    const int64_t lifetime = DeviceStore::answerLifetime(answer, TOKEN_ANSWER);

    std::string privateJwk = signer.toPrivateKeyJwkJson();
    {
        // The inner block keeps the plain key text short-lived: it is wiped as soon as the save
        // returns or throws, before the credentials are written.
        WipeOnExit wipe{privateJwk};
        store_.saveDpopPrivateKey(server, privateJwk);
    }
    // Turns a lifetime into a point in time, in seconds: 3600 received at 1000 is stored as 4600,
    // which tokenStatus later compares with the clock.
    const int64_t expiresAt = now + lifetime;
    const std::optional<std::string> keyId = signer.keyId();
    store_.saveCredentials(torvane::lib::DeviceCredentials(server, tokens.access, tokens.refresh, expiresAt, keyId));

    bool defaultServerUpdated = false;
    // The first server registered becomes the default even when the caller didn't ask for it. This
    // comes after both saves, so a failed save leaves the default as it was.
    if (setDefault || !store_.getDefaultServer()) {
        store_.setDefaultServer(server);
        defaultServerUpdated = true;
    }
    return {"authorized", server, verificationUri, userCode, deviceCode, AUTHORIZED_MESSAGE,
            expiresAt, keyId, defaultServerUpdated};
}

// The order matters: the server selects the key, the key is needed to get the access token, and
// the proof covers that token. A blank time zone falls back to the system's and a blank type to
// ED25519.
std::string TorvaneService::requestCertificate(const std::optional<std::string>& server, bool ignoreTrust,
                                               const std::string& principal, const std::string& serverFingerprint,
                                               const std::string& publicKey,
                                               const std::optional<std::string>& certificateType,
                                               const std::optional<std::string>& timezone) const {
    std::optional<std::string_view> given;
    if (server) given = *server;
    const std::string url = store_.resolveServer(given);
    const DpopSigner signer = store_.loadDpopSigner(url);
    const TorvaneHttpClient http(url, ignoreTrust);
    std::string accessToken = store_.getCurrentAccessToken(url, signer, ignoreTrust);
    WipeOnExit wipeToken{accessToken};
    const std::string zone = Utils::isBlank(timezone) ? systemTimezone() : *timezone;
    const std::string proof = signer.createProof("POST", http.signEndpointUrl(), accessToken);
    const std::string type = Utils::isBlank(certificateType) ? "ED25519" : *certificateType;
    const Json answer = http.sign(accessToken, proof, publicKey, principal, serverFingerprint, zone, type);
    DeviceStore::checkAnswerObject(answer, SIGNING_ANSWER);
    std::string certificate = trim(DeviceStore::answerText(answer, "certificate", SIGNING_ANSWER).value_or(""));
    // A missing or blank certificate counts as a refusal, and the server's error text, cut to an
    // excerpt, becomes the exception message.
    if (certificate.empty())
        throw IllegalStateException(
            TorvaneHttpClient::excerpt(DeviceStore::answerText(answer, "error", SIGNING_ANSWER).value_or("")));
    return certificate;
}

// Follows the same steps as requestCertificate. The proof names the DELETE method and the URL of
// this particular device, so it has to be made for each device id.
int32_t TorvaneService::revokeDevice(const std::optional<std::string>& server, bool ignoreTrust,
                                     const std::string& deviceId) const {
    std::optional<std::string_view> given;
    if (server) given = *server;
    const std::string url = store_.resolveServer(given);
    const DpopSigner signer = store_.loadDpopSigner(url);
    const TorvaneHttpClient http(url, ignoreTrust);
    std::string accessToken = store_.getCurrentAccessToken(url, signer, ignoreTrust);
    WipeOnExit wipeToken{accessToken};
    const std::string proof = signer.createProof("DELETE", http.revokeDeviceUrl(deviceId), accessToken);
    return static_cast<int32_t>(http.revokeDevice(deviceId, accessToken, proof));
}

// Tells whether credentials can be loaded, not whether they still work: an expired token gives
// true. Any failure, such as a server that can't be resolved, counts as not registered, which also
// keeps the noexcept promise.
bool TorvaneService::isRegistered(const std::optional<std::string>& server) const noexcept {
    try {
        std::optional<std::string_view> given;
        if (server) given = *server;
        return store_.loadCredentials(store_.resolveServer(given)).has_value();
    } catch (...) {
        return false;
    }
}

// A given server yields one entry even if nothing is registered for it; a blank one yields an
// entry for each server the store lists.
std::vector<Json> TorvaneService::listRegistrations(const std::optional<std::string>& server) const {
    const std::optional<std::string> defaultServer = store_.getDefaultServer();
    std::vector<std::string> servers;
    if (!Utils::isBlank(server)) {
        servers.push_back(store_.resolveServer(std::string_view(*server)));
    } else {
        servers = store_.listServers();
    }
    std::vector<Json> entries;
    for (const std::string& url : servers) {
        Json entry = Json::object();
        entry["server"] = url;
        entry["default"] = defaultServer && *defaultServer == url;
        const auto credentials = store_.loadCredentials(url);
        entry["registered"] = credentials.has_value();
        // The token members appear just for registered servers. The key id is written as null when
        // absent, and the ordered JSON type keeps members in the order they are set here.
        if (credentials) {
            entry["keyId"] = credentials->keyId() ? Json(*credentials->keyId()) : Json(nullptr);
            entry["accessTokenStatus"] = tokenStatus(*credentials);
            entry["accessTokenExpiresAt"] = credentials->accessTokenExpiresAt();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The order of the checks decides the answer: a missing token wins over any expiry, and the
// refresh token matters only after expiry. A token expiring at 1000 is no longer valid when the
// clock reads 1000.
std::string TorvaneService::tokenStatus(const torvane::lib::DeviceCredentials& credentials) const {
    if (Utils::isBlank(credentials.accessToken())) return "missing";
    if (credentials.accessTokenExpiresAt() > store_.clock().currentTimeSeconds()) return "valid";
    if (Utils::isBlank(credentials.refreshToken())) return "expired";
    return "expired-refresh-available";
}

std::string TorvaneService::systemTimezone() {
    return systemTimezone(std::getenv("TZ"), "/etc/timezone", "/etc/localtime");
}

// Tries the TZ value, then the first line of the time zone file, then the target of the localtime
// link, and takes the first that gives a name. The sources are parameters, so other values can be
// passed in place of the system's.
std::string TorvaneService::systemTimezone(const char* tz, const std::filesystem::path& timezoneFile,
                                           const std::filesystem::path& localtimeLink) {
    if (tz) {
        std::string zone = trim(tz);
        // ":Europe/Paris" becomes "Europe/Paris"; a lone ":" becomes empty and falls through to
        // the file.
        if (!zone.empty() && zone.front() == ':') zone = trim(zone.substr(1)); // POSIX's "use this file" mark
        if (!zone.empty()) return zone;
    }
    if (std::ifstream in(timezoneFile); in) {
        std::string line;
        std::getline(in, line);
        if (std::string zone = trim(line); !zone.empty()) return zone;
    }
    std::error_code error;
    // The error code overloads report trouble without throwing, so an unreadable link leads to
    // "UTC". A regular file is skipped because its path holds no zone name.
    if (std::filesystem::is_symlink(localtimeLink, error)) {
        const std::string target = std::filesystem::read_symlink(localtimeLink, error).string();
        const std::string marker = "zoneinfo/";
        if (const auto at = target.find(marker); !error && at != std::string::npos) {
            std::string zone = target.substr(at + marker.size());
            // "/usr/share/zoneinfo/posix/Europe/Paris" leaves "posix/Europe/Paris" after the
            // marker; dropping these 6 characters gives the plain zone name.
            if (zone.rfind("posix/", 0) == 0) zone.erase(0, 6);
            if (!zone.empty()) return zone;
        }
    }
    return "UTC";
}

} // namespace mcp
