#pragma once
// The settings from which SSH connections are made: the algorithm tables and
// preferences, packet and re-key limits, idle and keep-alive timing, the
// identification comments, the policies of the higher layers and the
// process-wide worker pool on which every connection's queues run.
#include "common/ssh/Context.hpp"
#include "common/ssh/SecurityLevel.hpp"
#include "common/ssh/components/ComponentFactory.hpp"
#include "orvanta/nio/ProtocolContext.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

namespace common::events { class EventListener; }
namespace common::ssh { class ExecutorService; }
namespace common::ssh::components {
class ComponentManager;
class SshCipher;
class SshHmac;
class SshPublicKey;
} // namespace common::ssh::components
namespace common::ssh::compression { class SshCompression; }
namespace orvanta::nio { class SshEngine; }

namespace orvanta::ssh {

class SshKeyExchange;

// The client writes the settings before it connects; the transport's tasks
// and the engine's threads read them while connections run, so each one
// written after construction is atomic (numbers, switches) or guarded by the
// context's lock (names, texts, policies). The tables have their own locks.
class SshContext : public orvanta::nio::ProtocolContext, public common::ssh::Context {
public:
    template <class T>
    using Table = common::ssh::components::ComponentFactory<T>;
    using CompressionTable = Table<common::ssh::compression::SshCompression>;

    static constexpr int64_t MINIMUM_TRANSFER_LIMIT = 1024000;
    static constexpr int32_t MINIMUM_PACKET_LIMIT = 100;

    ~SshContext() override;

    // The tables, each the context's own copy.
    Table<SshKeyExchange>& supportedKeyExchanges() { return checked(keyExchanges_); }
    Table<common::ssh::components::SshCipher>& supportedCiphersCS() { return checked(ciphersCS_); }
    Table<common::ssh::components::SshCipher>& supportedCiphersSC() { return checked(ciphersSC_); }
    Table<common::ssh::components::SshHmac>& supportedMacsCS() { return checked(macsCS_); }
    Table<common::ssh::components::SshHmac>& supportedMacsSC() { return checked(macsSC_); }
    Table<common::ssh::components::SshPublicKey>& supportedPublicKeys() { return checked(publicKeys_); }
    CompressionTable& supportedCompressionsCS() { return checked(compressionsCS_); }
    CompressionTable& supportedCompressionsSC() { return checked(compressionsSC_); }
    common::ssh::components::ComponentManager& getComponentManager() const noexcept { return componentManager_; }
    common::ssh::SecurityLevel getSecurityLevel() const noexcept { return securityLevel_; }

    // Preferred algorithms: the name KEXINIT lists first when its table holds it.
    std::string getPreferredCipherCS() const;
    void setPreferredCipherCS(std::string name);
    std::string getPreferredCipherSC() const;
    void setPreferredCipherSC(std::string name);
    std::string getPreferredMacCS() const;
    void setPreferredMacCS(std::string name);
    std::string getPreferredMacSC() const;
    void setPreferredMacSC(std::string name);
    std::string getPreferredCompressionCS() const;
    // IOException "<name> is not supported", the preference unchanged, for a
    // name that the direction's compression table does not hold.
    void setPreferredCompressionCS(std::string name);
    std::string getPreferredCompressionSC() const;
    void setPreferredCompressionSC(std::string name);
    std::string getPreferredPublicKey() const;
    std::string getPreferredKeyExchange() const;
    void setPreferredKeyExchange(std::string name);

    // Limits and timing.
    int32_t getMaximumPacketLength() const noexcept { return maximumPacketLength_.load(); }
    void setMaximumPacketLength(int32_t bytes) noexcept { maximumPacketLength_.store(bytes); }
    int64_t getKeyExchangeTransferLimit() const noexcept { return keyExchangeTransferLimit_.load(); }
    // IllegalArgumentException below 1024000, the limit unchanged.
    void setKeyExchangeTransferLimit(int64_t bytes);
    int64_t getKeyExchangePacketLimit() const noexcept { return keyExchangePacketLimit_.load(); }
    // IllegalArgumentException below 100, the limit unchanged.
    void setKeyExchangePacketLimit(int32_t packets);
    int32_t getIdleConnectionTimeoutSeconds() const noexcept { return idleConnectionTimeoutSeconds_.load(); }
    void setIdleConnectionTimeoutSeconds(int32_t seconds) noexcept { idleConnectionTimeoutSeconds_.store(seconds); }
    // The longest silence a wait for a server's answer allows (SFTP replies, SCP
    // reads, window space, channel input reads); 0: no bound but the idle one.
    int32_t getReplyTimeoutSeconds() const noexcept { return replyTimeoutSeconds_.load(); }
    void setReplyTimeoutSeconds(int32_t seconds) noexcept { replyTimeoutSeconds_.store(std::max(seconds, 0)); }
    int64_t getReplyTimeoutMs() const noexcept { return int64_t{replyTimeoutSeconds_.load()} * 1000; }
    int32_t getIdleAuthenticationTimeoutSeconds() const noexcept { return idleAuthenticationTimeoutSeconds_.load(); }
    void setIdleAuthenticationTimeoutSeconds(int32_t seconds) noexcept {
        idleAuthenticationTimeoutSeconds_.store(seconds);
    }
    int32_t getKeepAliveInterval() const noexcept { return keepAliveInterval_.load(); }
    void setKeepAliveInterval(int32_t seconds) noexcept { keepAliveInterval_.store(seconds); }
    int32_t getKeepAliveDataMaxLength() const noexcept { return keepAliveDataMaxLength_.load(); }
    void setKeepAliveDataMaxLength(int32_t bytes) noexcept { keepAliveDataMaxLength_.store(bytes); }
    bool isSendIgnorePacketOnIdle() const noexcept { return sendIgnorePacketOnIdle_.load(); }
    void setSendIgnorePacketOnIdle(bool on) noexcept { sendIgnorePacketOnIdle_.store(on); }
    int32_t getCompressionLevel() const noexcept { return compressionLevel_.load(); }
    void setCompressionLevel(int32_t level) noexcept { compressionLevel_.store(level); }
    int32_t getChannelLimit() const noexcept { return channelLimit_.load(); }
    void setChannelLimit(int32_t channels) noexcept { channelLimit_.store(channels); }
    int32_t getMinDHGroupExchangeKeySize() const noexcept { return minDHGroupExchangeKeySize_.load(); }
    void setMinDHGroupExchangeKeySize(int32_t bits) noexcept { minDHGroupExchangeKeySize_.store(bits); }
    int32_t getPreferredDHGroupExchangeKeySize() const noexcept { return preferredDHGroupExchangeKeySize_.load(); }
    void setPreferredDHGroupExchangeKeySize(int32_t bits) noexcept { preferredDHGroupExchangeKeySize_.store(bits); }
    int32_t getMaxDHGroupExchangeKeySize() const noexcept { return maxDHGroupExchangeKeySize_.load(); }
    void setMaxDHGroupExchangeKeySize(int32_t bits) noexcept { maxDHGroupExchangeKeySize_.store(bits); }
    int32_t getBacklog() const noexcept { return backlog_; }
    bool isSHA1SignaturesSupported() const noexcept { return sha1SignaturesSupported_.load(); }
    void setSHA1SignaturesSupported(bool on) noexcept { sha1SignaturesSupported_.store(on); }

    // The comments of the identification line: as stored, or with every
    // blank and then every "-" turned into "_" while sanitising is on.
    std::string getSoftwareVersionComments() const;
    void setSoftwareVersionComments(std::string comments);
    bool isSanitiseSoftwareVersionComments() const noexcept { return sanitiseSoftwareVersionComments_; }

    // The host-key list of KEXINIT: the names joined by ",", the preferred
    // public key moved to the front when present.
    std::string listPublicKeys(const std::vector<std::string>& names) const;
    // The host-key list offered in KEXINIT: listPublicKeys over the public-key
    // table's order. The client context may order it otherwise.
    virtual std::string getSupportedPublicKeys();

    // A listener added to every connection made with this context.
    std::shared_ptr<common::events::EventListener> getConnectionEventListener() const;
    void setConnectionEventListener(std::shared_ptr<common::events::EventListener> listener);

    // The socket engine the connections run on; decides where the worker
    // pool's shutdown is registered. Null when none was given.
    std::shared_ptr<orvanta::nio::SshEngine> getEngine() const;

    // The one pool of the process, shared by every context: made by the first
    // request, a cached pool that keeps at most 8 idle workers, each for 60 s. Its shutdown
    // is registered with the context's socket engine, or as a process shutdown
    // hook when the context has none; a request after a stop makes a new one.
    // IllegalStateException when it must be made while the process shuts down.
    std::shared_ptr<common::ssh::ExecutorService> getExecutorService() final;

    // Stops the pool at once and forgets it: queued work is dropped, running
    // work ends on its own. The shutdown hooks call it; tests may too.
    static void shutdownExecutorService();

    // Makes the executor the process's pool in place of the one kept, which
    // is stopped; no shutdown is registered for it. For a process that runs
    // the work itself (a stepped pool).
    static void useExecutorService(std::shared_ptr<common::ssh::ExecutorService> executor);

    // The context's policy of that type, made by its default constructor on the
    // first request and kept; concurrent first requests share one object.
    template <class T>
    std::shared_ptr<T> getPolicy() {
        std::scoped_lock lock(mutex_);
        auto& slot = policies_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return std::static_pointer_cast<T>(slot);
    }
    // Stores the policy under T, replacing the one kept before.
    template <class T>
    void setPolicy(std::shared_ptr<T> policy) {
        std::scoped_lock lock(mutex_);
        policies_[std::type_index(typeid(T))] = std::move(policy);
    }
    // Stores a policy under its own concrete type, as getPolicy of that type finds it.
    template <class T>
    void setPolicyOfDynamicType(const std::shared_ptr<T>& policy) {
        if (!policy) return;
        const std::type_index type(typeid(*policy));
        std::scoped_lock lock(mutex_);
        policies_[type] = std::dynamic_pointer_cast<void>(policy); // the most derived object
    }

protected:
    // Installs the algorithm registry and works over it at security level WEAK.
    SshContext();
    SshContext(common::ssh::components::ComponentManager& manager, common::ssh::SecurityLevel level);

    // The most derived constructor calls this once: it makes the key-exchange
    // table, has configureKeyExchanges fill it, copies the registry's tables,
    // restricts each to the security level (key exchanges, ciphers CS and SC,
    // MACs CS and SC, public keys), makes the two compression tables ("none",
    // then the compression providers in their order) and switches TCP
    // keep-alive and no-delay on. SshException "No algorithms supported" when
    // a table keeps nothing; IOException when the compressions cannot be loaded.
    void initializeTables();
    // Adds the methods of the client to the key-exchange table.
    virtual void configureKeyExchanges() = 0;

    void setEngine(std::shared_ptr<orvanta::nio::SshEngine> engine);

private:
    template <class P>
    static P& checked(const std::unique_ptr<P>& table) {
        if (!table) throwTablesMissing();
        return *table;
    }
    [[noreturn]] static void throwTablesMissing();

    common::ssh::components::ComponentManager& componentManager_;
    const common::ssh::SecurityLevel securityLevel_;

    std::unique_ptr<Table<SshKeyExchange>> keyExchanges_;
    std::unique_ptr<Table<common::ssh::components::SshCipher>> ciphersCS_;
    std::unique_ptr<Table<common::ssh::components::SshCipher>> ciphersSC_;
    std::unique_ptr<Table<common::ssh::components::SshHmac>> macsCS_;
    std::unique_ptr<Table<common::ssh::components::SshHmac>> macsSC_;
    std::unique_ptr<Table<common::ssh::components::SshPublicKey>> publicKeys_;
    std::unique_ptr<CompressionTable> compressionsCS_;
    std::unique_ptr<CompressionTable> compressionsSC_;

    mutable std::mutex mutex_; // the texts, the policies, the engine and the listener
    std::string preferredCipherCS_ = "aes256-ctr";
    std::string preferredCipherSC_ = "aes256-ctr";
    std::string preferredMacCS_ = "hmac-sha2-256";
    std::string preferredMacSC_ = "hmac-sha2-256";
    std::string preferredCompressionCS_ = "none";
    std::string preferredCompressionSC_ = "none";
    const std::string preferredPublicKey_ = "ssh-ed25519";
    std::string preferredKeyExchange_ = "sntrup761x25519-sha512";
    std::string softwareVersionComments_ = "ZentropeOrvanta";
    const bool sanitiseSoftwareVersionComments_ = true;
    std::map<std::type_index, std::shared_ptr<void>> policies_;
    std::shared_ptr<orvanta::nio::SshEngine> engine_;
    std::shared_ptr<common::events::EventListener> connectionListener_;

    std::atomic<int32_t> maximumPacketLength_{131328};
    std::atomic<int64_t> keyExchangeTransferLimit_{1073741824};
    std::atomic<int64_t> keyExchangePacketLimit_{2147483647};
    std::atomic<int32_t> idleConnectionTimeoutSeconds_{600};
    std::atomic<int32_t> replyTimeoutSeconds_{30};
    std::atomic<int32_t> idleAuthenticationTimeoutSeconds_{30};
    std::atomic<int32_t> keepAliveInterval_{30};
    std::atomic<int32_t> keepAliveDataMaxLength_{128};
    std::atomic<bool> sendIgnorePacketOnIdle_{false};
    std::atomic<int32_t> compressionLevel_{6};
    std::atomic<int32_t> channelLimit_{100};
    std::atomic<int32_t> minDHGroupExchangeKeySize_{2048};
    std::atomic<int32_t> preferredDHGroupExchangeKeySize_{2048};
    std::atomic<int32_t> maxDHGroupExchangeKeySize_{8192};
    const int32_t backlog_ = 50;
    std::atomic<bool> sha1SignaturesSupported_{true};
};

} // namespace orvanta::ssh
