/*
 * Holds the common steps of a client key exchange: keeping its inputs, hashing them and closing it
 * with the transport. storeInitArguments comes first; calculateExchangeHash needs the host key,
 * e_, f_ and the secret as well. completeExchange does not compute the hash itself.
 */
#include "client/SshKeyExchangeClient.hpp"

#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <utility>

namespace client {

SshKeyExchangeClient::SshKeyExchangeClient(std::string hashAlgorithm, common::ssh::SecurityLevel level,
                                           int32_t priority)
    : securityLevel_(level), hashAlgorithm_(std::move(hashAlgorithm)), priority_(priority) {}

SshKeyExchangeClient::~SshKeyExchangeClient() = default;

// Drops leading zero bytes, then puts one back when the top bit is set, since the number would
// otherwise read as negative: 00 80 stays 00 80, 00 7F becomes 7F, and a zero or empty input gives
// an empty body.
common::util::SecureBytes SshKeyExchangeClient::toMpintBody(std::span<const uint8_t> unsignedValue) {
    std::size_t first = 0;
    while (first < unsignedValue.size() && unsignedValue[first] == 0) ++first;
    common::util::SecureBytes body;
    if (first == unsignedValue.size()) return body;
    body.reserve(unsignedValue.size() - first + 1);
    if (unsignedValue[first] & 0x80) body.push_back(0);
    body.insert(body.end(), unsignedValue.begin() + static_cast<std::ptrdiff_t>(first), unsignedValue.end());
    return body;
}

void SshKeyExchangeClient::storeInitArguments(const std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport>& transport,
                                              const std::string& clientId, const std::string& serverId,
                                              const std::vector<uint8_t>& clientKexInit,
                                              const std::vector<uint8_t>& serverKexInit) {
    transport_ = transport;
    clientId_ = clientId;
    serverId_ = serverId;
    clientKexInit_ = clientKexInit;
    serverKexInit_ = serverKexInit;
}

std::unique_ptr<common::ssh::components::Digest> SshKeyExchangeClient::newDigest() const {
    auto digests = common::ssh::components::ComponentManager::getInstance().supportedDigests().clone();
    return digests->getInstance(hashAlgorithm_);
}

void SshKeyExchangeClient::putHashPrefix(common::ssh::components::Digest& digest) const {
    digest.putString(clientId_);
    digest.putString(serverId_);
    // The order is part of the hash: client before server, the host key last, each with its length
    // in front.
    for (const auto* bytes : {&clientKexInit_, &serverKexInit_, &hostKey_}) {
        digest.putInt(static_cast<int64_t>(bytes->size()));
        digest.putBytes(*bytes);
    }
}

void SshKeyExchangeClient::putSecret(common::ssh::components::Digest& digest) const {
    // The bytes go in unchanged, so secret_ must already have the form toMpintBody gives.
    digest.putInt(static_cast<int64_t>(secret_.size()));
    digest.putBytes(secret_);
}

void SshKeyExchangeClient::calculateExchangeHash() {
    auto digest = newDigest();
    putHashPrefix(*digest);
    digest->putBigInteger(e_);
    digest->putBigInteger(f_);
    putSecret(*digest);
    exchangeHash_ = digest->doFinal();
}

void SshKeyExchangeClient::completeExchange() {
    const auto owner = transport();
    if (!owner) throw common::util::IllegalStateException("The key exchange has no transport");
    setHandledReply();
    // When the host key is turned down, no new keys are sent and nothing is thrown here.
    if (owner->verifyHostKey(*this))
        owner->sendNewKeys();
}

} // namespace client
