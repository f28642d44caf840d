#pragma once
// A store of enrolment credentials, and what is built on its five operations:
// the server a call means, the device's DPoP key, and an access token that
// stays valid for the next minute.
#include "torvane/lib/Clock.hpp"
#include "torvane/lib/DeviceCredentials.hpp"
#include "torvane/lib/DirectoryLock.hpp"
#include "torvane/lib/DpopSigner.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::lib {

// Every URL handed to the store is canonical (ServerUrlNormalizer); only
// resolveServer normalises.
class DeviceStore {
public:
    // A token expiring within this many seconds is refreshed first.
    static constexpr int64_t REFRESH_MARGIN_SECONDS = 60;
    static constexpr int64_t DEFAULT_TOKEN_LIFETIME_SECONDS = 86400;
    // Ten years of 365 days: no service means a longer "expires_in", and near
    // 2^63 the expiry, now plus the lifetime, would overflow.
    static constexpr int64_t MAXIMUM_TOKEN_LIFETIME_SECONDS = 10LL * 365 * 86400;

    virtual ~DeviceStore() = default;

    virtual std::optional<DeviceCredentials> loadCredentials(const std::string& serverUrl) const = 0;
    virtual void saveCredentials(const DeviceCredentials& credentials) const = 0;
    // The private JWK text: a secret, wiped by the caller.
    virtual std::string loadDpopPrivateKey(const std::string& serverUrl) const = 0;
    virtual void saveDpopPrivateKey(const std::string& serverUrl, std::string_view privateKeyJwk) const = 0;
    virtual std::optional<std::string> getDefaultServer() const = 0;

    // The given server, else the stored default, in canonical form.
    // IllegalStateException when neither is there; the normaliser's errors pass.
    std::string resolveServer(std::optional<std::string_view> server) const;
    DpopSigner loadDpopSigner(const std::string& serverUrl) const;
    // The stored token while it has more than the margin left, else a refreshed
    // one, saved before it is returned. Check, refresh and save run under the
    // server's lock, so concurrent callers spend a rotating refresh token once.
    std::string getCurrentAccessToken(const std::string& serverUrl, const DpopSigner& signer, bool ignoreTrust) const;

    // Where "now" and the sleeps come from.
    virtual const Clock& clock() const { return *Clock::system(); }

    // Answers of the certificate service are taken whole or not at all: the
    // checks below fail with IllegalStateException "Invalid <answer> from the
    // certificate service: <member>", or "...: not an object" for a document
    // that is not an object (<answer>: "token answer" and the like).
    static void checkAnswerObject(const nlohmann::ordered_json& answer, const char* answerName);
    // A string member's value; nothing when absent; refused when null or of another type.
    static std::optional<std::string> answerText(const nlohmann::ordered_json& answer, const std::string& name,
                                                 const char* answerName);
    // "expires_in": DEFAULT_TOKEN_LIFETIME_SECONDS when absent, else an
    // integer from 1 to MAXIMUM_TOKEN_LIFETIME_SECONDS; a fraction, a
    // string or anything outside that range is refused.
    static int64_t answerLifetime(const nlohmann::ordered_json& answer, const char* answerName);
    // The tokens taken from a token answer, wiped when they go.
    struct AnswerTokens {
        std::optional<std::string> access;
        std::optional<std::string> refresh;
        AnswerTokens() = default;
        AnswerTokens(const AnswerTokens&) = delete;
        AnswerTokens& operator=(const AnswerTokens&) = delete;
        ~AnswerTokens();
    };

protected:
    // Held around getCurrentAccessToken's check, refresh and save; null: no lock.
    virtual std::unique_ptr<DirectoryLock> lockServer(const std::string& serverUrl) const;
};

} // namespace torvane::lib
