#pragma once
// Signs in with an OpenSSH certificate issued on the spot: each
// authentication makes a fresh key pair, has the enrolment service certify its
// public key for the login user and this server's host key, and offers the
// certificate once, signing with the new private key. Nothing is stored.
#include "client/PublicKeyAuthenticator.hpp"
#include "mcp/TorvaneService.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace common::ssh::components { class SshPublicKey; }

namespace mcp {

// The hooks run on the thread that starts the authentication and on the
// transport's task; mutex_ (a leaf, never held across the service's requests)
// makes the fields they share visible to both.
class TorvaneCertificateAuthenticator : public client::PublicKeyAuthenticator {
public:
    TorvaneCertificateAuthenticator(TorvaneService service, std::optional<std::string> server, bool ignoreTrust,
                                    std::optional<std::string> certificateType, std::optional<std::string> timezone);

    // "ED25519" for none or blank; trimmed and upper-cased; anything but
    // "ED25519" or "RSA" is an IllegalArgumentException.
    static std::string normalizeCertificateType(const std::optional<std::string>& type);
    // "SHA256:..." of the key; IllegalStateException when there is none.
    static std::string resolveServerFingerprint(const common::ssh::components::SshPublicKey* hostKey);

protected:
    common::ssh::components::SshKeyPair getAuthenticatingKey() override;
    std::shared_ptr<common::ssh::components::SshPublicKey> getNextKey() override;
    bool hasCredentialsRemaining() override;
    // Never fails: a failure goes to standard error and leaves nothing to offer.
    void onStartAuthentication(const std::shared_ptr<orvanta::ssh::Connection>& connection) override;

private:
    const TorvaneService service_;
    const std::optional<std::string> server_;
    const bool ignoreTrust_;
    const std::optional<std::string> certificateType_;
    const std::optional<std::string> timezone_;

    std::mutex mutex_;
    std::optional<common::ssh::components::SshKeyPair> keyPair_;
    std::shared_ptr<common::ssh::components::SshPublicKey> certificate_;
    bool used_ = false;
};

} // namespace mcp
