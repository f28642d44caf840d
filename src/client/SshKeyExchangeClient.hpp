#pragma once
// The base of the client's key-exchange methods: the state one exchange
// gathers (V_C, V_S, I_C, I_S, K_S, the signature, K and H) and the exchange
// hash of the fixed-group Diffie-Hellman form (RFC 4253 section 8).
#include "common/ssh/SecurityLevel.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/SecureBytes.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace common::ssh::components { class Digest; }

namespace client {

// One object serves one exchange of one connection; init and processMessage
// run one at a time on the transport's incoming processing, so no lock.
class SshKeyExchangeClient : public orvanta::ssh::SshKeyExchange {
public:
    ~SshKeyExchangeClient() override;

    int32_t getPriority() const override { return priority_; }
    common::ssh::SecurityLevel getSecurityLevel() const override { return securityLevel_; }

    // H from the state into exchangeHash: string V_C, V_S, I_C, I_S, K_S,
    // mpint e, f, then K as its mpint body with the length in front.
    void calculateExchangeHash() override;

    std::vector<uint8_t> getSecret() const override { return {secret_.begin(), secret_.end()}; }
    std::vector<uint8_t> getExchangeHash() const override { return exchangeHash_; }
    std::vector<uint8_t> getHostKey() const override { return hostKey_; }
    std::vector<uint8_t> getSignature() const override { return signature_; }
    std::string getHashAlgorithm() const override { return hashAlgorithm_; }
    const std::string& getClientId() const noexcept { return clientId_; }
    const std::string& getServerId() const noexcept { return serverId_; }

    // The body of an mpint of an unsigned big-endian value: leading zero bytes
    // dropped, one 0x00 put in front of a top bit. Zero gives no bytes.
    static common::util::SecureBytes toMpintBody(std::span<const uint8_t> unsignedValue);

protected:
    SshKeyExchangeClient(std::string hashAlgorithm, common::ssh::SecurityLevel level, int32_t priority);

    // Keeps what init receives.
    void storeInitArguments(const std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport>& transport, const std::string& clientId,
                            const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
                            const std::vector<uint8_t>& serverKexInit);
    // A fresh digest of hashAlgorithm from the registry's digest table;
    // SshException "<name> is not supported" when the table lacks it.
    std::unique_ptr<common::ssh::components::Digest> newDigest() const;
    // Feeds string V_C, V_S, I_C, I_S and K_S: what every form starts with.
    void putHashPrefix(common::ssh::components::Digest& digest) const;
    // Feeds mpint K as the length of secret, then secret.
    void putSecret(common::ssh::components::Digest& digest) const;
    // After H is known: the transport checks the host key, and only a
    // key it accepts lets NEWKEYS go out.
    void completeExchange();

    std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport() const { return transport_.lock(); }

    common::util::SecureBytes secret_;
    std::vector<uint8_t> exchangeHash_;
    std::vector<uint8_t> hostKey_;
    std::vector<uint8_t> signature_;
    std::string clientId_;
    std::string serverId_;
    std::vector<uint8_t> clientKexInit_;
    std::vector<uint8_t> serverKexInit_;
    common::util::BigInteger e_;
    common::util::BigInteger f_;

private:
    const common::ssh::SecurityLevel securityLevel_;
    // The transport owns the method: a weak reference breaks the cycle.
    std::weak_ptr<orvanta::ssh::SshKeyExchange::Transport> transport_;
    const std::string hashAlgorithm_;
    const int32_t priority_;
};

} // namespace client
