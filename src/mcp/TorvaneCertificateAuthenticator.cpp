/*
 * Gets a new certificate at the start of each authentication and feeds it to the sign-in hooks.
 * onStartAuthentication drops the previous result, does the slow key generation and service
 * request without the lock, then stores key pair and certificate together. hasCredentialsRemaining
 * then reports true until getNextKey has handed the certificate out, and getAuthenticatingKey
 * supplies the pair that belongs to it.
 */
#include "mcp/TorvaneCertificateAuthenticator.hpp"

#include "common/logger/DefaultLoggerContext.hpp"
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/publickey/SshKeyUtils.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Utils.hpp"
#include "orvanta/ssh/Connection.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <utility>

namespace mcp {
namespace {

using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;

// For "  ab " first is 2 and the last kept position 3, so the length is 3 - 2 + 1 = 2. Text of
// nothing but whitespace returns early, because there is no first position to count from.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

} // namespace

// The certificate type is not checked here but at each authentication, so a wrong one shows up as
// a message there, not as a failed construction.
TorvaneCertificateAuthenticator::TorvaneCertificateAuthenticator(TorvaneService service,
                                                                 std::optional<std::string> server, bool ignoreTrust,
                                                                 std::optional<std::string> certificateType,
                                                                 std::optional<std::string> timezone)
    : service_(std::move(service)), server_(std::move(server)), ignoreTrust_(ignoreTrust),
      certificateType_(std::move(certificateType)), timezone_(std::move(timezone)) {}

std::string TorvaneCertificateAuthenticator::normalizeCertificateType(const std::optional<std::string>& type) {
    if (common::util::Utils::isBlank(type)) return "ED25519";
    std::string normal = trim(*type);
    // " rsa " ends up as "RSA". The unsigned char parameter matters, as toupper is undefined for
    // negative values other than EOF.
    std::transform(normal.begin(), normal.end(), normal.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (normal == "ED25519" || normal == "RSA") return normal;
    throw common::util::IllegalArgumentException("torvaneCertificateType must be ED25519 or RSA");
}

std::string TorvaneCertificateAuthenticator::resolveServerFingerprint(const SshPublicKey* hostKey) {
    if (!hostKey) throw common::util::IllegalStateException("No remote host key available from SSH transport.");
    return common::ssh::SshKeyFingerprint::getFingerprint(*hostKey);
}

void TorvaneCertificateAuthenticator::onStartAuthentication(
    const std::shared_ptr<orvanta::ssh::Connection>& connection) {
    {
        // Cleared before anything can fail, so that a failed start does not offer the certificate
        // of an earlier one.
        std::scoped_lock lock(mutex_);
        used_ = false;
        certificate_.reset();
        keyPair_.reset();
    }
    try {
        const std::string type = normalizeCertificateType(certificateType_);
        // Only RSA has a size to choose; Ed25519 keys have a fixed length, so 0 is passed.
        SshKeyPair pair = type == "RSA" ? common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 3072)
                                        : common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
        const std::string publicKey = trim(common::publickey::SshKeyUtils::getFormattedKey(*pair.getPublicKey(), ""));
        const auto hostKey = connection ? connection->getHostKey() : nullptr;
        // Throws without a host key, and so without a connection too, before any request is made.
        const std::string fingerprint = resolveServerFingerprint(hostKey.get());
        const std::string principal = connection ? connection->getUsername().value_or("") : "";
        const std::string text = service_.requestCertificate(server_, ignoreTrust_, principal, fingerprint, publicKey,
                                                             type, timezone_);
        std::shared_ptr<SshPublicKey> certificate = common::publickey::SshKeyUtils::getPublicKey(text);
        // Taken only after the request and the parsing. Setting both fields under it means no hook
        // sees a pair without its certificate.
        std::scoped_lock lock(mutex_);
        keyPair_ = std::move(pair);
        certificate_ = std::move(certificate);
    } catch (...) {
        // Standard error only: standard output may carry the MCP stream.
        std::cerr << "Certificate sign-in: no certificate to offer\n"
                  << common::logger::DefaultLoggerContext::formatError(std::current_exception()) << '\n'
                  << std::flush;
    }
}

bool TorvaneCertificateAuthenticator::hasCredentialsRemaining() {
    std::scoped_lock lock(mutex_);
    return !used_ && keyPair_ && certificate_;
}

// Marks the certificate as used even if the server then rejects it, so it is not offered twice in
// one authentication.
std::shared_ptr<SshPublicKey> TorvaneCertificateAuthenticator::getNextKey() {
    std::scoped_lock lock(mutex_);
    used_ = true;
    return certificate_;
}

// Hands out a copy, or a default-constructed pair when the start failed.
SshKeyPair TorvaneCertificateAuthenticator::getAuthenticatingKey() {
    std::scoped_lock lock(mutex_);
    return keyPair_ ? *keyPair_ : SshKeyPair();
}

} // namespace mcp
