#pragma once
// Elliptic-curve Diffie-Hellman of RFC 5656 over the NIST curves, on the
// library's EC key pairs and key agreement.
#include "client/SshKeyExchangeClient.hpp"
#include "client/SshKeyExchangeClientFactory.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace client::components {

class DiffieHellmanEcdh : public client::SshKeyExchangeClient {
public:
    static constexpr int32_t SSH_MSG_KEX_ECDH_INIT = 30;
    static constexpr int32_t SSH_MSG_KEX_ECDH_REPLY = 31;

    ~DiffieHellmanEcdh() override;

    std::string getAlgorithm() const override { return name_; }
    // The provider that made the key pair; "" before it exists.
    std::string getProvider() const override { return provider_; }
    void init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport, const std::string& clientId,
              const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
              const std::vector<uint8_t>& serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> privateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> publicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    bool processMessage(const std::vector<uint8_t>& message) override;
    bool consumesMessage(int32_t id) const override { return id == SSH_MSG_KEX_ECDH_REPLY; }
    void test() override;
    // string V_C, V_S, I_C, I_S, K_S, Q_C, Q_S, then mpint K.
    void calculateExchangeHash() override;

    const std::string& getCurve() const noexcept { return curve_; }
    const std::vector<uint8_t>& getClientPoint() const noexcept { return clientPoint_; }
    const std::vector<uint8_t>& getServerPoint() const noexcept { return serverPoint_; }

protected:
    DiffieHellmanEcdh(std::string name, std::string curve, std::string hashAlgorithm, int32_t priority);

    // The ephemeral key pair on the curve and Q_C.
    void prepareKeyMaterial();
    // The reply after its id up to H: K_S, Q_S, signature, K, H.
    void processReply(const std::vector<uint8_t>& message);

private:
    const std::string name_;
    const std::string curve_;
    std::string provider_;
    std::vector<uint8_t> serverPoint_;
    std::vector<uint8_t> clientPoint_;
    common::util::EvpPkeyPtr keyPair_; // its scalar is cleared when it goes
};

} // namespace client::components
