#pragma once
// The RSA key exchange of RFC 4432, shared by "rsa1024-sha1" and
// "rsa2048-sha256": the server sends a transient RSA key, the client picks K,
// sends it under RSAES-OAEP, and the server signs H.
#include "client/SshKeyExchangeClient.hpp"
#include "client/SshKeyExchangeClientFactory.hpp"
#include "common/util/SecureBytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace client::components {

class RsaKeyExchange : public client::SshKeyExchangeClient {
public:
    static constexpr int32_t SSH_MSG_KEXRSA_PUBKEY = 30;
    static constexpr int32_t SSH_MSG_KEXRSA_SECRET = 31;
    static constexpr int32_t SSH_MSG_KEXRSA_DONE = 32;

    // What one method fixes: its names and sizes, and both digests of its
    // OAEP padding side by side.
    struct Parameters {
        const char* name;
        const char* hashAlgorithm;
        int32_t priority;
        common::ssh::SecurityLevel level;
        std::size_t secretLength; // bytes of R
        const char* oaepDigest;   // the library's digest names
        const char* mgf1Digest;
    };

    ~RsaKeyExchange() override;

    std::string getAlgorithm() const override { return parameters_.name; }
    // The provider of the OAEP cipher; "" before init or test.
    std::string getProvider() const override { return provider_; }
    void init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport, const std::string& clientId,
              const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
              const std::vector<uint8_t>& serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> privateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> publicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // 30 and 32 are the method's; any other key-exchange id (30 to 49) ends
    // the exchange, and a 32 before the secret went is one of those. Ids
    // outside that range are not the method's: during a re-key they are the
    // connection's.
    bool processMessage(const std::vector<uint8_t>& message) override;
    bool consumesMessage(int32_t id) const override { return id == SSH_MSG_KEXRSA_PUBKEY || id == SSH_MSG_KEXRSA_DONE; }
    void test() override;
    // string V_C, V_S, I_C, I_S, K_S, K_T, the encrypted secret, then mpint K.
    void calculateExchangeHash() override;

    const Parameters& getParameters() const noexcept { return parameters_; }
    const std::vector<uint8_t>& getTransientKey() const noexcept { return transientKey_; }
    const std::vector<uint8_t>& getEncryptedSecret() const noexcept { return encryptedSecret_; }

protected:
    explicit RsaKeyExchange(const Parameters& parameters);

    void createCipher();
    // Message 30 without a transport: K_S, K_T, R, the encryption; the
    // payload of message 31 is returned.
    std::vector<uint8_t> processPublicKey(const std::vector<uint8_t>& message);
    // Message 32 up to H.
    void processDone(const std::vector<uint8_t>& message);

private:
    [[noreturn]] void failUnexpected(int id);

    const Parameters parameters_;
    std::string provider_;
    bool cipherReady_ = false;
    bool secretSent_ = false;
    std::vector<uint8_t> transientKey_;
    std::vector<uint8_t> encryptedSecret_;
};

} // namespace client::components
