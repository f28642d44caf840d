// The client's algorithm matrix against real servers started here on free
// loopback ports: one row per host-key algorithm, cipher, MAC and compression
// that a peer serves, each forced through the client's Kex, Ciphers and Macs
// keys and its host-key table. A row connects up to the answer to "none",
// checks what was negotiated, whether the sequence numbers were reset for
// strict key exchange and the server-sig-algs that reached the signature
// policy, then disconnects. Each row checks the host key under "strict" against
// a known_hosts file of its own.
#include "client/TransportProtocolClient.hpp"

#include "ClientPeerSupport.hpp"
#include "common/config/AdaptiveConfiguration.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/AES128Cbc.hpp"
#include "common/ssh/components/jce/AES192Cbc.hpp"
#include "common/ssh/components/jce/AES256Cbc.hpp"
#include "common/ssh/components/jce/BlowfishCbc.hpp"
#include "common/ssh/components/jce/TripleDesCbc.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/LivePeers.hpp"
#include "peers/ParamikoPeer.hpp"
#include "peers/ProftpdPeer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client_peer_test::ClientSession;
using client_peer_test::SSHD_SIGNATURES;
using common::ssh::components::SshCipherFactory;
using common::ssh::components::SshHmacFactory;
using peer_test::ProcessLogFile;

using CipherFactories = std::vector<std::shared_ptr<const SshCipherFactory>>;
using MacFactories = std::vector<std::shared_ptr<const SshHmacFactory>>;

// The peers of the matrix. Another peer adds its value here, a case to
// makePeer and its rows to the table.
enum class Peer { SSHD, LEGACY_SSHD, DROPBEAR, PROFTPD, PARAMIKO, PARAMIKO_BLANK_VERSION };

const char* peerName(Peer peer) {
    switch (peer) {
    case Peer::SSHD: return "sshd";
    case Peer::LEGACY_SSHD: return "legacy_sshd";
    case Peer::DROPBEAR: return "dropbear";
    case Peer::PROFTPD: return "proftpd";
    case Peer::PARAMIKO: return "paramiko";
    case Peer::PARAMIKO_BLANK_VERSION: return "paramiko_blank_version";
    }
    return "?";
}

// dropbear 2022.83's.
const std::set<std::string> DROPBEAR_SIGNATURES{"ssh-ed25519",
                                                "sk-ssh-ed25519@openssh.com",
                                                "ecdsa-sha2-nistp256",
                                                "ecdsa-sha2-nistp384",
                                                "ecdsa-sha2-nistp521",
                                                "sk-ecdsa-sha2-nistp256@openssh.com",
                                                "rsa-sha2-256",
                                                "ssh-rsa",
                                                "ssh-dss"};
// ProFTPD 1.3.8's mod_sftp.
const std::set<std::string> PROFTPD_SIGNATURES{"ssh-ed448",           "ssh-ed25519",         "rsa-sha2-256",
                                               "rsa-sha2-512",        "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                               "ecdsa-sha2-nistp521", "ssh-rsa",             "ssh-dss"};

struct Row {
    Peer peer;
    const char* kex;         // through Kex
    const char* hostKey;     // the one host-key algorithm the client offers
    const char* cipher;      // through Ciphers, both directions
    const char* mac;         // through Macs, both directions; null with an AEAD cipher
    const char* compression; // through Compressions, both directions
    CipherFactories extraCiphers; // added to this row's two cipher tables only
    MacFactories extraMacs;       // added to this row's two MAC tables only
    bool strict;                  // the peer offers strict key exchange
    const std::set<std::string>* signatures; // the peer's server-sig-algs, null when it sends none

    // peer_hostkey_cipher_mac[_compression], every character but letters and digits made "_".
    std::string name() const {
        std::string out = std::string(peerName(peer)) + "_" + hostKey + "_" + cipher + "_" + (mac ? mac : "aead");
        if (std::string(compression) != "none") out += std::string("_") + compression;
        for (auto& c : out)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return out;
    }
    friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name(); }
};

const char* const C25519 = "curve25519-sha256";
const char* const C25519_LIBSSH = "curve25519-sha256@libssh.org";

// The key-file type a peer needs for a host-key algorithm.
std::string keyTypeOf(const std::string& algorithm) {
    if (algorithm == "ssh-ed25519") return "ed25519";
    if (algorithm == "ssh-ed448") return "ed448";
    if (algorithm == "ecdsa-sha2-nistp256") return "ecdsa256";
    if (algorithm == "ecdsa-sha2-nistp384") return "ecdsa384";
    if (algorithm == "ecdsa-sha2-nistp521") return "ecdsa521";
    if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512" || algorithm == "ssh-rsa") return "rsa";
    if (algorithm == "ssh-dss") return "dsa";
    return algorithm;
}

// One peer for one row: started with the row's host key, its files in a
// scratch directory, stopped by its PID.
class MatrixPeer {
public:
    virtual ~MatrixPeer() = default;
    // Empty once it listens, else why not.
    virtual std::string start(const Row& row) = 0;
    virtual uint16_t port() const = 0;
    // ssh-keygen's SHA-256 fingerprint of the host key the row uses.
    virtual std::string hostKeyFingerprint() const = 0;
    virtual std::string log() const = 0;
    // What the peer logs once our DISCONNECT reached it, when it logs it at all.
    virtual std::optional<std::regex> disconnectLine() const = 0;
    // The identification the connection should show for the peer, when the row checks it.
    virtual std::optional<std::string> identification() const { return std::nullopt; }
    // Where the row's known_hosts line comes from: ssh-keyscan, the public key
    // made for the peer (a peer that serves one connection), or a first
    // "accept-new" connection (a key type ssh-keyscan does not know).
    enum class Trust { KEYSCAN, PUBLIC_LINE, FIRST_CONNECT };
    virtual Trust trust() const { return Trust::KEYSCAN; }
    virtual std::string publicLine() const { return ""; }
};

class SshdMatrixPeer final : public MatrixPeer {
public:
    explicit SshdMatrixPeer(bool legacy) : legacy_(legacy) {}
    std::string start(const Row& row) override {
        keyType_ = keyTypeOf(row.hostKey);
        sshd_.setHostKeys({keyType_});
        sshd_.setLegacy(legacy_);
        return sshd_.start();
    }
    uint16_t port() const override { return sshd_.port(); }
    std::string hostKeyFingerprint() const override { return sshd_.hostKeyFingerprint(keyType_); }
    std::string log() const override { return sshd_.log(); }
    std::optional<std::regex> disconnectLine() const override {
        return std::regex("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11: By Application");
    }

private:
    const bool legacy_;
    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer sshd_{dir_.path(), false, "LogLevel VERBOSE\n"};
    std::string keyType_;
};

class DropbearMatrixPeer final : public MatrixPeer {
public:
    std::string start(const Row& row) override {
        keyType_ = keyTypeOf(row.hostKey);
        // A DSS key never alone (see DropbearPeer).
        dropbear_.setHostKeys(keyType_ == "dsa" ? std::vector<std::string>{"dsa", "ed25519"}
                                                : std::vector<std::string>{keyType_});
        return dropbear_.start();
    }
    uint16_t port() const override { return dropbear_.port(); }
    std::string hostKeyFingerprint() const override { return dropbear_.hostKeyFingerprint(keyType_); }
    std::string log() const override { return dropbear_.log(); }
    std::optional<std::regex> disconnectLine() const override {
        return std::regex("Exit before auth from <127\\.0\\.0\\.1:[0-9]+>: \\(user '[^']*', 0 fails\\): Disconnect received");
    }

private:
    testsupport::ScratchDirectory dir_;
    testsupport::DropbearPeer dropbear_{dir_.path()};
    std::string keyType_;
};

// ProFTPD serves the Ed448 key with an Ed25519 one: with Ed448 keys alone it
// finds no usable host key.
class ProftpdMatrixPeer final : public MatrixPeer {
public:
    std::string start(const Row& row) override {
        keyType_ = keyTypeOf(row.hostKey);
        return proftpd_.start();
    }
    uint16_t port() const override { return proftpd_.port(); }
    std::string hostKeyFingerprint() const override { return proftpd_.hostKeyFingerprint(keyType_); }
    std::string log() const override { return proftpd_.log(); }
    std::optional<std::regex> disconnectLine() const override {
        return std::regex("client at 127\\.0\\.0\\.1 sent SSH_DISCONNECT message: By Application");
    }
    // ssh-keyscan knows no ssh-ed448.
    Trust trust() const override { return Trust::FIRST_CONNECT; }

private:
    testsupport::ScratchDirectory dir_;
    testsupport::ProftpdPeer proftpd_{dir_.path(), {"ed448", "ed25519"}};
    std::string keyType_;
};

// paramiko offers no strict key exchange; its Ed25519 key is the only one.
class ParamikoMatrixPeer final : public MatrixPeer {
public:
    // version: the server's identification line, empty for paramiko's own.
    explicit ParamikoMatrixPeer(std::string version) : version_(std::move(version)) {}
    std::string start(const Row&) override {
        testsupport::ParamikoPeer::Options options;
        options.version = version_;
        paramiko_ = std::make_unique<testsupport::ParamikoPeer>(options);
        return paramiko_->start();
    }
    uint16_t port() const override { return paramiko_->port(); }
    std::string hostKeyFingerprint() const override { return paramiko_->hostKeyFingerprint(); }
    std::string log() const override { return paramiko_ ? paramiko_->log() : ""; }
    std::optional<std::regex> disconnectLine() const override {
        return std::regex("Disconnect \\(code 11\\): By Application");
    }
    Trust trust() const override { return Trust::PUBLIC_LINE; }
    std::string publicLine() const override { return paramiko_->hostKeyLine(); }
    // Trimmed for display, while the hash takes the line as received.
    std::optional<std::string> identification() const override {
        if (version_.empty()) return std::nullopt;
        return version_.substr(0, version_.find_last_not_of(' ') + 1);
    }

private:
    const std::string version_;
    std::unique_ptr<testsupport::ParamikoPeer> paramiko_;
};

std::unique_ptr<MatrixPeer> makePeer(Peer peer) {
    switch (peer) {
    case Peer::SSHD: return std::make_unique<SshdMatrixPeer>(false);
    case Peer::LEGACY_SSHD: return std::make_unique<SshdMatrixPeer>(true);
    case Peer::DROPBEAR: return std::make_unique<DropbearMatrixPeer>();
    case Peer::PROFTPD: return std::make_unique<ProftpdMatrixPeer>();
    case Peer::PARAMIKO: return std::make_unique<ParamikoMatrixPeer>("");
    case Peer::PARAMIKO_BLANK_VERSION: return std::make_unique<ParamikoMatrixPeer>("SSH-2.0-paramiko_test ");
    }
    return nullptr;
}

// The attributes of the connection's EVENT_KEY_EXCHANGE_COMPLETE.
class KeyExchangeRecorder final : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) return;
        std::map<std::string, std::string> seen;
        for (const char* key : KEYS)
            if (const auto* value = event.getAttributeAs<std::string>(key)) seen[key] = *value;
        std::scoped_lock lock(mutex_);
        completed_.push_back(std::move(seen));
    }
    std::vector<std::map<std::string, std::string>> completed() {
        std::scoped_lock lock(mutex_);
        return completed_;
    }

    static constexpr const char* KEYS[] = {"USING_KEY_EXCHANGE",   "USING_PUBLICKEY",     "USING_CS_CIPHER",
                                           "USING_SC_CIPHERC",     "USING_CS_MAC",        "USING_SC_MAC",
                                           "USING_CS_COMPRESSION", "USING_SC_COMPRESSION"};

private:
    std::mutex mutex_;
    std::vector<std::map<std::string, std::string>> completed_;
};

// Forces the row's algorithms on the session's context: the extra factories
// join this context's tables only, then the Ciphers and Macs keys are read
// again with the row's names, and the host-key table keeps the row's one name.
void forceAlgorithms(const Row& row, ClientSession& session, testsupport::SettingsScope& settings) {
    auto& context = *session.context;
    for (const auto& factory : row.extraCiphers) {
        context.supportedCiphersCS().add(factory);
        context.supportedCiphersSC().add(factory);
    }
    for (const auto& factory : row.extraMacs) {
        context.supportedMacsCS().add(factory);
        context.supportedMacsSC().add(factory);
    }
    settings.set("zentrope.Ciphers", row.cipher);
    if (row.mac) settings.set("zentrope.Macs", row.mac);
    context.configureContext(*common::config::AdaptiveConfiguration::getConfiguration());
    context.supportedPublicKeys().order({row.hostKey});
}

// The "Resetting ... sequence ... to zero" DEBUG lines of strict key exchange at NEWKEYS.
int sequenceResets(const std::string& log) {
    static const std::regex line("Resetting (OUTGOING|INCOMING) sequence from [0-9]+ to zero");
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// The known_hosts file a row runs under "strict" with: the peer's key for
// [127.0.0.1]:port. Empty when written, else why not.
std::string recordHostKey(MatrixPeer& peer, const Row& row, const std::filesystem::path& file) {
    const std::string name = "[127.0.0.1]:" + std::to_string(peer.port());
    switch (peer.trust()) {
    case MatrixPeer::Trust::KEYSCAN: {
        // ssh-keyscan leaves DSA out unless asked.
        const std::string types = std::string(row.hostKey) == "ssh-dss" ? " -t dsa" : "";
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(peer.port()) + types +
                                                 " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) return "ssh-keyscan found no key";
        testsupport::writeFile(file, *out);
        return "";
    }
    case MatrixPeer::Trust::PUBLIC_LINE:
        testsupport::writeFile(file, name + " " + peer.publicLine());
        return "";
    case MatrixPeer::Trust::FIRST_CONNECT: {
        ClientSession first;
        first.useKnownHosts(file, "accept-new");
        first.context->supportedPublicKeys().order({row.hostKey});
        auto& future = first.connect(peer.port());
        if (!future.isSuccess()) return "the first connect failed: " + client_peer_test::errorOf(future).message;
        first.connection()->setDisconnectWait(10s);
        first.connection()->disconnect();
        if (!first.closed()) return "the first connection did not close";
        const auto bytes = testsupport::readFile(file);
        const std::string text(bytes.begin(), bytes.end());
        if (text.rfind(name + " " + row.hostKey + " ", 0) != 0) return "accept-new recorded " + text;
        return "";
    }
    }
    return "no way to trust the peer";
}

class ClientMatrix : public testing::TestWithParam<Row> {};

TEST_P(ClientMatrix, NegotiatesTheRowsAlgorithmsAndDisconnects) {
    const auto& row = GetParam();
    const auto peer = makePeer(row.peer);
    if (const auto problem = peer->start(row); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::ScratchDirectory logDir;
    const auto knownHosts = logDir.path() / "known_hosts";
    ASSERT_EQ(recordHostKey(*peer, row, knownHosts), "") << peer->log();
    ProcessLogFile log(logDir / "process.log");
    testsupport::SettingsScope settings;
    settings.set("zentrope.Kex", row.kex);
    settings.set("zentrope.Compressions", row.compression);
    ClientSession session;
    session.useKnownHosts(knownHosts); // strict
    forceAlgorithms(row, session, settings);
    const auto recorder = std::make_shared<KeyExchangeRecorder>();
    session.context->setConnectionEventListener(recorder);

    auto& future = session.connect(peer->port());
    ASSERT_TRUE(future.isDone()) << log.text();
    ASSERT_TRUE(future.isSuccess()) << client_peer_test::errorOf(future).message << "\n"
                                    << log.text() << "\n" << peer->log();
    // Completed by the first answer to "none", after SERVICE_ACCEPT.
    const std::string text = log.text();
    EXPECT_TRUE(log.has("Sent SSH_MSG_SERVICE_REQUEST ssh-userauth")) << text;
    EXPECT_TRUE(log.has("Starting Authentication Protocol")) << text;
    EXPECT_NE(text.find("SSH_MSG_USERAUTH_FAILURE received auths="), std::string::npos) << text;

    const auto completed = recorder->completed();
    ASSERT_EQ(completed.size(), 1u) << text;
    auto negotiated = completed.front();
    std::map<std::string, std::string> expected{{"USING_KEY_EXCHANGE", row.kex},
                                                {"USING_PUBLICKEY", row.hostKey},
                                                {"USING_CS_CIPHER", row.cipher},
                                                {"USING_SC_CIPHERC", row.cipher},
                                                {"USING_CS_COMPRESSION", row.compression},
                                                {"USING_SC_COMPRESSION", row.compression}};
    if (row.mac) {
        expected["USING_CS_MAC"] = row.mac;
        expected["USING_SC_MAC"] = row.mac;
    } else {
        // The lists still name a MAC, which an AEAD cipher leaves unused.
        EXPECT_EQ(negotiated.erase("USING_CS_MAC"), 1u);
        EXPECT_EQ(negotiated.erase("USING_SC_MAC"), 1u);
    }
    EXPECT_EQ(negotiated, expected);

    const auto connection = session.connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->getHostKey());
    const std::string fingerprint = peer->hostKeyFingerprint();
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_EQ(connection->getHostKey()->getFingerprint(), fingerprint);
    if (const auto identification = peer->identification()) {
        EXPECT_EQ(connection->getRemoteIdentification(), *identification);
    }

    // The extra factories reached this row's tables only, never the registry's.
    const auto& registry = session.context->getComponentManager();
    for (const auto& factory : row.extraCiphers) {
        EXPECT_FALSE(registry.supportedSsh2CiphersCS().contains(factory->getKeys().front()));
        EXPECT_FALSE(registry.supportedSsh2CiphersSC().contains(factory->getKeys().front()));
    }
    for (const auto& factory : row.extraMacs) {
        EXPECT_FALSE(registry.supportedHMacsCS().contains(factory->getKeys().front()));
        EXPECT_FALSE(registry.supportedHMacsSC().contains(factory->getKeys().front()));
    }

    EXPECT_EQ(sequenceResets(text), row.strict ? 2 : 0) << text;
    const auto policy = session.context->getPolicy<common::policy::SignaturePolicy>();
    EXPECT_EQ(policy->getSupportedSignatures(), row.signatures ? *row.signatures : std::set<std::string>{});
    if (std::string(row.compression) == "zlib@openssh.com") {
        EXPECT_TRUE(log.has("Deferring outgoing zlib@openssh.com compression until after authentication")) << text;
        EXPECT_TRUE(log.has("Deferring incoming zlib@openssh.com compression until after authentication")) << text;
    }
    if (std::string(row.compression) == "zlib") {
        // In force from NEWKEYS: the service request and "none" went compressed.
        EXPECT_EQ(text.find("Deferring"), std::string::npos) << text;
    }

    if (row.peer == Peer::DROPBEAR) {
        // dropbear re-keys before authentication: one in the middle, the same names again.
        EXPECT_TRUE(client_peer_test::rekeyOnce(session)) << log.text();
        const auto again = recorder->completed();
        ASSERT_EQ(again.size(), 2u) << log.text();
        EXPECT_EQ(again.back(), completed.front());
        EXPECT_EQ(sequenceResets(log.text()), 4) << log.text();
        EXPECT_EQ(connection->getHostKey()->getFingerprint(), fingerprint);
    }

    connection->setDisconnectWait(10s);
    connection->disconnect();
    EXPECT_TRUE(session.closed()) << log.text();
    if (const auto line = peer->disconnectLine()) {
        EXPECT_TRUE(testsupport::eventually([&] { return std::regex_search(peer->log(), *line); }, 10s))
            << peer->log();
    }
    EXPECT_TRUE(testsupport::eventually(
        [] { return client::SshClientContext::getConnectionManager().getConnectionCount() == 0; }, 10s));
}

// One Curve25519 connection to the port on the session's engine, in a context
// of its own: empty when the named method was negotiated and the connection
// closed again, else what went wrong.
std::string connectWithCurve25519(ClientSession& session, uint16_t port, const std::string& kex) {
    session.context = std::make_shared<client::SshClientContext>(session.engine, common::ssh::SecurityLevel::WEAK);
    session.context->setUsername(client_peer_test::localUser());
    session.context->setPreferredKeyExchange(session.context->supportedKeyExchanges().order({kex}));
    const auto recorder = std::make_shared<KeyExchangeRecorder>();
    session.context->setConnectionEventListener(recorder);
    auto& future = session.connect(port);
    if (!future.isDone()) {
        // Where it stopped, for the report.
        const auto transport = session.transport();
        return "the connect did not finish: transport state " +
               (transport ? std::to_string(static_cast<int>(transport->getTransportState())) +
                                ", strict " + std::to_string(transport->keyExchange().isStrict()) + ", queued " +
                                std::to_string(transport->queuedMessages())
                          : std::string("none"));
    }
    if (!future.isSuccess()) return "the connect failed: " + client_peer_test::errorOf(future).message;
    const auto completed = recorder->completed();
    if (completed.size() != 1u || completed.front().at("USING_KEY_EXCHANGE") != kex)
        return "another key exchange than " + kex;
    const auto connection = session.connection();
    connection->setDisconnectWait(10s);
    connection->disconnect();
    return session.closed() ? "" : "the connection did not close";
}

// Curve25519 against sshd 512 times, four connections at a time: K begins
// with a zero byte in about one handshake in 256, and a wrong encoding of K
// then fails the handshake (the odds of meeting one here are about 87 %).
TEST(ClientMatrixCurve25519, ConnectsAgainAndAgain) {
    constexpr int WORKERS = 4;
    constexpr int ROUNDS = 128; // per worker
    SshdMatrixPeer peer(false);
    const Row row{Peer::SSHD, C25519, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", "none",
                  {}, {}, true, &SSHD_SIGNATURES};
    if (const auto problem = peer.start(row); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::ScratchDirectory dir;
    ASSERT_EQ(recordHostKey(peer, row, dir.path() / "known_hosts"), "");
    // Once for every worker: the settings are the process's.
    testsupport::SettingsScope hostKeys;
    hostKeys.set(client::KnownHosts::FILE_SETTING, (dir.path() / "known_hosts").string());
    hostKeys.set(client::KnownHosts::POLICY_SETTING, "strict");
    std::vector<std::string> failures(WORKERS);
    std::atomic<int> connected{0};
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < WORKERS; ++w)
            workers.emplace_back([&, w] {
                ClientSession session; // one engine per worker
                for (int round = 0; round < ROUNDS && failures[w].empty(); ++round) {
                    const std::string problem =
                        connectWithCurve25519(session, peer.port(), round % 2 ? C25519_LIBSSH : C25519);
                    if (!problem.empty()) failures[w] = "round " + std::to_string(round) + ": " + problem;
                    else ++connected;
                }
            });
    }
    for (int w = 0; w < WORKERS; ++w) EXPECT_EQ(failures[w], "") << "worker " << w << "\n" << peer.log();
    EXPECT_EQ(connected.load(), WORKERS * ROUNDS);
    // sshd saw each of them end with our DISCONNECT.
    const std::regex line("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:11: By Application");
    const auto disconnects = [&] {
        const std::string log = peer.log();
        return std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    };
    EXPECT_TRUE(testsupport::eventually([&] { return disconnects() == WORKERS * ROUNDS; }, 10s, 100ms))
        << disconnects() << " disconnects logged";
}

Row sshd(const char* kex, const char* hostKey, const char* cipher, const char* mac,
         const char* compression = "none") {
    return {Peer::SSHD, kex, hostKey, cipher, mac, compression, {}, {}, true, &SSHD_SIGNATURES};
}
Row legacy(const char* kex, const char* hostKey, const char* cipher, const char* mac, CipherFactories extra = {}) {
    return {Peer::LEGACY_SSHD, kex, hostKey, cipher, mac, "none", std::move(extra), {}, true, &SSHD_SIGNATURES};
}
Row dropbear(const char* kex, const char* hostKey, const char* cipher, const char* mac,
             const char* compression = "none") {
    return {Peer::DROPBEAR, kex, hostKey, cipher, mac, compression, {}, {}, true, &DROPBEAR_SIGNATURES};
}

template <class F>
CipherFactories only() {
    return {std::make_shared<F>()};
}

namespace jce = common::ssh::components::jce;

// ProFTPD: its Ed448 host key throughout.
Row proftpd(const char* kex, const char* cipher, const char* mac, CipherFactories extra = {},
            const char* compression = "none") {
    return {Peer::PROFTPD, kex, "ssh-ed448", cipher, mac, compression, std::move(extra), {}, true, &PROFTPD_SIGNATURES};
}

// paramiko 2.12 knows only the libssh.org name of Curve25519. It sends EXT_INFO
// only when "ext-info-c" ends the client's list, where ours (as OpenSSH's)
// has "kex-strict-c-v00@openssh.com" after it: no server-sig-algs arrive.
Row paramiko(Peer peer, const char* cipher, const char* mac, CipherFactories extra = {}) {
    return {peer, C25519_LIBSSH, "ssh-ed25519", cipher, mac, "none", std::move(extra), {}, false, nullptr};
}

const std::vector<Row> ROWS{
    // sshd: each host-key type, each with a cipher of its own.
    sshd(C25519, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"),
    sshd(C25519_LIBSSH, "ecdsa-sha2-nistp256", "aes192-ctr", "hmac-sha2-256"),
    sshd(C25519, "ecdsa-sha2-nistp384", "aes256-ctr", "hmac-sha2-256"),
    sshd(C25519_LIBSSH, "ecdsa-sha2-nistp521", "aes128-gcm@openssh.com", nullptr),
    sshd(C25519, "rsa-sha2-256", "aes256-gcm@openssh.com", nullptr),
    sshd(C25519_LIBSSH, "rsa-sha2-512", "chacha20-poly1305@openssh.com", nullptr),
    // sshd: every MAC, plain and encrypt-then-MAC, under a CTR cipher.
    sshd(C25519, "ssh-ed25519", "aes128-ctr", "hmac-sha1"),
    sshd(C25519_LIBSSH, "ssh-ed25519", "aes128-ctr", "hmac-sha1-etm@openssh.com"),
    sshd(C25519, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
    sshd(C25519_LIBSSH, "ssh-ed25519", "aes128-ctr", "hmac-sha2-512"),
    sshd(C25519, "ssh-ed25519", "aes128-ctr", "hmac-sha2-512-etm@openssh.com"),
    sshd(C25519_LIBSSH, "ssh-ed25519", "aes128-ctr", "umac-64@openssh.com"),
    sshd(C25519, "ssh-ed25519", "aes128-ctr", "umac-64-etm@openssh.com"),
    sshd(C25519_LIBSSH, "ssh-ed25519", "aes128-ctr", "umac-128@openssh.com"),
    sshd(C25519, "ssh-ed25519", "aes128-ctr", "umac-128-etm@openssh.com"),
    // sshd: delayed compression, negotiated and held until authentication.
    sshd(C25519_LIBSSH, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", "zlib@openssh.com"),

    // The legacy sshd: the SHA-1 RSA and the DSA host keys, and the CBC ciphers
    // (which only these rows' tables hold) each with a legacy MAC.
    legacy(C25519, "ssh-rsa", "aes128-ctr", "hmac-sha2-256"),
    legacy(C25519_LIBSSH, "ssh-ed25519", "3des-cbc", "hmac-md5", only<jce::TripleDesCbc::TripleDesCbcFactory>()),
    legacy(C25519, "ssh-ed25519", "aes128-cbc", "hmac-md5-96", only<jce::AES128Cbc::AES128CbcFactory>()),
    legacy(C25519_LIBSSH, "ssh-ed25519", "aes192-cbc", "hmac-sha1-96", only<jce::AES192Cbc::AES192CbcFactory>()),
    legacy(C25519, "ssh-rsa", "aes256-cbc", "hmac-md5-etm@openssh.com", only<jce::AES256Cbc::AES256CbcFactory>()),
    legacy(C25519_LIBSSH, "ssh-dss", "aes128-ctr", "hmac-sha1"),

    // dropbear: its host-key types, ciphers, MACs and delayed compression.
    dropbear(C25519, "ssh-ed25519", "chacha20-poly1305@openssh.com", nullptr),
    dropbear(C25519_LIBSSH, "ecdsa-sha2-nistp256", "aes128-ctr", "hmac-sha1"),
    dropbear(C25519, "rsa-sha2-256", "aes256-ctr", "hmac-sha2-256"),
    dropbear(C25519_LIBSSH, "ssh-rsa", "aes128-ctr", "hmac-sha2-256"),
    dropbear(C25519, "ssh-dss", "aes256-ctr", "hmac-sha2-256"),
    dropbear(C25519, "ssh-ed25519", "aes256-ctr", "hmac-sha1", "zlib@openssh.com"),

    // ProFTPD: the Ed448 host key, AES-GCM and AES-CBC, "zlib" from the first
    // NEWKEYS, "ext-info-s" with EXT_INFO, and its legacy lists' blowfish-cbc
    // and hmac-ripemd160.
    proftpd(C25519, "aes128-gcm@openssh.com", nullptr),
    proftpd(C25519_LIBSSH, "aes256-gcm@openssh.com", nullptr, {}, "zlib"),
    proftpd(C25519, "aes128-cbc", "hmac-sha2-256", only<jce::AES128Cbc::AES128CbcFactory>()),
    proftpd(C25519_LIBSSH, "aes192-cbc", "hmac-sha1", only<jce::AES192Cbc::AES192CbcFactory>(), "zlib"),
    proftpd(C25519, "aes256-cbc", "hmac-sha2-512-etm@openssh.com", only<jce::AES256Cbc::AES256CbcFactory>()),
    proftpd(C25519_LIBSSH, "blowfish-cbc", "hmac-sha2-256", only<jce::BlowfishCbc::BlowfishCbcFactory>()),
    proftpd(C25519, "aes256-ctr", "hmac-ripemd160"),

    // paramiko, without strict key exchange: sequence numbers run on across NEWKEYS.
    paramiko(Peer::PARAMIKO, "aes128-ctr", "hmac-sha2-256"),
    paramiko(Peer::PARAMIKO, "aes192-ctr", "hmac-sha2-512"),
    paramiko(Peer::PARAMIKO, "aes256-ctr", "hmac-sha2-256-etm@openssh.com"),
    paramiko(Peer::PARAMIKO, "aes128-cbc", "hmac-sha2-512-etm@openssh.com", only<jce::AES128Cbc::AES128CbcFactory>()),
    paramiko(Peer::PARAMIKO, "aes256-cbc", "hmac-sha2-256", only<jce::AES256Cbc::AES256CbcFactory>()),
    paramiko(Peer::PARAMIKO, "aes192-cbc", "hmac-sha2-512", only<jce::AES192Cbc::AES192CbcFactory>()),
    // Its line ends in a blank, which the exchange hash keeps.
    paramiko(Peer::PARAMIKO_BLANK_VERSION, "aes128-ctr", "hmac-sha2-256"),
};

INSTANTIATE_TEST_SUITE_P(Rows, ClientMatrix, testing::ValuesIn(ROWS),
                         [](const auto& info) { return info.param.name(); });

} // namespace
