#pragma once
// A key-exchange method as the context's key-exchange table holds it, and as
// the transport drives it: started once per exchange by init, handed the
// server's key-exchange messages, then read for K, H and the host key.
#include "common/ssh/SecureComponent.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace common::ssh::components {
class SshPrivateKey;
class SshPublicKey;
} // namespace common::ssh::components

namespace common::sshd { class SshMessage; }

namespace orvanta::ssh {

class SshContext;

// init and processMessage run on the transport's incoming task, one call at a
// time. The NEWKEYS flags are written by the transport under monitor(), which
// both key installers hold, so exactly one of them sees the other's flag. One
// object serves one exchange, so its marks say where that exchange stands.
class SshKeyExchange : public common::ssh::SecureComponent {
public:
    // What a method reaches of the transport that runs it.
    class Transport {
    public:
        virtual ~Transport() = default;
        // keyExchange: the key-exchange queue once the first exchange completed.
        virtual void postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool keyExchange) = 0;
        virtual SshContext& getContext() = 0;
        virtual void disconnect(int32_t reason, const std::string& description) = 0;
        // K_S and the signature over H checked; false once the refusal is handled.
        virtual bool verifyHostKey(SshKeyExchange& method) = 0;
        // Posts SSH_MSG_NEWKEYS for the running method.
        virtual void sendNewKeys() = 0;
    };

    // The platform provider that serves the method, "" when none.
    virtual std::string getProvider() const = 0;

    // Stores what it is given and posts the method's first message with the
    // key-exchange flag. clientId and serverId are the identification lines
    // without their CR LF; the two KEXINIT payloads begin with their id 20.
    // The keys are always null and the two flags are not acted on.
    virtual void init(std::shared_ptr<Transport> transport, const std::string& clientId,
                      const std::string& serverId, const std::vector<uint8_t>& clientKexInit,
                      const std::vector<uint8_t>& serverKexInit,
                      std::shared_ptr<common::ssh::components::SshPrivateKey> privateKey,
                      std::shared_ptr<common::ssh::components::SshPublicKey> publicKey, bool firstPacketFollows,
                      bool useFirstPacket) = 0;
    // One message, id first; false when it is not the method's. On its last
    // message the method computes K and H, marks the reply handled, asks
    // Transport::verifyHostKey and, only when that answers true, calls
    // Transport::sendNewKeys.
    virtual bool processMessage(const std::vector<uint8_t>& message) = 0;
    // Whether id is one of the messages the method takes from the server.
    // Strict key exchange lets no other id of 30 to 49 through.
    virtual bool consumesMessage(int32_t id) const = 0;
    // Tries once, sending nothing, what the method needs of the cryptography.
    virtual void test() = 0;
    virtual void calculateExchangeHash() = 0;

    // K: the body of its mpint (minimal two's complement, big-endian).
    virtual std::vector<uint8_t> getSecret() const = 0;
    // H, the exchange hash.
    virtual std::vector<uint8_t> getExchangeHash() const = 0;
    // The name of the method's digest in the digest table ("SHA-256", ...).
    virtual std::string getHashAlgorithm() const = 0;
    // K_S and the signature blob over H, exactly as received.
    virtual std::vector<uint8_t> getHostKey() const = 0;
    virtual std::vector<uint8_t> getSignature() const = 0;

    // Set by the method once it has handled the server's reply (K and H are
    // known): only then may the server's NEWKEYS follow.
    bool hasHandledReply() const {
        std::scoped_lock lock(monitor_);
        return replyHandled_;
    }
    void setHandledReply() {
        std::scoped_lock lock(monitor_);
        replyHandled_ = true;
    }

    // ---- set by the transport under monitor() -------------------------------
    std::recursive_mutex& monitor() noexcept { return monitor_; }
    bool hasSentNewKeys() const noexcept { return sentNewKeys_; }
    void setSentNewKeys(bool sent) noexcept { sentNewKeys_ = sent; }
    bool hasReceivedNewKeys() const noexcept { return receivedNewKeys_; }
    void setReceivedNewKeys(bool received) noexcept { receivedNewKeys_ = received; }

private:
    mutable std::recursive_mutex monitor_;
    bool replyHandled_ = false;    // under monitor_
    bool sentNewKeys_ = false;     // under monitor_
    bool receivedNewKeys_ = false; // under monitor_
};

} // namespace orvanta::ssh
