/*
 * Runs the client side of a key exchange in which the server sends an RSA key and the client
 * answers with an encrypted secret. init stores the arguments and checks that the cipher exists;
 * after that processMessage drives the exchange. Message 30 goes through processPublicKey, which
 * leaves the keys, the secret and its encrypted form in members and returns the reply. Message 32
 * goes through processDone, which reads the signature and hashes those members, so it is accepted
 * only once secretSent_ is set. Digests and secret length come from parameters_.
 */
#include "client/components/RsaKeyExchange.hpp"

#include "common/logger/Log.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <exception>

namespace client::components {
namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::jce::JCEProvider;
using common::util::throwOpenSslError;

struct AsymCipherFree { void operator()(EVP_ASYM_CIPHER* p) const noexcept { EVP_ASYM_CIPHER_free(p); } };

constexpr int FIRST_KEX_ID = 30;
constexpr int LAST_KEX_ID = 49;

// Carries a payload that is already encoded, message id included. Nothing has to follow the
// sending, so messageSent is empty.
class KexRsaSecretMessage final : public orvanta::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(uint64_t) override {}
};

std::string cipherProperties() { return JCEProvider::getFetchProperties("RSA"); }

// RSAES-OAEP with an empty label over the key, in one operation.
std::vector<uint8_t> encryptOaep(const EVP_PKEY* key, const RsaKeyExchange::Parameters& parameters,
                                 std::span<const uint8_t> plaintext) {
    const std::string properties = cipherProperties();
    // An empty property string is passed as null, meaning no extra property query. The const_cast
    // is there because the call takes a non-const key.
    const common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(
        nullptr, const_cast<EVP_PKEY*>(key), properties.empty() ? nullptr : properties.c_str()));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), parameters.oaepDigest, nullptr) != 1
        || EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), parameters.mgf1Digest, nullptr) != 1
        || EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plaintext.data(), plaintext.size()) != 1)
        throwOpenSslError<SshException>("RSA OAEP", SshException::JCE_ERROR);
    // The call without an output buffer only reports the largest size needed. The second call
    // writes the data and sets the real length, hence the resize after it.
    std::vector<uint8_t> out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plaintext.data(), plaintext.size()) != 1)
        throwOpenSslError<SshException>("RSA OAEP", SshException::JCE_ERROR);
    out.resize(length);
    return out;
}

} // namespace

RsaKeyExchange::RsaKeyExchange(const Parameters& parameters)
    : SshKeyExchangeClient(parameters.hashAlgorithm, parameters.level, parameters.priority),
      parameters_(parameters) {}

RsaKeyExchange::~RsaKeyExchange() = default;

// Fetches the cipher only to prove that it is available and to learn its provider's name. The
// fetched object is freed on return; encryptOaep makes its own context.
void RsaKeyExchange::createCipher() {
    const std::string properties = cipherProperties();
    const std::unique_ptr<EVP_ASYM_CIPHER, AsymCipherFree> cipher(
        EVP_ASYM_CIPHER_fetch(nullptr, "RSA", properties.empty() ? nullptr : properties.c_str()));
    if (!cipher) throwOpenSslError<common::util::IllegalStateException>("RSA OAEP cipher not available");
    provider_ = JCEProvider::getProviderName(EVP_ASYM_CIPHER_get0_provider(cipher.get()));
    cipherReady_ = true;
}

void RsaKeyExchange::init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport, const std::string& clientId,
                          const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
                          const std::vector<uint8_t>& serverKexInit,
                          std::shared_ptr<common::ssh::components::SshPrivateKey>,
                          std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    storeInitArguments(transport, clientId, serverId, clientKexInit, serverKexInit);
    try {
        createCipher();
    } catch (...) {
        throw SshException(std::nullopt, SshException::JCE_ERROR, std::current_exception());
    }
    // The server speaks first.
}

bool RsaKeyExchange::processMessage(const std::vector<uint8_t>& message) {
    if (message.empty()) return false;
    const int id = message[0];
    // Only the first 30 is answered. A second one finds secretSent_ set, matches neither branch
    // and, lying within 30 to 49, reaches failUnexpected.
    if (id == SSH_MSG_KEXRSA_PUBKEY && !secretSent_) {
        const auto payload = processPublicKey(message);
        const auto owner = transport();
        if (!owner) throw common::util::IllegalStateException("The key exchange has no transport");
        Log::debug("Sending SSH_MSG_KEXRSA_SECRET");
        owner->postMessage(std::make_shared<KexRsaSecretMessage>(payload), true);
        // Set only after postMessage returns, so a 32 is not accepted if posting threw.
        secretSent_ = true;
        return true;
    }
    if (id == SSH_MSG_KEXRSA_DONE && secretSent_) {
        processDone(message);
        completeExchange();
        return true;
    }
    if (id < FIRST_KEX_ID || id > LAST_KEX_ID) return false;
    failUnexpected(id);
}

void RsaKeyExchange::failUnexpected(int id) {
    if (const auto owner = transport()) owner->disconnect(orvanta::ssh::reasons::KEY_EXCHANGE_FAILED, orvanta::ssh::reasons::KEY_EXCHANGE_FAILURE);
    throw SshException("Key exchange failed [id=" + std::to_string(id) + "]", SshException::INTERNAL_ERROR);
}

std::vector<uint8_t> RsaKeyExchange::processPublicKey(const std::vector<uint8_t>& message) {
    try {
        if (!cipherReady_) createCipher();
        common::util::ByteArrayReader reader(std::span<const uint8_t>(message).subspan(1));
        hostKey_ = reader.readBinaryString();
        // Kept exactly as received, because calculateExchangeHash digests these bytes; a
        // re-encoded key could change H.
        transientKey_ = reader.readBinaryString();
        const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(transientKey_);
        const auto* rsa = dynamic_cast<const common::ssh::components::SshRsaPublicKey*>(key.get());
        if (!rsa || !rsa->getJCEPublicKey()) throw common::util::IllegalArgumentException("K_T is not an RSA key");
        common::util::SecureBytes r(parameters_.secretLength, 0);
        JCEProvider::getSecureRandom().nextBytes(r);
        secret_ = toMpintBody(r);
        // mpint(K) in a writer that wipes what it lets go of.
        common::util::SecureBytes plaintext;
        // With 185 bytes of R the mpint body can take 186, as a set top bit needs a leading zero
        // byte. The 4 length bytes make that 190, exactly the OAEP limit for a 2048-bit key with
        // SHA-256: 256 - 2 * 32 - 2.
        plaintext.reserve(4 + secret_.size());
        // The length goes in big-endian: 186 gives 00 00 00 ba.
        for (int shift = 24; shift >= 0; shift -= 8)
            plaintext.push_back(static_cast<uint8_t>(secret_.size() >> shift));
        plaintext.insert(plaintext.end(), secret_.begin(), secret_.end());
        encryptedSecret_ = encryptOaep(rsa->getJCEPublicKey(), parameters_, plaintext);
        common::util::ByteArrayWriter writer;
        writer.write(SSH_MSG_KEXRSA_SECRET);
        writer.writeBinaryString(encryptedSecret_);
        return writer.toByteArray();
    } catch (...) {
        throw SshException("Failed to write SSH_MSG_KEXRSA_SECRET to message buffer", SshException::INTERNAL_ERROR);
    }
}

void RsaKeyExchange::processDone(const std::vector<uint8_t>& message) {
    Log::debug("Received SSH_MSG_KEXRSA_DONE");
    try {
        common::util::ByteArrayReader reader(std::span<const uint8_t>(message).subspan(1));
        signature_ = reader.readBinaryString();
    } catch (const common::util::IOException&) {
        Log::error("Key exchange failed", std::current_exception());
        throw SshException("Failed to read SSH_MSG_KEXRSA_DONE", SshException::INTERNAL_ERROR);
    }
    // H needs the key and secrets left by processPublicKey, and must be ready before
    // processMessage calls completeExchange.
    calculateExchangeHash();
}

void RsaKeyExchange::calculateExchangeHash() {
    auto digest = newDigest();
    putHashPrefix(*digest);
    // Each goes in as an SSH string, length first, in this order. The server must hash the same
    // sequence, or the two values of H differ.
    for (const auto* bytes : {&transientKey_, &encryptedSecret_}) {
        digest->putInt(static_cast<int64_t>(bytes->size()));
        digest->putBytes(*bytes);
    }
    putSecret(*digest);
    exchangeHash_ = digest->doFinal();
}

// Throws if the digest or the cipher cannot be had. On success provider_ and cipherReady_ stay
// set, as after init.
void RsaKeyExchange::test() {
    try {
        newDigest();
        createCipher();
    } catch (const std::exception& e) {
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

} // namespace client::components
