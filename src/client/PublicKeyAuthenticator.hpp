#pragma once
// The "publickey" method (RFC 4252 section 7, RFC 8332 for RSA): each key the
// hooks supply is first offered without a signature; only after
// USERAUTH_PK_OK is the request signed and sent again. A refused key is
// replaced by the next. RSA keys and "ssh-rsa-cert-v01@openssh.com"
// certificates move to the SHA-2 signature the server lists in
// "server-sig-algs"; they go out as "ssh-rsa" (SHA-1) when the server sent
// no such list, or a list that names "ssh-rsa" (for a certificate, or its
// certificate name) and neither SHA-2 name: then each is offered in its turn.
#include "client/SimpleClientAuthenticator.hpp"
#include "common/ssh/components/SshKeyPair.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::components { class SshPublicKey; }
namespace common::util { class ByteArrayWriter; }
namespace orvanta::ssh { class Connection; }

namespace client {

// authenticate runs on the thread that starts the authenticator (the caller of
// addAuthentication, or the transport's task after the previous one's
// FAILURE), processMessage on the transport's message task; the answer
// follows the request, so they do not overlap, and mutex_ (a leaf) makes the
// selection they share visible across the two threads. It is never held while
// a hook runs, so a hook may block (key derivation, a prompt, a network
// request).
class PublicKeyAuthenticator : public SimpleClientAuthenticator {
public:
    static constexpr int32_t SSH_MSG_USERAUTH_PK_OK = 60;

    void authenticate(TransportProtocolClient& transport, const std::string& username) override;
    std::string getName() const override { return "publickey"; }
    bool processMessage(common::util::ByteArrayReader& message) override;

    // Picks the key from the hooks and its signature algorithm; false when no
    // key is left that the server's list allows, the last one refused then
    // staying selected with its own signature algorithm.
    bool setupNextKey();
    // Builds and posts the request for the selected key, signed when the
    // server answered PK_OK; a failure is logged and fails the authenticator.
    void doPublicKeyAuth();
    // The bytes that are signed, starting with the first exchange's session identifier.
    std::vector<uint8_t> generateSignatureData();
    // The method's fields: the flag, the key, and the signature when signed.
    std::vector<uint8_t> generateAuthenticationRequest(std::span<const uint8_t> signatureData);
    // string algorithm name, string key blob.
    static void writePublicKey(common::util::ByteArrayWriter& writer,
                               const common::ssh::components::SshPublicKey& key);

    // The key being offered and its signature algorithm, as selected.
    std::shared_ptr<common::ssh::components::SshPublicKey> getKey() const;
    std::string getSigningAlgorithm() const;

protected:
    // The four hooks; the certificate sign-in overrides them.
    // The pair that signs for the key getNextKey returned last.
    virtual common::ssh::components::SshKeyPair getAuthenticatingKey() = 0;
    // The next key or certificate; once after each hasCredentialsRemaining that answered true.
    virtual std::shared_ptr<common::ssh::components::SshPublicKey> getNextKey() = 0;
    // Whether one more key can be offered.
    virtual bool hasCredentialsRemaining() = 0;
    // First in every authenticate.
    virtual void onStartAuthentication(const std::shared_ptr<orvanta::ssh::Connection>& connection);

private:
    struct Selection {
        bool isSigned;
        std::shared_ptr<TransportProtocolClient> transport;
        std::string username;
        std::shared_ptr<common::ssh::components::SshPublicKey> key;
        std::string signingAlgorithm;
    };
    // After hasCredentialsRemaining answered true: selection, then the query.
    void queryNextKey();
    // The fields at this moment; IOException once the transport has gone.
    Selection selection() const;
    void select(std::shared_ptr<common::ssh::components::SshPublicKey> key, std::string signingAlgorithm);
    void setSigned(bool isSigned);

    mutable std::mutex mutex_;
    bool signed_ = false;
    std::weak_ptr<TransportProtocolClient> transport_; // the transport holds this authenticator
    std::string username_;
    std::shared_ptr<common::ssh::components::SshPublicKey> key_;
    std::string signingAlgorithm_;
};

} // namespace client
