/*
 * Runs the client's side of an X25519 key exchange with SHA-256. init stores both sides'
 * identification and KEXINIT data, makes a fresh key pair and sends the public half. The server's
 * reply brings its host key, public value and signature, from which processReply derives the
 * shared secret and the exchange hash. completeExchange then has the transport judge the host key
 * and signature. The steps share the object's fields, so init must come before processMessage and
 * an object serves one exchange.
 */
#include "client/components/Curve25519SHA256Client.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/jce/Curve25519.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace client::components {
namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::jce::Curve25519;

class KexEcdhInitMessage final : public orvanta::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(uint64_t) override { Log::debug("Sent SSH_MSG_KEX_ECDH_INIT"); }
};

// The message number, the length 32 as four big-endian bytes, then the 32 key bytes: 37 bytes in
// all.
std::vector<uint8_t> initPayload(const std::array<uint8_t, 32>& clientPublic) {
    std::vector<uint8_t> payload{Curve25519SHA256Client::SSH_MSG_KEX_ECDH_INIT, 0, 0, 0, 32};
    payload.insert(payload.end(), clientPublic.begin(), clientPublic.end());
    return payload;
}

} // namespace

std::unique_ptr<orvanta::ssh::SshKeyExchange> Curve25519SHA256Client::Curve25519SHA256ClientFactory::create() const {
    return std::make_unique<Curve25519SHA256Client>();
}

// The hash name given to the base is what newDigest looks up later; name is the algorithm name and
// does not affect the computation.
Curve25519SHA256Client::Curve25519SHA256Client(std::string name)
    : SshKeyExchangeClient("SHA-256", common::ssh::SecurityLevel::PARANOID, 5000), name_(std::move(name)) {}

Curve25519SHA256Client::~Curve25519SHA256Client() = default;

void Curve25519SHA256Client::generateKeyPair() {
    // Sized first, because nextBytes fills the buffer it is given.
    privateValue_.assign(Curve25519::KEY_SIZE, 0);
    common::ssh::components::jce::JCEProvider::getSecureRandom().nextBytes(privateValue_);
    Curve25519::keygen(clientPublic_, privateValue_);
}

// Takes a given private value instead of a random one. It is fitted to the key size: 31 bytes gain
// one zero at the end, and 40 bytes lose the last 8.
void Curve25519SHA256Client::useKeyPair(std::span<const uint8_t> privateValue) {
    privateValue_.assign(privateValue.begin(), privateValue.end());
    privateValue_.resize(Curve25519::KEY_SIZE, 0);
    Curve25519::keygen(clientPublic_, privateValue_);
}

void Curve25519SHA256Client::init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport,
                                  const std::string& clientId, const std::string& serverId,
                                  const std::vector<uint8_t>& clientKexInit,
                                  const std::vector<uint8_t>& serverKexInit,
                                  std::shared_ptr<common::ssh::components::SshPrivateKey>,
                                  std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    // Stored before the message is posted, because the reply's hash needs these values.
    storeInitArguments(transport, clientId, serverId, clientKexInit, serverKexInit);
    try {
        generateKeyPair();
        transport->postMessage(std::make_shared<KexEcdhInitMessage>(initPayload(clientPublic_)), true);
    } catch (const SshException& e) {
        // An SshException leaves as SshIOException, while any other failure becomes
        // KEY_EXCHANGE_FAILED with the original as its cause.
        throw common::ssh::SshIOException(e);
    } catch (...) {
        throw SshException(std::current_exception(), SshException::KEY_EXCHANGE_FAILED);
    }
}

bool Curve25519SHA256Client::processMessage(const std::vector<uint8_t>& message) {
    // False tells the caller that the message was not for this method; an empty message is turned
    // away before its first byte is read.
    if (message.empty() || message[0] != SSH_MSG_KEX_ECDH_REPLY) return false;
    try {
        // Must finish before completeExchange, which relies on the host key, signature and hash
        // set here.
        processReply(message);
        completeExchange();
    } catch (...) {
        Log::error("Key exchange failed", std::current_exception());
        // Every failure leaves under this one code; a PROTOCOL_VIOLATION raised in processReply is
        // found in the cause.
        throw SshException("Failed to process key exchange", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
    return true;
}

void Curve25519SHA256Client::processReply(const std::vector<uint8_t>& message) {
    // Skips the message number; processMessage has already made sure that byte exists.
    common::util::ByteArrayReader reader(std::span<const uint8_t>(message).subspan(1));
    hostKey_ = reader.readBinaryString();
    serverPublic_ = reader.readBinaryString();
    signature_ = reader.readBinaryString();
    // Checked before the curve computation, which works on values of exactly this size.
    if (serverPublic_.size() != Curve25519::KEY_SIZE)
        throw SshException("Invalid server public value length " + std::to_string(serverPublic_.size()),
                           SshException::PROTOCOL_VIOLATION);
    common::util::SecureBytes k(Curve25519::KEY_SIZE, 0);
    Curve25519::curve(k, privateValue_, serverPublic_);
    // RFC 8731 section 3: an all-zero result means a small-order peer value.
    if (std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; }))
        throw SshException("The shared secret is zero", SshException::PROTOCOL_VIOLATION);
    // The hash needs K in mpint form, so its length varies: a first byte of 0x80 gives 33 bytes,
    // while 0x00 followed by 0x7f gives 31.
    secret_ = toMpintBody(k);
    // The private value has done its work.
    OPENSSL_cleanse(privateValue_.data(), privateValue_.size());
    // Comes last because it reads the host key, the server's public value and the secret set
    // above.
    calculateExchangeHash();
}

// Replaces the base's form: the two public values go in as length-prefixed byte strings, client
// first, rather than as mpints. Both sides must feed the same order to reach the same hash.
void Curve25519SHA256Client::calculateExchangeHash() {
    auto digest = newDigest();
    putHashPrefix(*digest);
    digest->putInt(static_cast<int64_t>(clientPublic_.size()));
    digest->putBytes(clientPublic_);
    digest->putInt(static_cast<int64_t>(serverPublic_.size()));
    digest->putBytes(serverPublic_);
    putSecret(*digest);
    exchangeHash_ = digest->doFinal();
}

// Tries key generation on its own and wipes the private value afterwards. It overwrites the
// object's key pair, so it must not run during an exchange. A failure is rethrown as
// IllegalStateException with the original nested.
void Curve25519SHA256Client::test() {
    try {
        generateKeyPair();
        OPENSSL_cleanse(privateValue_.data(), privateValue_.size());
    } catch (const std::exception& e) {
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

} // namespace client::components
