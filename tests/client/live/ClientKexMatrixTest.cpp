// The key-exchange matrix: each row forces one method through the client's
// Kex key against a real server on loopback, signs the test user in with an
// Ed25519 key under a strict known_hosts file, and finds the negotiated name
// in the server's log (sshd's DEBUG, ProFTPD's SFTPLog) and in ours, which
// alone names it for dropbear and asyncssh; then one re-key runs the same
// method again, and 1 MB goes through `cat` and comes back with the same
// SHA-256 (ProFTPD runs no commands: an SFTP INIT is answered by VERSION
// there). Re-key rows send 5 MB through `cat` under a byte limit of 1024000,
// so each family re-keys several times with its own method under load. Each
// server is started once per program; asyncssh serves one client, so each of
// its rows starts one.
#include "client/SshClient.hpp"

#include "ClientPeerSupport.hpp"
#include "LoginSupport.hpp"
#include "SftpFraming.hpp"
#include "client/KnownHosts.hpp"
#include "client/SessionChannelNG.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "common/util/TestTime.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/AsyncsshPeer.hpp"
#include "peers/LivePeers.hpp"
#include "peers/ProftpdPeer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using login_test::USER;
using login_test::UserKeys;
using peer_test::ProcessLogFile;
namespace fs = std::filesystem;

enum class Peer { SSHD, SSHD_MODULI_3072, SSHD_MODULI_2080, LEGACY_SSHD, DROPBEAR, PROFTPD, ASYNCSSH };

const char* peerName(Peer peer) {
    switch (peer) {
    case Peer::SSHD: return "sshd";
    case Peer::SSHD_MODULI_3072: return "sshd_moduli_3072";
    case Peer::SSHD_MODULI_2080: return "sshd_moduli_2080";
    case Peer::LEGACY_SSHD: return "legacy_sshd";
    case Peer::DROPBEAR: return "dropbear";
    case Peer::PROFTPD: return "proftpd";
    case Peer::ASYNCSSH: return "asyncssh";
    }
    return "?";
}

const char* const USER_KEY = "ed25519";

int countMatches(const std::string& text, const std::regex& line) {
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
}

// SHA-256 over bytes fed in pieces.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256");
    }
    void update(std::span<const uint8_t> bytes) {
        if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256");
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) throw std::runtime_error("SHA-256");
        static const char DIGITS[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) (out += DIGITS[digest[i] >> 4]) += DIGITS[digest[i] & 15];
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// What came back from `cat`, and what went in.
struct CatRun {
    std::string problem; // empty when the command ran
    std::string sentDigest, receivedDigest;
    std::size_t received = 0;
    std::optional<int64_t> exitCode;
};

// Random bytes written to `cat` by another thread while this one reads them
// back, so neither window waits for the other side; EOF after the last write.
CatRun throughCat(client::SshClient& client, std::size_t size) {
    CatRun run;
    std::vector<uint8_t> data(size);
    if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) throw std::runtime_error("RAND_bytes");
    Sha256 sent;
    sent.update(data);
    run.sentDigest = sent.hex();

    const auto channel = client.openSessionChannel(20000);
    const auto exec = channel->executeCommand("cat");
    exec->waitFor(20000ms);
    if (!exec->isDone() || !exec->isSuccess()) {
        run.problem = "exec cat was not answered with success";
        channel->close();
        return run;
    }
    const auto input = channel->getInputStream();
    std::exception_ptr writeError;
    std::thread writer([&] {
        try {
            constexpr std::size_t CHUNK = 32768;
            const auto output = channel->getOutputStream();
            for (std::size_t at = 0; at < data.size(); at += CHUNK)
                output->write(std::span<const uint8_t>(data).subspan(at, std::min(CHUNK, data.size() - at)));
            output->close();
        } catch (...) {
            writeError = std::current_exception();
        }
    });
    Sha256 received;
    std::vector<uint8_t> buffer(65536);
    try {
        for (int64_t n; (n = input->read(buffer, 0, buffer.size())) >= 0;) {
            received.update(std::span<const uint8_t>(buffer).first(static_cast<std::size_t>(n)));
            run.received += static_cast<std::size_t>(n);
        }
    } catch (const std::exception& e) {
        run.problem = std::string("read: ") + e.what();
        channel->close(); // ends the writer's wait for window
    }
    writer.join();
    if (writeError && run.problem.empty()) {
        try {
            std::rethrow_exception(writeError);
        } catch (const std::exception& e) {
            run.problem = std::string("write: ") + e.what();
        }
    }
    run.receivedDigest = received.hex();
    channel->getCloseFuture()->waitFor(20000ms);
    run.exitCode = channel->getExitCode();
    return run;
}

// One server of the matrix, with the test user's key authorized.
class KexPeer {
public:
    virtual ~KexPeer() = default;
    virtual std::string start() = 0; // empty once it listens, else why not
    virtual uint16_t port() const = 0;
    virtual std::string log() const = 0;
    // How many times its log names the method as negotiated; none when it never does.
    virtual std::optional<int> negotiations(const std::string&) const { return std::nullopt; }
    // The known_hosts lines of its host keys for its port.
    virtual std::string knownHosts() const {
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(port()) +
                                                 " 127.0.0.1 2>/dev/null");
        return out ? *out : "";
    }
    // Held for the row: what the peer needs while a login runs.
    virtual std::shared_ptr<void> loginScope() { return nullptr; }
    // False for a server of SFTP alone.
    virtual bool runsCommands() const { return true; }
};

class SshdKexPeer final : public KexPeer {
public:
    SshdKexPeer(bool legacy, std::string moduliFile) : legacy_(legacy), moduli_(std::move(moduliFile)) {}
    std::string start() override {
        const auto keys = dir_.path() / "authorized_keys";
        testsupport::writeFile(keys, UserKeys::get().publicLine(USER_KEY));
        fs::permissions(keys, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        std::string config = "LogLevel DEBUG\nAuthorizedKeysFile " + keys.string() + "\n";
        if (!moduli_.empty()) config += "ModuliFile " + moduli_ + "\n";
        sshd_.emplace(dir_.path(), false, config);
        sshd_->setLegacy(legacy_);
        return sshd_->start();
    }
    uint16_t port() const override { return sshd_->port(); }
    std::string log() const override { return sshd_->log(); }
    std::optional<int> negotiations(const std::string& kex) const override {
        // Before authentication its child logs with " [preauth]", after it without.
        return countMatches(log(), std::regex("debug1: kex: algorithm: " + kex + "( \\[preauth\\])?\r?\n"));
    }

private:
    const bool legacy_;
    const std::string moduli_;
    testsupport::ScratchDirectory dir_;
    std::optional<testsupport::SshdPeer> sshd_;
};

class DropbearKexPeer final : public KexPeer {
public:
    std::string start() override { return dropbear_.start(); }
    uint16_t port() const override { return dropbear_.port(); }
    std::string log() const override { return dropbear_.log(); }
    // dropbear reads keys only from the user's own file, which rows take in turns.
    std::shared_ptr<void> loginScope() override {
        return std::make_shared<login_test::DropbearAuthorizedKeys>(UserKeys::get().publicLine(USER_KEY));
    }

private:
    testsupport::ScratchDirectory dir_;
    testsupport::DropbearPeer dropbear_{dir_.path()};
};

class ProftpdKexPeer final : public KexPeer {
public:
    std::string start() override {
        proftpd_.setAuthorizedKeys(USER, {UserKeys::get().key(USER_KEY).string() + ".pub"});
        return proftpd_.start();
    }
    uint16_t port() const override { return proftpd_.port(); }
    std::string log() const override { return proftpd_.log(); }
    std::optional<int> negotiations(const std::string& kex) const override {
        return countMatches(log(), std::regex("\\+ Session key exchange: " + kex + "\n"));
    }
    bool runsCommands() const override { return false; }

private:
    testsupport::ScratchDirectory dir_;
    testsupport::ProftpdPeer proftpd_{dir_.path(), {"ed25519"}};
};

class AsyncsshKexPeer final : public KexPeer {
public:
    explicit AsyncsshKexPeer(const std::string& kex) {
        const auto keys = dir_.path() / "authorized_keys";
        testsupport::writeFile(keys, UserKeys::get().publicLine(USER_KEY));
        testsupport::AsyncsshPeer::Options options;
        options.kex = {kex};
        options.authorizedKeys = keys;
        asyncssh_.emplace(options);
    }
    std::string start() override { return asyncssh_->start(); }
    uint16_t port() const override { return asyncssh_->port(); }
    std::string log() const override { return asyncssh_->log(); }
    std::string knownHosts() const override { return asyncssh_->knownHostsLine(); }
    testsupport::AsyncsshPeer& peer() { return *asyncssh_; }

private:
    testsupport::ScratchDirectory dir_;
    std::optional<testsupport::AsyncsshPeer> asyncssh_;
};

std::string fixture(const char* name) { return std::string(ZENTROPE_PEERS_DIR) + "/fixtures/" + name; }

std::unique_ptr<KexPeer> makePeer(Peer peer, const std::string& kex) {
    switch (peer) {
    case Peer::SSHD: return std::make_unique<SshdKexPeer>(false, "");
    case Peer::SSHD_MODULI_3072: return std::make_unique<SshdKexPeer>(false, fixture("moduli-3072"));
    case Peer::SSHD_MODULI_2080: return std::make_unique<SshdKexPeer>(false, fixture("moduli-2080"));
    case Peer::LEGACY_SSHD: return std::make_unique<SshdKexPeer>(true, "");
    case Peer::DROPBEAR: return std::make_unique<DropbearKexPeer>();
    case Peer::PROFTPD: return std::make_unique<ProftpdKexPeer>();
    case Peer::ASYNCSSH: return std::make_unique<AsyncsshKexPeer>(kex);
    }
    return nullptr;
}

// The servers that take many clients, each started on first use and stopped
// (by its PID, through its owner) when the program's tests end.
class SharedPeers final : public testing::Environment {
public:
    static SharedPeers* instance;
    void TearDown() override {
        std::scoped_lock lock(mutex_);
        peers_.clear();
    }
    // The peer and why it is not there (empty when it is).
    std::pair<KexPeer*, std::string> get(Peer peer) {
        std::scoped_lock lock(mutex_);
        if (auto it = peers_.find(peer); it != peers_.end()) return {it->second.peer.get(), it->second.problem};
        auto& entry = peers_[peer];
        entry.peer = makePeer(peer, "");
        entry.problem = entry.peer->start();
        return {entry.peer.get(), entry.problem};
    }

private:
    struct Entry {
        std::unique_ptr<KexPeer> peer;
        std::string problem;
    };
    std::mutex mutex_;
    std::map<Peer, Entry> peers_;
};
SharedPeers* SharedPeers::instance = static_cast<SharedPeers*>(testing::AddGlobalTestEnvironment(new SharedPeers));

struct Row {
    Peer peer;
    const char* kex;
    bool bypassLibrary = false; // zentrope.dhBypassJCE
    std::string name() const {
        std::string out = std::string(peerName(peer)) + "_" + kex + (bypassLibrary ? "_bypass" : "");
        for (auto& c : out)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return out;
    }
    friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name(); }
};

class ClientKexMatrix : public testing::TestWithParam<Row> {};

// The row's peer, started for it (asyncssh) or shared; a reason to skip when it is not there.
std::pair<KexPeer*, std::string> peerFor(Peer which, const char* kex, std::unique_ptr<KexPeer>& own) {
    if (which != Peer::ASYNCSSH) return SharedPeers::instance->get(which);
    own = makePeer(which, kex);
    auto problem = own->start();
    return {own.get(), std::move(problem)};
}

// The settings of a row's login: a strict known_hosts file with the peer's
// keys, the method forced, and our DEBUG log in a file of the row's own.
class RowLogin {
public:
    RowLogin(KexPeer& peer, const char* kex) : hostLines(peer.knownHosts()), peer_(peer), kex_(kex) {
        const auto knownHosts = dir_ / "known_hosts";
        testsupport::writeFile(knownHosts, hostLines);
        settings.set(client::KnownHosts::FILE_SETTING, knownHosts.string());
        settings.set(client::KnownHosts::POLICY_SETTING, "strict");
        settings.set("zentrope.Kex", kex);
        // An 8192-bit group's exchange, slow on a busy machine, must not meet the
        // 30 s we give a connection that has not signed in.
        settings.set("zentrope.IdleAuthenticationTimeout",
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(testsupport::scaled(30s)).count()));
        scope_ = peer.loginScope();
        before = peer.negotiations(kex).value_or(0);
        log_.emplace(dir_ / "process.log");
    }
    std::shared_ptr<client::SshClient> signIn() {
        return client::SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", peer_.port())
            .withUsername(USER)
            .withConnectTimeout(testsupport::scaled(30s))
            .withPrivateKeyFile(UserKeys::get().key(USER_KEY))
            .build();
    }
    const ProcessLogFile& log() const { return *log_; }
    int ourNegotiations() const { return log_->count("Negotiated Key Exchange: " + kex_); }
    // Every negotiation line we wrote, of any method.
    int allNegotiations() const {
        return countMatches(log_->text(), std::regex(" - Negotiated Key Exchange: [^\n]*\n"));
    }

    const std::string hostLines;
    testsupport::SettingsScope settings;
    int before = 0; // the peer's negotiations of the method before this row

private:
    KexPeer& peer_;
    const std::string kex_;
    testsupport::ScratchDirectory dir_;
    std::shared_ptr<void> scope_;
    std::optional<ProcessLogFile> log_;
};

void closeAndCheckTheServer(client::SshClient& client, KexPeer& peer, Peer which) {
    client.getConnection()->setDisconnectWait(10s);
    client.close();
    if (which == Peer::ASYNCSSH) {
        const auto report = dynamic_cast<AsyncsshKexPeer&>(peer).peer().finish();
        ASSERT_TRUE(report.present) << peer.log();
        EXPECT_TRUE(report.authenticated);
        EXPECT_EQ(report.user, std::optional<std::string>(USER));
        EXPECT_EQ(report.error, std::nullopt) << peer.log();
    }
    EXPECT_TRUE(testsupport::eventually(
        [] { return client::SshClientContext::getConnectionManager().getConnectionCount() == 0; }, 10s));
}

void expectIntact(const CatRun& run, std::size_t size, const std::string& logs) {
    ASSERT_EQ(run.problem, "") << logs;
    EXPECT_EQ(run.received, size) << logs;
    EXPECT_EQ(run.receivedDigest, run.sentDigest);
    EXPECT_EQ(run.exitCode, std::optional<int64_t>(0)) << logs;
}

TEST_P(ClientKexMatrix, SignsInWithAKeyAndReKeysOverTheRowsMethod) {
    const auto& row = GetParam();
    std::unique_ptr<KexPeer> own;
    const auto [peer, problem] = peerFor(row.peer, row.kex, own);
    if (!problem.empty()) GTEST_SKIP() << problem;
    RowLogin login(*peer, row.kex);
    ASSERT_FALSE(login.hostLines.empty()) << peer->log();
    if (row.bypassLibrary) login.settings.set("zentrope.dhBypassJCE", "true");
    const auto& log = login.log();
    const int before = login.before;

    std::shared_ptr<client::SshClient> client;
    try {
        client = login.signIn();
    } catch (const std::exception& e) {
        FAIL() << "build failed: " << e.what() << "\n" << log.text() << "\n" << peer->log();
    }
    EXPECT_TRUE(client->isAuthenticated()) << log.text() << "\n" << peer->log();
    EXPECT_EQ(log.count("Negotiated Key Exchange: " + std::string(row.kex)), 1) << log.text();
    if (peer->negotiations(row.kex)) {
        EXPECT_TRUE(testsupport::eventually([&] { return peer->negotiations(row.kex) == before + 1; }, 10s))
            << peer->log();
    }

    // The group exchange: the size the server chose and the path it took.
    const std::string kex = row.kex;
    if (kex.rfind("diffie-hellman-group-exchange", 0) == 0) {
        const int bits = row.peer == Peer::SSHD_MODULI_3072 ? 3072 : row.peer == Peer::SSHD_MODULI_2080 ? 2080 : 0;
        if (bits) {
            // sshd's moduli have the generator 2 or 5.
            const std::regex line(" - Received " + std::to_string(bits) + " bit DH prime with group [25]\n");
            EXPECT_EQ(countMatches(log.text(), line), 1) << log.text();
        }
        const std::string manual = "Performing DH e parameter calculation manually because ";
        EXPECT_EQ(log.has(manual + "it has been forced by system configuration"), row.bypassLibrary) << log.text();
        EXPECT_EQ(log.has(manual + "P bit length is not multiple of 64 [2080]"),
                  row.peer == Peer::SSHD_MODULI_2080 && !row.bypassLibrary)
            << log.text();
        EXPECT_TRUE(log.has("Completed key exchange calculations")) << log.text();
    }

    // One re-key in the middle, with IGNOREs queued behind it: the same
    // method again, on both sides.
    const auto transport = client->getContext()->getTransport();
    ASSERT_TRUE(transport);
    // These peers offer strict key exchange, under which only the method's own
    // messages may come before the server's first NEWKEYS: they all passed.
    if (row.peer != Peer::LEGACY_SSHD && row.peer != Peer::PROFTPD) {
        EXPECT_TRUE(transport->keyExchange().isStrict()) << log.text();
    }
    transport->testStartKeyExchange();
    transport->testPostIgnores(20, 1024);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return log.count("Negotiated Key Exchange: " + std::string(row.kex)) == 2; }, 20s))
        << log.text();
    EXPECT_TRUE(testsupport::eventually([&] { return transport->queuedMessages() == 0; }, 20s)) << log.text();
    EXPECT_TRUE(transport->isConnected()) << log.text() << "\n" << peer->log();
    if (peer->negotiations(row.kex)) {
        EXPECT_TRUE(testsupport::eventually([&] { return peer->negotiations(row.kex) == before + 2; }, 10s))
            << peer->log();
    }

    // Data under the new keys: 1 MB through cat, or SFTP's first packets.
    if (peer->runsCommands()) {
        constexpr std::size_t SIZE = 1024 * 1024;
        expectIntact(throughCat(*client, SIZE), SIZE, log.text() + "\n" + peer->log());
    } else {
        subsystem_test::SftpFraming sftp(client->getConnection());
        ASSERT_TRUE(sftp.start()) << peer->log();
        sftp.sendInit();
        EXPECT_EQ(sftp.readVersion(), 3) << peer->log();
        sftp.getSession()->close();
    }
    closeAndCheckTheServer(*client, *peer, row.peer);
}

const char* const ALL_METHODS[] = {
    "curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521", "diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
    "diffie-hellman-group14-sha256", "diffie-hellman-group15-sha512", "diffie-hellman-group16-sha512",
    "diffie-hellman-group17-sha512", "diffie-hellman-group18-sha512", "diffie-hellman-group-exchange-sha1",
    "diffie-hellman-group-exchange-sha256", "rsa1024-sha1", "rsa2048-sha256"};

std::vector<Row> rows() {
    std::vector<Row> out{
        {Peer::SSHD, "ecdh-sha2-nistp256"},
        {Peer::SSHD, "ecdh-sha2-nistp384"},
        {Peer::SSHD, "ecdh-sha2-nistp521"},
        {Peer::SSHD, "diffie-hellman-group14-sha256"},
        {Peer::SSHD, "diffie-hellman-group16-sha512"},
        {Peer::SSHD, "diffie-hellman-group18-sha512"},
        {Peer::SSHD, "diffie-hellman-group-exchange-sha256"},
        {Peer::SSHD, "diffie-hellman-group-exchange-sha256", true},
        {Peer::SSHD_MODULI_3072, "diffie-hellman-group-exchange-sha256"},
        {Peer::SSHD_MODULI_2080, "diffie-hellman-group-exchange-sha256"},
        {Peer::LEGACY_SSHD, "diffie-hellman-group1-sha1"},
        {Peer::LEGACY_SSHD, "diffie-hellman-group14-sha1"},
        {Peer::LEGACY_SSHD, "diffie-hellman-group-exchange-sha1"},
        {Peer::DROPBEAR, "ecdh-sha2-nistp256"},
        {Peer::DROPBEAR, "ecdh-sha2-nistp384"},
        {Peer::DROPBEAR, "ecdh-sha2-nistp521"},
        {Peer::DROPBEAR, "diffie-hellman-group14-sha256"},
        {Peer::DROPBEAR, "diffie-hellman-group14-sha1"},
        {Peer::PROFTPD, "diffie-hellman-group-exchange-sha1"},
        {Peer::PROFTPD, "diffie-hellman-group-exchange-sha256"},
        {Peer::PROFTPD, "rsa1024-sha1"},
    };
    // asyncssh: every method, group15, group17 and both RSA methods among them.
    for (const char* kex : ALL_METHODS) out.push_back({Peer::ASYNCSSH, kex});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientKexMatrix, testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name(); });

class ClientKexRekeyUnderLoad : public testing::TestWithParam<Row> {};

// Each direction re-keys after 1024000 bytes: 5 MB each way brings at least
// four re-keys while the data flows, every one with the row's method.
TEST_P(ClientKexRekeyUnderLoad, FiveMegabytesThroughCatReKeyWithTheSameMethod) {
    const auto& row = GetParam();
    std::unique_ptr<KexPeer> own;
    const auto [peer, problem] = peerFor(row.peer, row.kex, own);
    if (!problem.empty()) GTEST_SKIP() << problem;
    RowLogin login(*peer, row.kex);
    ASSERT_FALSE(login.hostLines.empty()) << peer->log();
    login.settings.set("zentrope.MaxNumBytesBeforeRekey", "1024000");
    const auto& log = login.log();
    const auto client = login.signIn();
    ASSERT_TRUE(client->isAuthenticated()) << log.text() << "\n" << peer->log();
    ASSERT_EQ(login.ourNegotiations(), 1) << log.text();

    constexpr std::size_t SIZE = 5 * 1024 * 1024;
    expectIntact(throughCat(*client, SIZE), SIZE, log.text() + "\n" + peer->log());
    // The server's last bytes count too: they may start one more re-key as the
    // channel closes, which then runs on, and a loaded machine stretches it.
    // Both logs are counted once our CLOSE is out and no exchange runs, so
    // each holds every exchange; one that never ends fails here.
    const auto transport = client->getContext()->getTransport();
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // The queue first: writing our last message may itself start an exchange.
            return transport->queuedMessages() == 0 &&
                   transport->getTransportState() == orvanta::ssh::TransportState::STATE_CONNECTED;
        },
        20s))
        << log.text() << "\n" << peer->log();
    const int negotiations = login.ourNegotiations();
    EXPECT_GE(negotiations, 5) << log.text();
    EXPECT_EQ(login.allNegotiations(), negotiations) << log.text();
    EXPECT_TRUE(transport->isConnected()) << log.text() << "\n" << peer->log();
    if (peer->negotiations(row.kex)) {
        EXPECT_TRUE(testsupport::eventually(
            [&] { return peer->negotiations(row.kex) == login.before + negotiations; }, 10s))
            << peer->log();
    }
    closeAndCheckTheServer(*client, *peer, row.peer);
}

// A family each: ECDH, a fixed group and the group exchange against sshd, RSA against asyncssh.
INSTANTIATE_TEST_SUITE_P(Rows, ClientKexRekeyUnderLoad,
                         testing::Values(Row{Peer::SSHD, "ecdh-sha2-nistp256"},
                                         Row{Peer::SSHD, "diffie-hellman-group14-sha256"},
                                         Row{Peer::SSHD, "diffie-hellman-group-exchange-sha256"},
                                         Row{Peer::ASYNCSSH, "rsa2048-sha256"},
                                         Row{Peer::ASYNCSSH, "rsa1024-sha1"}),
                         [](const auto& info) { return info.param.name(); });

} // namespace
