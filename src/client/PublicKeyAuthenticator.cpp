/*
 * Runs public-key authentication as two requests per accepted key. authenticate records the
 * transport and user name, then queryNextKey selects a key and posts an unsigned query.
 * processMessage takes the answer: PK_OK sets the signed flag and sends the request again with a
 * signature, while FAILURE moves to the next key or, with none left, ends the method unless it was
 * a partial success. The key, its signing algorithm and the flag are shared under a mutex, and the
 * steps that build requests read them through snapshots from selection.
 */
#include "client/PublicKeyAuthenticator.hpp"

#include "client/AuthenticationMessage.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/logger/Log.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/publickey/SshKeyUtils.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/OpenSshRsaCertificate.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Utils.hpp"
#include "orvanta/ssh/Connection.hpp"

#include <utility>

namespace client {

using common::logger::Log;
namespace jce = common::ssh::components::jce;
using common::ssh::components::SshPublicKey;

namespace {

constexpr int32_t SSH_MSG_USERAUTH_FAILURE = 51;
constexpr const char* RSA_CERTIFICATE = "ssh-rsa-cert-v01@openssh.com";

// USERAUTH_REQUEST "publickey": the head, then the method's fields.
class PublicKeyRequest final : public AuthenticationMessage {
public:
    PublicKeyRequest(std::string username, std::vector<uint8_t> fields)
        : AuthenticationMessage(std::move(username), "ssh-connection", "publickey"), fields_(std::move(fields)) {}
    bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) override {
        AuthenticationMessage::writeMessageIntoBuffer(buffer);
        buffer.put(fields_);
        return true;
    }

private:
    const std::vector<uint8_t> fields_;
};

// Used for log text only; a key that cannot be formatted falls back to its algorithm name, so
// logging does not stop the authentication.
std::string formatted(const SshPublicKey& key) {
    try {
        return common::publickey::SshKeyUtils::getFormattedKey(key, "");
    } catch (const std::exception&) {
        return key.getAlgorithm();
    }
}

// The server's list names the SHA-2 algorithm: the one to move to, else empty.
std::string sha2Choice(const std::set<std::string>& names) {
    // SHA-512 is tested first, so it wins when the server lists both names.
    if (names.contains("rsa-sha2-512")) return "rsa-sha2-512";
    if (names.contains("rsa-sha2-256")) return "rsa-sha2-256";
    return "";
}

// A list without the SHA-2 names that still takes SHA-1 RSA signatures: each
// RSA key goes as "ssh-rsa", so no key is passed over for a later one.
bool takesSha1(const std::set<std::string>& names, bool certificate) {
    return names.contains("ssh-rsa") || (certificate && names.contains(RSA_CERTIFICATE));
}

std::shared_ptr<SshPublicKey> upgradedCertificate(const SshPublicKey& certificate, const std::string& algorithm) {
    std::shared_ptr<SshPublicKey> moved;
    if (algorithm == "rsa-sha2-512") moved = std::make_shared<jce::OpenSshRsaSha512Certificate>();
    else moved = std::make_shared<jce::OpenSshRsaSha256Certificate>();
    // The certificate's own encoded bytes are parsed again, from offset 0 over their full length,
    // into the class for the chosen algorithm, so the certified content stays the same and only
    // the signature algorithm moves.
    const auto blob = certificate.getEncoded();
    moved->init(blob, 0, blob.size());
    return moved;
}

std::shared_ptr<SshPublicKey> upgradedKey(const SshPublicKey& key, const std::string& algorithm) {
    if (algorithm == "rsa-sha2-512") return std::make_shared<jce::Ssh2RsaPublicKeySHA512>(key.getJCEPublicKey());
    return std::make_shared<jce::Ssh2RsaPublicKeySHA256>(key.getJCEPublicKey());
}

} // namespace

void PublicKeyAuthenticator::onStartAuthentication(const std::shared_ptr<orvanta::ssh::Connection>&) {}

void PublicKeyAuthenticator::authenticate(TransportProtocolClient& transport, const std::string& username) {
    onStartAuthentication(transport.getConnectionInstance());
    {
        // Must be set before a key is queried, because selection throws once transport_ has no
        // live transport behind it.
        std::scoped_lock lock(mutex_);
        transport_ = std::static_pointer_cast<TransportProtocolClient>(transport.shared_from_this());
        username_ = username;
    }
    if (hasCredentialsRemaining()) {
        queryNextKey();
        return;
    }
    Log::debug("No more credentials");
    done(false);
}

void PublicKeyAuthenticator::queryNextKey() {
    // Whatever the selection answers, a key is offered: one the list left out
    // goes with its own signature algorithm, which the server may still take.
    setupNextKey();
    // The previous key may have left the flag true after PK_OK. Without this reset the next key
    // would be signed before the server had said it accepts it.
    setSigned(false);
    doPublicKeyAuth();
}

PublicKeyAuthenticator::Selection PublicKeyAuthenticator::selection() const {
    std::scoped_lock lock(mutex_);
    // The snapshot holds an owning reference, so the transport cannot be destroyed while a step is
    // using it.
    auto transport = transport_.lock();
    if (!transport) throw common::util::IOException("SSH client has been disconnected!");
    return {signed_, std::move(transport), username_, key_, signingAlgorithm_};
}

void PublicKeyAuthenticator::select(std::shared_ptr<SshPublicKey> key, std::string signingAlgorithm) {
    // Key and algorithm change under one lock, so a snapshot does not pair a new key with the
    // previous key's algorithm.
    std::scoped_lock lock(mutex_);
    key_ = std::move(key);
    signingAlgorithm_ = std::move(signingAlgorithm);
}

void PublicKeyAuthenticator::setSigned(bool isSigned) {
    std::scoped_lock lock(mutex_);
    signed_ = isSigned;
}

std::shared_ptr<SshPublicKey> PublicKeyAuthenticator::getKey() const {
    std::scoped_lock lock(mutex_);
    return key_;
}

std::string PublicKeyAuthenticator::getSigningAlgorithm() const {
    std::scoped_lock lock(mutex_);
    return signingAlgorithm_;
}

bool PublicKeyAuthenticator::setupNextKey() {
    // selection serves here to reach the transport, so a connection that has gone raises an
    // IOException before a hook is asked for a key.
    const auto policy = selection().transport->getContext().getPolicy<common::policy::SignaturePolicy>();
    const std::set<std::string> names = policy->getSupportedSignatures();
    for (;;) {
        auto key = getNextKey();
        if (!key) throw common::util::IOException("No public key to offer");
        std::string signing = key->getSigningAlgorithm();
        bool accept = true;
        // An empty set gives nothing to choose by: the key keeps its own signing algorithm and is
        // accepted.
        if (!names.empty()) {
            const bool rsaCertificate = key->getAlgorithm() == RSA_CERTIFICATE;
            // A certificate may pass the first cast as well, and rewrapping it as a plain RSA key
            // would drop the certificate, so certificates are ruled out here.
            const bool rsaKey = dynamic_cast<const common::ssh::components::SshRsaPublicKey*>(key.get()) &&
                                !dynamic_cast<const common::publickey::OpenSshCertificate*>(key.get());
            // Keys that are not RSA, and RSA keys below MIN_BITS, skip this block and stay
            // accepted with their own algorithm, whether or not the list names it.
            if ((rsaCertificate || rsaKey) && key->getBitLength() >= jce::Ssh2RsaPublicKey::MIN_BITS) {
                // For a plain RSA key, a list of "rsa-sha2-256" and "ssh-rsa" selects
                // "rsa-sha2-256"; "ssh-rsa" alone keeps SHA-1; a list with only "ssh-ed25519"
                // leaves accept false, and the loop turns to the next key.
                const std::string algorithm = sha2Choice(names);
                if (algorithm.empty()) {
                    accept = takesSha1(names, rsaCertificate);
                    if (accept && signing != "ssh-rsa") { // a key that came under a SHA-2 name
                        key = std::make_shared<jce::Ssh2RsaPublicKey>(key->getJCEPublicKey());
                        signing = "ssh-rsa";
                    }
                } else {
                    key = rsaCertificate ? upgradedCertificate(*key, algorithm) : upgradedKey(*key, algorithm);
                    signing = algorithm;
                    Log::debug(rsaCertificate ? "Upgrading certificate {} to use {} signature"
                                              : "Upgrading key {} to use {} signature",
                               key->getAlgorithm(), signing);
                }
            }
        }
        // Built before select, which takes the key by move and leaves the local pointer null for
        // the log lines below.
        const std::string text = formatted(*key);
        select(std::move(key), signing);
        if (accept) {
            Log::debug("Authenticating with {}", text);
            return true;
        }
        Log::debug("Server does not support {} signature for key {}", signing, text);
        // getNextKey may be called only after this has answered true, so the check stands before
        // the loop goes round.
        if (!hasCredentialsRemaining()) return false;
    }
}

std::vector<uint8_t> PublicKeyAuthenticator::generateSignatureData() {
    const auto s = selection();
    common::util::ByteArrayWriter writer;
    // The session identifier ties the signature to this connection. The server rebuilds the same
    // bytes from the request, so a change in the order or encoding of these fields makes
    // verification fail.
    writer.writeBinaryString(s.transport->keyExchange().getSessionIdentifier());
    writer.write(AuthenticationMessage::SSH_MSG_USERAUTH_REQUEST);
    writer.writeString(s.username);
    writer.writeString("ssh-connection");
    writer.writeString("publickey");
    // The flag is part of the signed bytes, so it must already be true when a signature is wanted.
    // For a query it is false, and the bytes built here go unused.
    writer.writeBoolean(s.isSigned);
    writePublicKey(writer, *s.key);
    return writer.toByteArray();
}

std::vector<uint8_t> PublicKeyAuthenticator::generateAuthenticationRequest(std::span<const uint8_t> signatureData) {
    const auto s = selection();
    common::util::ByteArrayWriter writer;
    writer.writeBoolean(s.isSigned);
    writePublicKey(writer, *s.key);
    if (!s.isSigned) {
        Log::debug("Verifying key {}", s.key->getAlgorithm());
        // Spares the hex conversion of the whole key when debug logging is off.
        if (Log::isDebugEnabled())
            Log::debug("Encoded key{}{}", "\n", common::util::Utils::bytesToHex(s.key->getEncoded(), 32, false, false));
        return writer.toByteArray();
    }
    Log::debug("Signing authentication request with {}", s.signingAlgorithm);
    // The selected key is passed along with the algorithm because setupNextKey may have replaced
    // the key from the hook with another form of it.
    writer.writeBinaryString(getAuthenticatingKey().sign(s.key.get(), s.signingAlgorithm, signatureData));
    return writer.toByteArray();
}

void PublicKeyAuthenticator::writePublicKey(common::util::ByteArrayWriter& writer, const SshPublicKey& key) {
    writer.writeString(key.getAlgorithm());
    writer.writeBinaryString(key.getEncoded());
}

void PublicKeyAuthenticator::doPublicKeyAuth() {
    try {
        const auto data = generateSignatureData();
        auto fields = generateAuthenticationRequest(data);
        const auto s = selection();
        s.transport->postMessage(std::make_shared<PublicKeyRequest>(s.username, std::move(fields)));
    } catch (const common::util::IOException&) {
        // The exceptions caught here end the authenticator through failure and go no further, so a
        // caller of doPublicKeyAuth sees a normal return.
        Log::error("Public key operation failed", std::current_exception());
        failure();
    } catch (const common::ssh::SshException&) {
        Log::error("Public key operation failed", std::current_exception());
        failure();
    } catch (const common::publickey::InvalidPassphraseException&) {
        Log::error("Public key operation failed", std::current_exception());
        failure();
    }
}

bool PublicKeyAuthenticator::processMessage(common::util::ByteArrayReader& message) {
    // Reading the id moves the reader to the body, where the method list and partial-success flag
    // of a FAILURE are read further down.
    const int id = message.read();
    try {
        const auto key = getKey();
        if (!key) return false; // nothing offered yet
        if (id == SSH_MSG_USERAUTH_PK_OK) {
            Log::debug("Received SSH_MSG_USERAUTH_PK_OK");
            Log::debug("Server accepts {} {}", key->getAlgorithm(), key->getFingerprint());
            // Must come before doPublicKeyAuth, which reads the flag to decide between a query and
            // a signed request.
            setSigned(true);
            doPublicKeyAuth();
            return true;
        }
        if (id != SSH_MSG_USERAUTH_FAILURE) return false;
        if (hasCredentialsRemaining()) {
            queryNextKey();
            return true;
        }
    } catch (const common::util::IOException&) {
        // Failures while picking the next key arrive here, since doPublicKeyAuth deals with its
        // own.
        Log::error("Public key operation failed", std::current_exception());
        failure();
        return true;
    } catch (const common::ssh::SshException&) {
        Log::error("Public key operation failed", std::current_exception());
        failure();
        return true;
    }
    Log::debug("No more credentials");
    // A partial success (byte 1) is the protocol's to record on this
    // authenticator; otherwise it ends here as failed.
    (void)message.readString();
    // The flag follows the method list just read. A message that ends before it counts as no
    // partial success, and done(false) is called.
    const bool partial = message.available() > 0 && message.read() == 1;
    if (!partial) done(false);
    return false;
}

} // namespace client
