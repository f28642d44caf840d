#pragma once
// X25519 key exchange with SHA-256 (RFC 8731) on our own Curve25519.
#include "client/SshKeyExchangeClient.hpp"
#include "client/SshKeyExchangeClientFactory.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace client::components {

class Curve25519SHA256Client : public client::SshKeyExchangeClient {
public:
    static constexpr const char* CURVE25519_SHA2 = "curve25519-sha256";
    static constexpr int32_t SSH_MSG_KEX_ECDH_INIT = 30;
    static constexpr int32_t SSH_MSG_KEX_ECDH_REPLY = 31;

    class Curve25519SHA256ClientFactory final : public client::SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<orvanta::ssh::SshKeyExchange> create() const override;
        std::vector<std::string> getKeys() const override { return {CURVE25519_SHA2}; }
    };

    Curve25519SHA256Client() : Curve25519SHA256Client(CURVE25519_SHA2) {}
    ~Curve25519SHA256Client() override;

    std::string getAlgorithm() const override { return name_; }
    std::string getProvider() const override { return ""; }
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

    const std::array<uint8_t, 32>& getClientPublic() const noexcept { return clientPublic_; }
    const std::vector<uint8_t>& getServerPublic() const noexcept { return serverPublic_; }

protected:
    explicit Curve25519SHA256Client(std::string name);

    // The private value from the secure random source, clamped, and Q_C.
    void generateKeyPair();
    // The same from a given value, so that a replay is deterministic.
    void useKeyPair(std::span<const uint8_t> privateValue);
    // Steps of the reply after its id: K_S, Q_S, signature; K; H.
    void processReply(const std::vector<uint8_t>& message);

private:
    const std::string name_;
    std::vector<uint8_t> serverPublic_;
    common::util::SecureBytes privateValue_; // wiped on destruction
    std::array<uint8_t, 32> clientPublic_{};
};

} // namespace client::components
