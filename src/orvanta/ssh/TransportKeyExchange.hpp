#pragma once
// The key exchange of one transport (RFC 4253 sections 7 to 9, with strict
// mode and RFC 8308): our KEXINIT and its lists, the server's and the
// negotiation over both, the method's start, the host-key check, the
// derivation and installation of the new keys in each direction, the
// server's NEWKEYS as the admission table judges it, the extension info, the
// compressors held back until authentication and the traffic limits that
// start a re-key. It does no I/O and reaches its transport only through Host,
// so a scripted host can drive a whole exchange.
//
// Locks: the names, lists, the method, the session identifier and the keys
// under mutex_ (a leaf); our KEXINIT and its lists under the host's outgoing
// lock, which also orders an exchange's start against the writer; each
// held-back compressor under its direction's lock of the host.
#include "orvanta/ssh/AdmittedMessages.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"
#include "orvanta/ssh/TransportProtocolHelper.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::config { class AdaptiveConfiguration; }
namespace common::events { class Event; }
namespace common::ssh::components { class SshCipher; class SshHmac; class SshPublicKey; }
namespace common::ssh::compression { class SshCompression; }
namespace common::sshd { class SshMessage; }

namespace orvanta::ssh {

class SshContext;
enum class PacketDirection : int32_t;

class TransportKeyExchange {
public:
    static constexpr const char* CHARSET_ENCODING = "UTF-8";
    static constexpr int32_t SSH_MSG_KEX_INIT = 20;
    static constexpr int32_t SSH_MSG_NEWKEYS = 21;
    static constexpr const char* STRICT_KEX_SERVER = "kex-strict-s-v00@openssh.com";

    // What the exchange needs of its transport.
    class Host {
    public:
        // An exchange from our side through the transport's own call, which
        // comes back to sendKexInit: every start, a re-key by the traffic
        // limits or in answer to the server's KEXINIT included, passes there.
        virtual void startKeyExchange() = 0;
        // A key-exchange message, posted as the method's are.
        virtual void sendKeyExchangeMessage(std::shared_ptr<common::sshd::SshMessage> message) = 0;
        // Our identification line, unless it is out already.
        virtual void sendIdentification() = 0;
        virtual void sendDisconnect(int32_t reason, const std::string& description) = 0;
        // DISCONNECT 2 with the text, which the connect attempt records; nothing
        // after the refused message is decoded.
        virtual void refuse(const char* description) = 0;
        // The host key was refused: the error recorded, input stopped, DISCONNECT 9.
        virtual void refuseHostKey(const std::exception_ptr& error) = 0;
        // New keys could not be made: no packet may pass under stale keys.
        virtual void keysFailed(const std::exception_ptr& error) = 0;

        // The outgoing lock (re-entrant: the writer starts a re-key under it)
        // and the incoming one; never held together.
        virtual std::recursive_mutex& outgoingLock() = 0;
        virtual std::mutex& incomingLock() = 0;
        // Whether the transport is open for an exchange to start.
        virtual bool exchangeMayStart() const = 0;
        // The key-exchange state entered; and whether it holds.
        virtual void exchangeStarted() = 0;
        virtual bool exchangeRunning() const = 0;
        // Under the outgoing lock, as the exchange ends: the first exchange
        // complete and the connected state, in one step.
        virtual void exchangeEnded() = 0;
        virtual bool firstExchangeComplete() const = 0;
        // Both directions use the new keys: the host's completion, which calls
        // complete below between its own steps.
        virtual void keysExchanged(const std::shared_ptr<SshKeyExchange>& method) = 0;
        // Our key-exchange queue emptied for a new exchange.
        virtual void clearKeyExchangeQueue() = 0;

        // The packet layer, each under its direction's lock.
        virtual void resetExchangeCounters() = 0;
        virtual void installDirectionKeys(PacketDirection direction,
                                          std::unique_ptr<common::ssh::components::SshCipher> cipher,
                                          std::unique_ptr<common::ssh::components::SshHmac> mac) = 0;
        virtual void installCompression(PacketDirection direction,
                                        std::unique_ptr<common::ssh::compression::SshCompression> compression) = 0;
        // The direction's sequence number set to zero; the old one.
        virtual uint64_t resetSequence(PacketDirection direction) = 0;
        virtual bool limitReached(PacketDirection direction, uint64_t bytes, uint64_t packets) = 0;

        // V_C and V_S: the lines without their CR LF.
        virtual std::string localIdentificationLine() const = 0;
        virtual std::string remoteIdentificationLine() const = 0;
        virtual std::shared_ptr<common::config::AdaptiveConfiguration> configuration() const = 0;
        // "host:port" of the server, for the text of a refusal.
        virtual std::string remoteEndpoint() const = 0;
        // What the method is started with; its lifetime is the host's.
        virtual std::shared_ptr<SshKeyExchange::Transport> methodTransport() = 0;
        // The source of the exchange's events, and their "CONNECTION".
        virtual const void* eventSource() const = 0;
        virtual void describeConnection(common::events::Event& event) const = 0;

    protected:
        ~Host() = default;
    };

    // SSH_MSG_KEXINIT: the payload built once per exchange, written unchanged.
    class KexInitMessage;
    // SSH_MSG_NEWKEYS, the single byte 21. Once written it marks its method's
    // exchange and installs the outgoing keys under the method's monitor.
    class NewKeysMessage;

    TransportKeyExchange(Host& host, std::shared_ptr<SshContext> context);
    ~TransportKeyExchange();
    TransportKeyExchange(const TransportKeyExchange&) = delete;
    TransportKeyExchange& operator=(const TransportKeyExchange&) = delete;

    // ---- The exchange ----------------------------------------------------
    // Starts an exchange from our side: the four counters reset, the
    // key-exchange state, and our KEXINIT posted unless this exchange already
    // has one. A failure to build or post it becomes a DISCONNECT (11 "Internal
    // error" for an SshException, 2 "Failed to create SSH_MSG_KEX_INIT" for an
    // IOException). Under the outgoing lock.
    void sendKexInit();
    // The server's KEXINIT: negotiation, the events, and the method started.
    // IOException on every failure.
    void takeKexInit(const std::vector<uint8_t>& message);
    // The admission of the next message by id, counting the packets before
    // the server's first KEXINIT; method is set to the running one when its
    // progress decided.
    Admission admit(uint8_t id, std::shared_ptr<SshKeyExchange>& method);
    // The server's NEWKEYS: the incoming keys, or the refusal.
    void takeNewKeys();
    // A message of the running method; false when it is not one.
    bool takeMethodMessage(const std::vector<uint8_t>& message);
    // SSH_MSG_EXT_INFO (RFC 8308): "server-sig-algs" merged into the context's
    // SignaturePolicy; the reader's IOException when the payload ends early.
    void takeExtensionInfo(const std::vector<uint8_t>& message);
    // Once H is computed and before NEWKEYS: K_S decoded as the negotiated
    // host-key algorithm and the signature over H verified with it; in a
    // re-key the key must also be the first exchange's (a certificate counts
    // as its plain key). True when it holds, the key then kept; false once the
    // host's refuseHostKey has handled the refusal.
    bool verifyHostKey(SshKeyExchange& method);
    // Posts NEWKEYS for the running method.
    void sendNewKeys();
    // The end of every exchange, from the host's completion: the KEXINIT
    // copies dropped, the host's end under the outgoing lock, the event.
    void complete();
    // A re-key once the direction's traffic passed the context's limits.
    void checkRekeyLimits(PacketDirection direction);
    // Our key-exchange message posted at nowMs (the host's clock): in a
    // re-key the wait for the server's NEWKEYS counts again from it. The
    // first exchange has the connect's bound and is not recorded. Under the
    // outgoing lock, which orders it against complete.
    void messagePosted(int64_t nowMs);
    // While a re-key waits for the server's NEWKEYS, when our last
    // key-exchange message was posted; none otherwise. Nothing the server
    // sends meanwhile (IGNORE, DEBUG) moves it.
    std::optional<int64_t> newKeysAwaitedSince() const;

    // ---- Rules the transport shares --------------------------------------
    // The client's list decides: the first local name that equals a piece of
    // the remote list (pieces trimmed; a list without "," is one untrimmed
    // name). IOException "Failed to negotiate a transport component from %s
    // and %s" and the failed-negotiation event when none does.
    std::string selectNegotiatedComponent(const std::string& localList, const std::string& remoteList) const;
    // IOException "Client sent invalid <what> value '<list>'" for a list that
    // is blank or commas only; the list otherwise.
    static std::string checkValidString(const std::string& what, const std::string& list);
    // The isolated-algorithm mode ("Isolate" and the five restrictions).
    void checkAlgorithms();
    // One derived key (RFC 4253 section 7.2) from the current method's K (as an
    // mpint), H and digest and the session identifier: whole digest blocks,
    // at least length bytes. IllegalStateException without a method or K.
    std::vector<uint8_t> makeSshKey(char letter, int32_t length) const;
    // The compressors held back until authentication installed; later calls
    // change nothing, and a held-back one installed afterwards is used at once.
    void enablePostAuthCompression();
    // A direction's keys and compression installed under its lock, a
    // compression delayed until authentication held back as above.
    void installKeys(PacketDirection direction, std::unique_ptr<common::ssh::components::SshCipher> cipher,
                     std::unique_ptr<common::ssh::components::SshHmac> mac,
                     std::unique_ptr<common::ssh::compression::SshCompression> compression);

    // ---- State -----------------------------------------------------------
    std::string getKeyExchangeAlgorithm() const;
    std::string getPublicKeyAlgorithm() const;
    std::string getCipherCS() const;
    std::string getCipherSC() const;
    std::string getMacCS() const;
    std::string getMacSC() const;
    std::string getCompressionCS() const;
    std::string getCompressionSC() const;
    std::shared_ptr<SshKeyExchange> getKeyExchange() const;
    bool isStrict() const noexcept { return strict_.load(); }
    bool isNewKeysReceived() const noexcept { return newKeysReceived_.load(); }
    std::vector<uint8_t> getSessionIdentifier() const;
    // As if a first exchange had produced it (tests without one).
    void setSessionIdentifier(std::vector<uint8_t> identifier);
    std::string getFirstRemotePublicKeys() const;
    std::vector<uint8_t> getLocalKexInit() const;
    std::shared_ptr<common::ssh::components::SshPublicKey> getVerifiedHostKey() const;
    // The host key the transport recorded (the client does after each exchange),
    // else null; the first recorded stays, as a re-key must present it anyway.
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() const;
    void setHostKey(std::shared_ptr<common::ssh::components::SshPublicKey> key);

private:
    IncomingPhase incomingPhase(const SshKeyExchange* method) const;
    void generateNewKeysOut();
    void generateNewKeysIn();
    void installDirection(PacketDirection direction); // under the direction's lock

    Host& host_;
    const std::shared_ptr<SshContext> context_;

    mutable std::mutex mutex_;
    std::optional<std::vector<uint8_t>> localKexInit_; // under the outgoing lock
    std::vector<std::string> localLists_;              // its name lists, under the outgoing lock
    std::vector<uint8_t> remoteKexInit_;
    std::string remoteKeyExchanges_, remotePublicKeys_, remoteCiphersCS_, remoteCiphersSC_, remoteMacsCS_,
        remoteMacsSC_, remoteCompressionsCS_, remoteCompressionsSC_;
    std::string firstRemotePublicKeys_; // kept for the client after later exchanges replace the lists
    std::string keyExchangeAlgorithm_, publicKeyAlgorithm_, cipherCS_, cipherSC_, macCS_, macSC_, compressionCS_,
        compressionSC_;
    std::shared_ptr<SshKeyExchange> method_;
    std::vector<uint8_t> sessionIdentifier_;
    std::shared_ptr<common::ssh::components::SshPublicKey> verifiedHostKey_;
    std::shared_ptr<common::ssh::components::SshPublicKey> firstHostKey_; // verified in the first exchange
    std::shared_ptr<common::ssh::components::SshPublicKey> hostKey_;

    std::atomic<bool> strict_{false};
    std::atomic<bool> newKeysReceived_{false}; // the server's first NEWKEYS
    std::atomic<uint64_t> packetsBeforeKexInit_{0};
    std::atomic<bool> newKeysAwaited_{false}; // a re-key of ours posted and its NEWKEYS not yet in
    std::atomic<int64_t> lastPosted_{0};      // the host's ms of our last key-exchange message
    std::atomic<bool> remoteKexInitSeen_{false};

    // Compressors waiting for authentication, each under its direction's lock.
    std::unique_ptr<common::ssh::compression::SshCompression> delayedOutgoingCompression_;
    std::unique_ptr<common::ssh::compression::SshCompression> delayedIncomingCompression_;
    std::atomic<bool> postAuthCompressionEnabled_{false};
};

} // namespace orvanta::ssh
