// The enrolment tools. The service operations they call come with the enrolment
// subsystem; until then each tool reads its arguments and fails where it would call it.
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using CallToolResult = McpToolset::CallToolResult;

constexpr const char* ENROLMENT_MISSING = "Device enrolment is not available in this build";
constexpr const char* DEFAULT_CLIENT_ID = "torvane-cli";

[[noreturn]] void enrolmentMissing() {
    throw common::util::IllegalStateException(ENROLMENT_MISSING);
}

// The arguments of TorvaneService::register, in the order they are read.
struct RegisterRequest {
    std::string serverUrl;
    std::string clientId;
    std::string scope;
    std::optional<std::string> deviceName;
    int32_t pollIntervalSeconds;
    int32_t maxWaitSeconds;
    bool waitForAuthorization;
    bool ignoreSslTrust;
    bool setDefault;
};

RegisterRequest readRegisterRequest(const Json& args) {
    using T = McpToolset;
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

McpToolset::CallToolResult McpToolset::torvaneRegister(const Json& args, TorvaneService& /*service*/) {
    return McpToolset::caught("torvane_register", [&]() -> CallToolResult {
        const RegisterRequest request = readRegisterRequest(args);
        enrolmentMissing();
    });
}

McpToolset::CallToolResult McpToolset::torvaneStatus(const Json& args, TorvaneService& /*service*/) {
    return McpToolset::caught("torvane_status", [&]() -> CallToolResult {
        const std::optional<std::string> serverUrl = stringArg(args, "serverUrl", false); // absent or blank: all
        enrolmentMissing();
    });
}

McpToolset::CallToolResult McpToolset::torvaneRegisterPoll(const Json& args, TorvaneService& /*service*/) {
    return McpToolset::caught("torvane_register_poll", [&]() -> CallToolResult {
        const PollRequest request = readPollRequest(args);
        enrolmentMissing();
    });
}

McpToolset::CallToolResult McpToolset::torvaneRevokeDevice(const Json& args, TorvaneService& /*service*/) {
    return McpToolset::caught("torvane_revoke_device", [&]() -> CallToolResult {
        const RevokeRequest request = readRevokeRequest(args);
        enrolmentMissing();
    });
}

} // namespace mcp
