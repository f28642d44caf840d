// The enrolment tools: each reads its arguments with their defaults, calls one
// operation of the enrolment service and writes its answer as the result.
#include "mcp/McpToolset.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

// Shared by the register and the poll reader, so an enrolment begun without a clientId is polled
// under the same one. A caller that named its own has to repeat it, since these handlers carry
// nothing from one call to the next.
constexpr const char* DEFAULT_CLIENT_ID = "torvane-cli";
constexpr int32_t HTTP_NO_CONTENT = 204;
constexpr int32_t HTTP_NOT_FOUND = 404;

// Only an absent value becomes null; one that is present but empty stays an empty string.
Json textOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The first six keys always, a missing value as null; the last three only when set.
Json registrationResult(const TorvaneService::RegistrationResult& r) {
    Json result = Json::object();
    result["status"] = r.status;
    result["server"] = r.server;
    result["verificationUri"] = textOrNull(r.verificationUri);
    result["userCode"] = textOrNull(r.userCode);
    result["deviceCode"] = textOrNull(r.deviceCode);
    result["message"] = r.message;
    if (r.accessTokenExpiresAt) result["accessTokenExpiresAt"] = *r.accessTokenExpiresAt;
    if (r.keyId) result["keyId"] = *r.keyId;
    // The test is for presence, not for the value: a set false is still written, and only an unset
    // one leaves the key out.
    if (r.defaultServerUpdated) result["defaultServerUpdated"] = *r.defaultServerUpdated;
    return result;
}

// The arguments of TorvaneService::register, in the order they are read.
struct RegisterRequest {
    std::string serverUrl;
    std::string clientId;
    std::string scope;
    std::optional<std::string> deviceName;
    // Handed on as read, like maxWaitSeconds: no range check is made here, so a zero or negative
    // value reaches the service too.
    int32_t pollIntervalSeconds;
    int32_t maxWaitSeconds;
    bool waitForAuthorization;
    bool ignoreSslTrust;
    bool setDefault;
};

RegisterRequest readRegisterRequest(const Json& args) {
    using T = McpToolset;
    // Designated initializers have to follow the order of the fields and are evaluated in it.
    // Moving a field therefore means moving its line here, and changes which of several bad
    // arguments is met first.
    return {
        .serverUrl = *T::stringArg(args, "serverUrl", true),
        .clientId = McpToolset::stringArgOr(args, "clientId", DEFAULT_CLIENT_ID),
        .scope = McpToolset::stringArgOr(args, "scope", "signing"),
        .deviceName = T::stringArg(args, "deviceName", false),
        .pollIntervalSeconds = T::intArg(args, "pollIntervalSeconds", 5),
        .maxWaitSeconds = T::intArg(args, "maxWaitSeconds", 600),
        .waitForAuthorization = T::boolArg(args, "waitForAuthorization", false),
        .ignoreSslTrust = T::boolArg(args, "ignoreSslTrust", false),
        .setDefault = T::boolArg(args, "setDefault", true),
    };
}

// The arguments of TorvaneService::pollRegistration, in the order they are read.
struct PollRequest {
    std::string serverUrl;
    std::string deviceCode;
    std::string clientId;
    std::optional<std::string> verificationUri;
    std::optional<std::string> userCode;
    int32_t pollIntervalSeconds;
    int32_t maxWaitSeconds;
    bool ignoreSslTrust;
    bool setDefault;
};

// The keys verificationUri, userCode and deviceCode are spelled as registrationResult writes them,
// so a caller can copy them from the register answer into the poll. Only serverUrl and deviceCode
// are required; the other two may be left out and then reach the service as absent.
PollRequest readPollRequest(const Json& args) {
    using T = McpToolset;
    return {
        .serverUrl = *T::stringArg(args, "serverUrl", true),
        .deviceCode = *T::stringArg(args, "deviceCode", true),
        .clientId = McpToolset::stringArgOr(args, "clientId", DEFAULT_CLIENT_ID),
        .verificationUri = T::stringArg(args, "verificationUri", false),
        .userCode = T::stringArg(args, "userCode", false),
        .pollIntervalSeconds = T::intArg(args, "pollIntervalSeconds", 5),
        .maxWaitSeconds = T::intArg(args, "maxWaitSeconds", 600),
        .ignoreSslTrust = T::boolArg(args, "ignoreSslTrust", false),
        .setDefault = T::boolArg(args, "setDefault", true),
    };
}

// The arguments of TorvaneService::revokeDevice, in the order they are read.
struct RevokeRequest {
    std::optional<std::string> serverUrl; // absent: the stored default server
    std::string deviceId;
    bool ignoreSslTrust;
};

RevokeRequest readRevokeRequest(const Json& args) {
    using T = McpToolset;
    return {
        .serverUrl = T::stringArg(args, "serverUrl", false),
        .deviceId = *T::stringArg(args, "deviceId", true),
        .ignoreSslTrust = T::boolArg(args, "ignoreSslTrust", false),
    };
}

} // namespace

// Each handler is one caught region, argument reading included.

McpToolset::CallToolResult McpToolset::torvaneRegister(const Json& args, TorvaneService& service) {
    return McpToolset::caught("torvane_register", [&]() -> CallToolResult {
        const RegisterRequest r = readRegisterRequest(args);
        // Neighbouring parameters share a type (three strings, two integers, three flags), so the
        // compiler would not notice a swap. Whatever status the service returns goes out through
        // ok: an enrolment that is not finished shows in the status key, not as a tool error.
        return ok(registrationResult(service.registerDevice(r.serverUrl, r.clientId, r.scope, r.deviceName,
                                                            r.pollIntervalSeconds, r.maxWaitSeconds,
                                                            r.waitForAuthorization, r.ignoreSslTrust, r.setDefault)));
    });
}

McpToolset::CallToolResult McpToolset::torvaneStatus(const Json& args, TorvaneService& service) {
    return McpToolset::caught("torvane_status", [&]() -> CallToolResult {
        const std::optional<std::string> serverUrl = stringArg(args, "serverUrl", false); // absent or blank: all
        // Made an array up front, so that no registrations answers [] and not null.
        Json registrations = Json::array();
        // Moving the entries out relies on the list belonging to this call alone; were it a
        // reference to state the service keeps, the loop would empty that state.
        for (auto& entry : service.listRegistrations(serverUrl)) registrations.push_back(std::move(entry));
        Json result = Json::object();
        result["registrations"] = std::move(registrations);
        return ok(result);
    });
}

McpToolset::CallToolResult McpToolset::torvaneRegisterPoll(const Json& args, TorvaneService& service) {
    return McpToolset::caught("torvane_register_poll", [&]() -> CallToolResult {
        const PollRequest r = readPollRequest(args);
        // Here clientId comes before deviceCode, the reverse of their order in PollRequest. Both
        // are strings, so a swap would still compile.
        return ok(registrationResult(service.pollRegistration(r.serverUrl, r.clientId, r.deviceCode,
                                                              r.verificationUri, r.userCode, r.pollIntervalSeconds,
                                                              r.maxWaitSeconds, r.ignoreSslTrust, r.setDefault)));
    });
}

McpToolset::CallToolResult McpToolset::torvaneRevokeDevice(const Json& args, TorvaneService& service) {
    return McpToolset::caught("torvane_revoke_device", [&]() -> CallToolResult {
        const RevokeRequest r = readRevokeRequest(args);
        // The flag goes before deviceId here, unlike in RevokeRequest.
        const int32_t status = service.revokeDevice(r.serverUrl, r.ignoreSslTrust, r.deviceId);
        Json result = Json::object();
        result["deviceId"] = r.deviceId;
        result["httpStatus"] = status;
        // Nothing but 204 counts as revoked. A 404 gives revoked false with "Device not found.",
        // and a 200 gives revoked false with the unexpected-status message. Both still leave
        // through ok, so a caller has to look at revoked and not only at whether the tool failed.
        result["revoked"] = status == HTTP_NO_CONTENT;
        if (status != HTTP_NO_CONTENT)
            result["message"] = status == HTTP_NOT_FOUND ? "Device not found." : "Unexpected revoke status from server.";
        return ok(result);
    });
}

} // namespace mcp
