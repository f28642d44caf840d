#pragma once
// Diffie-Hellman over a fixed MODP group with generator 2 (RFC 4253 section 8,
// RFC 8268), on the library's key agreement; the base's exchange hash.
#include "client/SshKeyExchangeClient.hpp"
#include "client/SshKeyExchangeClientFactory.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace client::components {

class DhKeyAgreement;

class DiffieHellmanGroup : public client::SshKeyExchangeClient {
public:
    static constexpr int32_t SSH_MSG_KEXDH_INIT = 30;
    static constexpr int32_t SSH_MSG_KEXDH_REPLY = 31;

    ~DiffieHellmanGroup() override;

    std::string getAlgorithm() const override { return name_; }
    // The provider behind the key agreement; "" before the key material exists.
    std::string getProvider() const override;
    void init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport, const std::string& clientId,
              const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
              const std::vector<uint8_t>& serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> privateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> publicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    bool processMessage(const std::vector<uint8_t>& message) override;
    bool consumesMessage(int32_t id) const override { return id == SSH_MSG_KEXDH_REPLY; }
    void test() override;

    const common::util::BigInteger& getPrime() const noexcept { return p_; }
    const common::util::BigInteger& getE() const noexcept { return e_; }
    const common::util::BigInteger& getF() const noexcept { return f_; }

protected:
    DiffieHellmanGroup(std::string name, std::string hashAlgorithm, const common::util::BigInteger& p,
                       common::ssh::SecurityLevel level, int32_t priority);

    // The key pair in the group; e set from it.
    void prepareKeyMaterial();
    // SSH_MSG_KEXDH_INIT with e.
    std::vector<uint8_t> initMessage() const;
    // The reply after its id up to H: K_S, f, signature, the checks, K, H.
    void processReply(const std::vector<uint8_t>& message);

private:
    const std::string name_;
    const common::util::BigInteger p_;
    std::unique_ptr<DhKeyAgreement> agreement_;
};

} // namespace client::components
