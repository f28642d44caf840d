/*
 * Runs the client side of a Diffie-Hellman exchange in a group whose prime is given to the
 * constructor. init creates a DhKeyAgreement, generates e_ and posts it; processMessage reads the
 * server's reply, checks f_, derives the secret, computes the exchange hash and calls
 * completeExchange. agreement_ carries the private value from the first step to the second, so
 * init has to come before the reply.
 */
#include "client/components/DiffieHellmanGroup.hpp"

#include "client/components/DhKeyAgreement.hpp"
#include "common/logger/Log.hpp"
#include "common/publickey/SshKeyUtils.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/DiffieHellmanGroups.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Utils.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <exception>
#include <utility>

namespace client::components {
namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::util::BigInteger;

class KexdhInitMessage final : public orvanta::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(uint64_t) override { Log::debug("Sent SSH_MSG_KEXDH_INIT"); }
};

// Gives the text for an exception that is passed on without its cause. An empty message, or
// something not derived from std::exception, yields "null", so the line built from it never ends
// in nothing.
std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what()[0] != '\0' ? e.what() : "null";
    } catch (...) {
        return "null";
    }
}

} // namespace

DiffieHellmanGroup::DiffieHellmanGroup(std::string name, std::string hashAlgorithm, const BigInteger& p,
                                       common::ssh::SecurityLevel level, int32_t priority)
    : SshKeyExchangeClient(std::move(hashAlgorithm), level, priority), name_(std::move(name)), p_(p) {}

DiffieHellmanGroup::~DiffieHellmanGroup() = default;

// Empty until prepareKeyMaterial has made the agreement; the name outlasts clear, which drops only
// the key pair.
std::string DiffieHellmanGroup::getProvider() const { return agreement_ ? agreement_->getProviderName() : ""; }

void DiffieHellmanGroup::prepareKeyMaterial() {
    agreement_ = std::make_unique<DhKeyAgreement>();
    e_ = agreement_->generate(p_, BigInteger(common::ssh::components::DiffieHellmanGroups::GENERATOR));
}

void DiffieHellmanGroup::init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport, const std::string& clientId,
                              const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
                              const std::vector<uint8_t>& serverKexInit,
                              std::shared_ptr<common::ssh::components::SshPrivateKey>,
                              std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    storeInitArguments(transport, clientId, serverId, clientKexInit, serverKexInit);
    // Only key generation is covered by this try. An exception from postMessage leaves init
    // unchanged, without the "Failed to generate DH value" text.
    try {
        prepareKeyMaterial();
    } catch (...) {
        throw common::util::IOException("Failed to generate DH value: " + messageOf(std::current_exception()));
    }
    transport->postMessage(std::make_shared<KexdhInitMessage>(initMessage()), true);
}

std::vector<uint8_t> DiffieHellmanGroup::initMessage() const {
    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_KEXDH_INIT);
    writer.writeBigInteger(e_);
    return writer.toByteArray();
}

// An empty message or another id returns false before any state is touched. Whatever fails after
// that is reported as INTERNAL_ERROR, so the real reason, such as an invalid f, must be looked up
// in the attached cause.
bool DiffieHellmanGroup::processMessage(const std::vector<uint8_t>& message) {
    if (message.empty() || message[0] != SSH_MSG_KEXDH_REPLY) return false;
    try {
        processReply(message);
        completeExchange();
    } catch (...) {
        throw SshException("Failed to read SSH_MSG_KEXDH_REPLY from message buffer", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
    return true;
}

void DiffieHellmanGroup::processReply(const std::vector<uint8_t>& message) {
    // Guards against a reply before init. After a finished reply agreement_ still exists but holds
    // no key pair, so a second one fails inside agree instead.
    if (!agreement_) throw common::util::IllegalStateException("SSH_MSG_KEXDH_REPLY before SSH_MSG_KEXDH_INIT");
    common::util::ByteArrayReader reader(std::span<const uint8_t>(message).subspan(1));
    hostKey_ = reader.readBinaryString();
    f_ = reader.readBigInteger();
    signature_ = reader.readBinaryString();
    if (Log::isDebugEnabled()) {
        Log::debug("Received f value {}", f_.toHex());
        const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(hostKey_);
        Log::debug("Host key: {}", common::publickey::SshKeyUtils::getFormattedKey(*key, ""));
        Log::debug("Signature: {}", common::util::Utils::bytesToHex(signature_));
    }
    // Must come before agree, which sets the peer's key with the library's check turned off.
    if (!common::ssh::components::DiffieHellmanGroups::verifyParameters(f_, p_))
        throw SshException("Key exchange detected invalid f value " + f_.toHex(), SshException::PROTOCOL_VIOLATION);
    secret_ = agreement_->agree(f_);
    agreement_->clear(); // the private value has done its work
    calculateExchangeHash();
}

// Makes a key pair and discards it without a transport, to show that the group and the library
// work together. A failure becomes an IOException with the original nested inside.
void DiffieHellmanGroup::test() {
    try {
        prepareKeyMaterial();
        agreement_->clear();
    } catch (const std::exception& e) {
        std::throw_with_nested(common::util::IOException(e.what()));
    }
}

} // namespace client::components
