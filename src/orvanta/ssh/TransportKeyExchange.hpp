#pragma once
// The key-exchange state of one transport, beside the code that drives it
// (TransportKeyExchange.cpp): the KEXINIT payloads and name lists of both
// sides, the negotiated names, the running or last method, the session
// identifier, the host keys, the strict-mode marks and the compressors held
// back until authentication.
//
// Locks: the names, lists, the method, the session identifier and the keys
// under mutex (a leaf); our KEXINIT and its lists under the transport's
// outgoing lock, which also orders an exchange's start against the writer;
// each held-back compressor under its direction's lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::ssh::components { class SshPublicKey; }
namespace common::ssh::compression { class SshCompression; }

namespace orvanta::ssh {

class SshKeyExchange;

struct TransportKeyExchange {
    TransportKeyExchange();
    ~TransportKeyExchange();
    TransportKeyExchange(const TransportKeyExchange&) = delete;
    TransportKeyExchange& operator=(const TransportKeyExchange&) = delete;

    mutable std::mutex mutex;
    std::optional<std::vector<uint8_t>> localKexInit; // under the outgoing lock
    std::vector<std::string> localLists;              // its name lists, under the outgoing lock
    std::vector<uint8_t> remoteKexInit;
    std::string remoteKeyExchanges, remotePublicKeys, remoteCiphersCS, remoteCiphersSC, remoteMacsCS, remoteMacsSC,
        remoteCompressionsCS, remoteCompressionsSC;
    std::string firstRemotePublicKeys; // kept for the client after later exchanges replace the lists
    std::string keyExchangeAlgorithm, publicKeyAlgorithm, cipherCS, cipherSC, macCS, macSC, compressionCS,
        compressionSC;
    std::shared_ptr<SshKeyExchange> method;
    std::vector<uint8_t> sessionIdentifier;
    std::shared_ptr<common::ssh::components::SshPublicKey> verifiedHostKey;
    std::shared_ptr<common::ssh::components::SshPublicKey> firstHostKey; // verified in the first exchange
    std::shared_ptr<common::ssh::components::SshPublicKey> hostKey;

    std::atomic<bool> strict{false};
    std::atomic<bool> newKeysReceived{false}; // the server's first NEWKEYS
    std::atomic<uint64_t> packetsBeforeKexInit{0};
    std::atomic<bool> remoteKexInitSeen{false};

    // Compressors waiting for authentication, each under its direction's lock.
    std::unique_ptr<common::ssh::compression::SshCompression> delayedOutgoingCompression;
    std::unique_ptr<common::ssh::compression::SshCompression> delayedIncomingCompression;
    std::atomic<bool> postAuthCompressionEnabled{false};
};

} // namespace orvanta::ssh
