/*
 * Resolves which server a call means, loads the device's signer and hands out access tokens, on
 * top of the storage operations that subclasses supply. A token request goes from the stored
 * credentials through the expiry check to a signed refresh, whose answer is validated in full
 * before it is saved. Secrets held in local strings and in the JSON answer are wiped by
 * destructors, so that an exception wipes them too.
 */
#include "torvane/lib/DeviceStore.hpp"

#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "common/util/Utils.hpp"
#include "torvane/lib/ServerUrlNormalizer.hpp"
#include "torvane/lib/TorvaneHttpClient.hpp"

#include <string>

namespace torvane::lib {
namespace {

using common::util::IllegalStateException;
using common::util::Utils;

// Wipes a secret held in a std::string, short ones included.
struct WipeOnExit {
    // A reference, so the string must be declared before its guard and outlive it.
    std::string& text;
    ~WipeOnExit() { common::util::secureWipe(text.data(), text.capacity()); }
};

[[noreturn]] void invalidAnswer(const char* answerName, const std::string& what) {
    throw IllegalStateException(std::string("Invalid ") + answerName + " from the certificate service: " + what);
}

} // namespace

std::string DeviceStore::resolveServer(std::optional<std::string_view> server) const {
    if (Utils::isBlank(server)) {
        // Blank counts as not given. The stored default is normalised as well, so both ways yield
        // the same form.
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
    // Wipes the key text even when parsing it throws.
    WipeOnExit wipe{jwk};
    return DpopSigner::fromPrivateKeyJwk(jwk);
}

std::string DeviceStore::getCurrentAccessToken(const std::string& serverUrl, const DpopSigner& signer,
                                               bool ignoreTrust) const {
    // Taken before the credentials are loaded: a caller that waited for the lock then sees the
    // token the previous holder saved and need not refresh again.
    const auto lock = lockServer(serverUrl);
    const auto credentials = loadCredentials(serverUrl);
    if (!credentials)
        throw IllegalStateException("Not initialised for " + serverUrl + " \u2014 run 'torvane init " + serverUrl +
                                    "' first");
    const int64_t now = clock().currentTimeSeconds();
    // With now at 1000, an expiry of 1061 still returns the stored token, while 1060 leaves
    // exactly the margin and is refreshed.
    if (credentials->accessTokenExpiresAt() - REFRESH_MARGIN_SECONDS > now)
        return credentials->accessToken().value_or("");
    if (Utils::isBlank(credentials->refreshToken()))
        throw IllegalStateException("Access token expired and no refresh token available. Run 'torvane init " +
                                    serverUrl + "' again.");

    const TorvaneHttpClient http(serverUrl, ignoreTrust);
    // The proof is made for the method and URL of the very request that follows, as DPoP binds it
    // to both.
    const std::string proof = signer.createProof("POST", http.tokenEndpointUrl(), std::nullopt);
    nlohmann::ordered_json answer = http.refreshToken(*credentials->refreshToken(), proof);
    // The answer's copies of the tokens go whatever the checks decide.
    struct WipeAnswer {
        nlohmann::ordered_json& answer;
        ~WipeAnswer() {
            // This runs in a destructor, where a throw would end the process; hence the type
            // checks here and before get_ref, which throws on a non-string.
            if (!answer.is_object()) return;
            for (const char* name : {"access_token", "refresh_token"}) {
                if (auto it = answer.find(name); it != answer.end() && it->is_string()) {
                    auto& text = it->get_ref<std::string&>();
                    common::util::secureWipe(text.data(), text.capacity());
                }
            }
        }
    } wipeAnswer{answer};
    constexpr const char* kAnswer = "token answer";
    checkAnswerObject(answer, kAnswer);
    AnswerTokens tokens;
    tokens.access = answerText(answer, "access_token", kAnswer);
    tokens.refresh = answerText(answer, "refresh_token", kAnswer);
    // Covers an absent token as well as a blank one, so tokens.access can be dereferenced from
    // here on.
    if (Utils::isBlank(tokens.access))
        throw IllegalStateException("Token refresh failed: no access_token returned by server");
    // The lifetime is added to the time read before the request, so the computed expiry errs on
    // the early side: now 1000 and a lifetime of 3600 give 4600. A missing refresh token in the
    // answer keeps the stored one, and the key id carries over.
    const int64_t lifetime = answerLifetime(answer, kAnswer);
    // Only a whole answer replaces the stored credentials.
    saveCredentials(DeviceCredentials(serverUrl, *tokens.access, tokens.refresh ? tokens.refresh : credentials->refreshToken(),
                                      now + lifetime, credentials->keyId()));
    return *tokens.access;
}

DeviceStore::AnswerTokens::~AnswerTokens() {
    for (auto* token : {&access, &refresh})
        if (*token) common::util::secureWipe((*token)->data(), (*token)->capacity());
}

void DeviceStore::checkAnswerObject(const nlohmann::ordered_json& answer, const char* answerName) {
    if (!answer.is_object()) invalidAnswer(answerName, "not an object");
}

std::optional<std::string> DeviceStore::answerText(const nlohmann::ordered_json& answer, const std::string& name,
                                                   const char* answerName) {
    checkAnswerObject(answer, answerName);
    const auto it = answer.find(name);
    // Absence is no error here; a member that is present but null fails the string check below.
    if (it == answer.end()) return std::nullopt;
    if (!it->is_string()) invalidAnswer(answerName, name);
    return it->get<std::string>();
}

int64_t DeviceStore::answerLifetime(const nlohmann::ordered_json& answer, const char* answerName) {
    checkAnswerObject(answer, answerName);
    const auto it = answer.find("expires_in");
    if (it == answer.end()) return DEFAULT_TOKEN_LIFETIME_SECONDS;
    // Compared as unsigned first, since a value above 2^63 - 1 would turn negative when read as
    // int64_t and be reported as such.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(MAXIMUM_TOKEN_LIFETIME_SECONDS))
        invalidAnswer(answerName, "expires_in " + std::to_string(it->get<uint64_t>()) + " is more than ten years");
    // A fraction, a number too large for an integer (1e300) or a string is no
    // whole number of seconds.
    if (!it->is_number_integer()) invalidAnswer(answerName, "expires_in");
    const int64_t seconds = it->get<int64_t>();
    // Still needed for a number held as a signed integer, which the unsigned check above does not
    // look at.
    if (seconds > MAXIMUM_TOKEN_LIFETIME_SECONDS)
        invalidAnswer(answerName, "expires_in " + std::to_string(seconds) + " is more than ten years");
    if (seconds < 0) invalidAnswer(answerName, "expires_in " + std::to_string(seconds) + " is negative");
    if (seconds == 0) invalidAnswer(answerName, "expires_in 0 is not a lifetime");
    return seconds;
}

// The default does no locking; a store shared between concurrent callers overrides this to
// serialise their refreshes.
std::unique_ptr<DirectoryLock> DeviceStore::lockServer(const std::string& /*serverUrl*/) const { return nullptr; }

} // namespace torvane::lib
