/*
 * Runs the client side of an elliptic-curve Diffie-Hellman exchange for the curve and hash that
 * the subclass constructor names. init makes an ephemeral key pair and posts its public point;
 * processMessage takes the server's reply, derives the shared secret, computes the exchange hash
 * and then calls completeExchange. The key pair joins the two steps: a reply is refused without
 * it, and it is dropped once the secret exists.
 */
#include "client/components/DiffieHellmanEcdh.hpp"

#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/jce/ECUtils.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <exception>
#include <utility>

namespace client::components {
namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::jce::ECUtils;
using common::ssh::components::jce::JCEProvider;
using common::util::EvpPkeyCtxPtr;
using common::util::throwOpenSslError;

class KexEcdhInitMessage final : public orvanta::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(uint64_t) override { Log::debug("Sent SSH_MSG_KEX_ECDH_INIT"); }
};

} // namespace

// The security level is fixed at STRONG, so subclasses choose only name, curve, hash and priority.
DiffieHellmanEcdh::DiffieHellmanEcdh(std::string name, std::string curve, std::string hashAlgorithm,
                                     int32_t priority)
    : SshKeyExchangeClient(std::move(hashAlgorithm), common::ssh::SecurityLevel::STRONG, priority),
      name_(std::move(name)), curve_(std::move(curve)) {}

DiffieHellmanEcdh::~DiffieHellmanEcdh() = default;

void DiffieHellmanEcdh::prepareKeyMaterial() {
    newDigest(); // only to fail early when the digest is missing
    const std::string properties = JCEProvider::getFetchProperties("EC");
    const EvpPkeyCtxPtr ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", properties.empty() ? nullptr : properties.c_str()));
    if (!ctx) throwOpenSslError<SshException>("EC KeyPairGenerator not available", SshException::JCE_ERROR);
    std::string group = ECUtils::groupNameOf(curve_);
    // The array points into group, which must stay alive until the context has taken the
    // parameters; size 0 lets OpenSSL measure the string.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0), OSSL_PARAM_construct_end()};
    EVP_PKEY* pair = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1
        || EVP_PKEY_generate(ctx.get(), &pair) != 1)
        throwOpenSslError<SshException>("EC key pair generation", SshException::JCE_ERROR);
    keyPair_.reset(pair);
    provider_ = JCEProvider::getProviderName(EVP_PKEY_get0_provider(keyPair_.get()));
    clientPoint_ = ECUtils::publicOctets(keyPair_.get());
    const auto curve = ECUtils::curveOf(curve_);
    // An uncompressed point is 0x04 followed by x and y at full width: 1 + 2 * 32 = 65 bytes on
    // secp256r1, 1 + 2 * 66 = 133 on secp521r1. processReply measures the server's point against
    // this length.
    if (clientPoint_.size() != 1 + 2 * ECUtils::coordinateLength(curve.get()) || clientPoint_[0] != 0x04)
        throw SshException("EC public point not in uncompressed form", SshException::JCE_ERROR);
}

// The key arguments and the two flags are ignored. Posting stays inside the try, so a failure
// there is wrapped as well: an SshException becomes an SshIOException, anything else an
// SshException with KEY_EXCHANGE_FAILED and its cause.
void DiffieHellmanEcdh::init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport, const std::string& clientId,
                             const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
                             const std::vector<uint8_t>& serverKexInit,
                             std::shared_ptr<common::ssh::components::SshPrivateKey>,
                             std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    storeInitArguments(transport, clientId, serverId, clientKexInit, serverKexInit);
    try {
        prepareKeyMaterial();
        common::util::ByteArrayWriter writer;
        writer.write(SSH_MSG_KEX_ECDH_INIT);
        writer.writeBinaryString(clientPoint_);
        transport->postMessage(std::make_shared<KexEcdhInitMessage>(writer.toByteArray()), true);
    } catch (const SshException& e) {
        throw common::ssh::SshIOException(e);
    } catch (...) {
        throw SshException(std::nullopt, SshException::KEY_EXCHANGE_FAILED, std::current_exception());
    }
}

// Returns false, with no state changed, for an empty message or another id. An exception raised
// while the reply is handled reaches the caller as KEY_EXCHANGE_FAILED with the first exception as
// its cause.
bool DiffieHellmanEcdh::processMessage(const std::vector<uint8_t>& message) {
    if (message.empty() || message[0] != SSH_MSG_KEX_ECDH_REPLY) return false;
    try {
        processReply(message);
        completeExchange();
    } catch (...) {
        throw SshException(std::nullopt, SshException::KEY_EXCHANGE_FAILED, std::current_exception());
    }
    return true;
}

void DiffieHellmanEcdh::processReply(const std::vector<uint8_t>& message) {
    // Also stops a second reply, since a successful derivation drops the key pair.
    if (!keyPair_) throw common::util::IllegalStateException("SSH_MSG_KEX_ECDH_REPLY before SSH_MSG_KEX_ECDH_INIT");
    common::util::ByteArrayReader reader(std::span<const uint8_t>(message).subspan(1));
    hostKey_ = reader.readBinaryString();
    serverPoint_ = reader.readBinaryString();
    signature_ = reader.readBinaryString();
    // Q_S has the uncompressed form of Q_C; the curve check is the library's.
    if (serverPoint_.size() != clientPoint_.size())
        throw SshException("The server's EC point has " + std::to_string(serverPoint_.size()) + " bytes, not " +
                               std::to_string(clientPoint_.size()),
                           SshException::PROTOCOL_VIOLATION);
    // A compressed point, 33 bytes on secp256r1 against 65, has been turned away by now.
    const auto peer = ECUtils::decodeKey(serverPoint_, curve_);
    const std::string properties = JCEProvider::getFetchProperties("ECDH");
    const EvpPkeyCtxPtr ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, keyPair_.get(), properties.empty() ? nullptr : properties.c_str()));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1
        || EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        throwOpenSslError<SshException>("ECDH key agreement", SshException::JCE_ERROR);
    common::util::SecureBytes shared(length, 0);
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1)
        throwOpenSslError<SshException>("ECDH key agreement", SshException::JCE_ERROR);
    shared.resize(length);
    // The agreed value is an x coordinate of fixed width, whereas SSH hashes K as an mpint,
    // without needless leading zeros but with one zero byte when the top bit is set: 00 7F becomes
    // 7F, and 80 becomes 00 80.
    secret_ = toMpintBody(shared);
    keyPair_.reset(); // the scalar has done its work
    calculateExchangeHash();
}

// Needs the host key, both points and secret_, so processReply calls it last. Each point goes in
// with its length first, on secp256r1 the number 65 and then 65 bytes. Both ends must hash the
// same bytes in the same order, or the server's signature will not match.
void DiffieHellmanEcdh::calculateExchangeHash() {
    auto digest = newDigest();
    putHashPrefix(*digest);
    for (const auto* point : {&clientPoint_, &serverPoint_}) {
        digest->putInt(static_cast<int64_t>(point->size()));
        digest->putBytes(*point);
    }
    putSecret(*digest);
    exchangeHash_ = digest->doFinal();
}

// Tries digest, curve and key generation by making a pair and dropping it, with nothing sent. The
// original exception stays nested in the new one.
void DiffieHellmanEcdh::test() {
    try {
        prepareKeyMaterial();
        keyPair_.reset();
    } catch (const std::exception& e) {
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

} // namespace client::components
