#pragma once
// The certificate service's HTTP API over libcurl: device authorisation,
// token polling and refresh, certificate signing and device revocation.
// Proofs and tokens arrive finished from the callers and only go into
// headers; none of them reaches a message of ours.
#include "common/util/Errors.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane::lib {

// Fields never change after construction, so one instance may serve several
// threads; each request runs on its own easy handle, on the calling thread.
class TorvaneHttpClient {
public:
    // An answer with status 400 or higher: "Server returned <n> for <op>: <body>",
    // "null" standing for a missing body; the body as excerpt() cuts it.
    class TorvaneApiException : public common::util::IOException {
    public:
        TorvaneApiException(long status, const std::string& operation, std::optional<std::string> body);
        const std::optional<std::string>& body() const noexcept { return body_; }

    private:
        std::optional<std::string> body_;
    };

    static constexpr long kConnectTimeoutMs = 10000;
    static constexpr long kDefaultRequestTimeoutMs = 60000;
    static constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
    static constexpr int kMaxJsonDepth = 128;
    // How much of a server's text an error of ours quotes.
    static constexpr std::size_t kMaxQuotedBytes = 1024;

    // Reads zentrope.torvane.requestTimeoutMs and zentrope.torvane.caFile.
    // IllegalStateException "Failed to build HTTP client" when libcurl cannot
    // make a handle; IllegalArgumentException for a request timeout that is
    // not a positive number of milliseconds.
    TorvaneHttpClient(std::string_view baseUrl, bool ignoreTrust);

    nlohmann::ordered_json deviceAuthorize(std::string_view clientId, std::string_view scope,
                                           std::optional<std::string_view> deviceName) const;
    // Parsed at any status: the device grant's errors come as 400 documents.
    nlohmann::ordered_json pollToken(std::string_view clientId, std::string_view deviceCode,
                                     std::string_view dpopProof) const;
    nlohmann::ordered_json refreshToken(std::string_view refreshToken, std::string_view dpopProof) const;
    nlohmann::ordered_json sign(std::string_view accessToken, std::string_view dpopProof,
                                std::string_view publicKey, std::string_view principal,
                                std::string_view serverFingerprint, std::optional<std::string_view> timezone,
                                std::optional<std::string_view> certificateType) const;
    // The answer's status, whatever it is.
    long revokeDevice(std::string_view deviceId, std::string_view accessToken, std::string_view dpopProof) const;

    std::string tokenEndpointUrl() const;
    std::string signEndpointUrl() const;
    std::string revokeDeviceUrl(std::string_view deviceId) const;

    const std::string& baseUrl() const noexcept { return baseUrl_; }

    // A server's text as an error quotes it: unchanged up to kMaxQuotedBytes,
    // else its first bytes up to there, cut between UTF-8 characters, then
    // " ... (N bytes)" with N the whole text's length.
    static std::string excerpt(std::string_view text);

    // application/x-www-form-urlencoded over the UTF-8 bytes, fields in order.
    static std::string formEncode(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

private:
    // Views of the caller's texts: the only copies of a token are the lines
    // handed to libcurl, wiped when the request ends.
    struct Header {
        std::string_view name, prefix, value;
    };
    struct Request {
        const char* method;
        std::string url;
        std::vector<Header> headers; // in the order sent
        std::optional<std::string> body;
        const char* operation;
    };
    struct Answer {
        long status = 0;
        std::optional<std::string> body; // absent when the answer carried no bytes
    };

    Answer execute(Request& request) const;
    nlohmann::ordered_json executeJsonRequest(Request& request) const;
    static nlohmann::ordered_json parseAndWipe(Answer& answer, const char* operation);
    static nlohmann::ordered_json parseJson(const std::optional<std::string>& body, const char* operation);

    std::string baseUrl_;
    bool ignoreTrust_;
    long requestTimeoutMs_;
    std::optional<std::string> caFile_;
};

} // namespace torvane::lib
