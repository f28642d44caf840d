#pragma once
// Diffie-Hellman group exchange (RFC 4419): the client asks for a group in a
// size range, checks what the server sends, and computes e and K on the
// library's key agreement or, for primes whose size is not a multiple of 64
// and under zentrope.dhBypassJCE, by plain exponentiation.
#include "client/SshKeyExchangeClient.hpp"
#include "client/SshKeyExchangeClientFactory.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::ssh { class SshContext; }

namespace client::components {

class DhKeyAgreement;
class PlainDh;

class DiffieHellmanGroupExchange : public client::SshKeyExchangeClient {
public:
    static constexpr int32_t SSH_MSG_KEX_DH_GEX_GROUP = 31;
    static constexpr int32_t SSH_MSG_KEX_DH_GEX_INIT = 32;
    static constexpr int32_t SSH_MSG_KEX_DH_GEX_REPLY = 33;
    static constexpr int32_t SSH_MSG_KEX_DH_GEX_REQUEST = 34;
    // No prime under this size is asked for or accepted.
    static constexpr int32_t MINIMUM_PRIME_BITS = 2048;

    // The prime sizes in bits that the library's DH accepted.
    struct PrimeRange {
        int32_t minimum = -1;
        int32_t maximum = -1;
    };
    // The sizes sent in the request, kept for the exchange hash.
    struct RequestSizes {
        uint32_t minimum = 0;
        uint32_t preferred = 0;
        uint32_t maximum = 0;
        bool operator==(const RequestSizes&) const = default;
    };

    ~DiffieHellmanGroupExchange() override;

    std::string getAlgorithm() const override { return name_; }
    // The provider of the key agreement; "" before initCrypto.
    std::string getProvider() const override;
    void init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport, const std::string& clientId,
              const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
              const std::vector<uint8_t>& serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> privateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> publicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    bool processMessage(const std::vector<uint8_t>& message) override;
    bool consumesMessage(int32_t id) const override {
        return id == SSH_MSG_KEX_DH_GEX_GROUP || id == SSH_MSG_KEX_DH_GEX_REPLY;
    }
    void test() override;
    // string V_C, V_S, I_C, I_S, K_S, uint32 min, n, max, mpint p, g, e, f, K.
    void calculateExchangeHash() override;

    // DEBUG "<label> size is <value>"; the value unchanged.
    static int64_t maybeLog(const std::string& label, int64_t value);

    // The supported range: probed once per process over the built-in primes,
    // and probed again on the next use after a failed probe. Threads that ask
    // while it runs wait for its result.
    static PrimeRange verifyDHPrimeThresholds();
    // The request for these settings within the supported range.
    static RequestSizes requestSizes(const orvanta::ssh::SshContext& context, const PrimeRange& range);

    // SSH_MSG_KEX_DH_GEX_REQUEST with the three sizes.
    static std::vector<uint8_t> requestMessage(const RequestSizes& sizes);

    // Test seam: the trial of one prime (throws when the library refuses it);
    // null restores the library's. Also forgets the probed range.
    static void setPrimeTrialForTests(std::function<void(const common::util::BigInteger& p)> trial);

    const common::util::BigInteger& getPrime() const noexcept { return p_; }
    const common::util::BigInteger& getGenerator() const noexcept { return g_; }
    const common::util::BigInteger& getE() const noexcept { return e_; }
    const common::util::BigInteger& getF() const noexcept { return f_; }
    const RequestSizes& getRequested() const noexcept { return requested_; }
    // Whether e and K come from plain exponentiation for this group.
    bool usesPlainPath() const noexcept { return plain_ != nullptr; }

protected:
    DiffieHellmanGroupExchange(std::string name, std::string hashAlgorithm, common::ssh::SecurityLevel level,
                               int32_t priority);

    void initCrypto();
    // As init without a transport: the crypto objects, the range, the sizes.
    void prepareRequest(const orvanta::ssh::SshContext& context);
    // The sizes as if they had been sent, with no context or probe.
    void useRequestSizes(const RequestSizes& sizes) { requested_ = sizes; }
    // GEX_GROUP: false for another id. Checks p and g, computes e; the init
    // message it returns is for the caller to post.
    bool exchangeGroup(const std::vector<uint8_t>& message, std::vector<uint8_t>& initPayload);
    // GEX_REPLY after its id up to H: false for another id.
    bool processReply(const std::vector<uint8_t>& message);

    void calculateE();
    void calculateEwithJCE();
    void calculateK();
    void calculateKwithJCE();

private:
    // Disconnects (when a transport is there) and throws after three bad e values.
    [[noreturn]] void failToGenerateE();

    const std::string name_;
    common::util::BigInteger p_;
    common::util::BigInteger g_;
    RequestSizes requested_;
    bool groupReceived_ = false;
    std::unique_ptr<DhKeyAgreement> agreement_;
    std::unique_ptr<PlainDh> plain_; // x is held here, cleared once K is known
};

} // namespace client::components
