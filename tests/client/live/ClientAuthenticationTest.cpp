// Public-key logins of SshClient against sshd and dropbear started here on
// free loopback ports, as the test user "sshtest":
// every key type from openssh-key-v1 files (plain and bcrypt-protected) and a
// PEM RSA file with DEK-Info; the reader's text for a wrong passphrase and for
// a protected file without a prompt, before any request; two keys where the
// server knows only the second; "AuthenticationMethods publickey,publickey";
// user certificates; a re-key before the login; a banner. Keys and
// certificates are made by ssh-keygen at test time.
#include "client/AuthenticationProtocolClient.hpp"
#include "client/KeyPairAuthenticator.hpp"
#include "client/PassphrasePrompt.hpp"
#include "client/PublicKeyAuthenticator.hpp"
#include "client/PrivateKeyFileAuthenticator.hpp"
#include "client/SshClient.hpp"
#include "client/SshClientContext.hpp"
#include "client/KnownHosts.hpp"
#include "client/TransportProtocolClient.hpp"

#include "ClientPeerSupport.hpp"
#include "client/UserKeySupport.hpp"
#include "LoginSupport.hpp"
#include "common/events/EventCodes.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "peers/LivePeers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::ssh::components::SshKeyPair;
using peer_test::ProcessLogFile;
namespace fs = std::filesystem;

using login_test::PASSPHRASE;
using login_test::USER;

// Counts matches that do not overlap; text without one gives 0. The pattern is a regular
// expression, so a dot or bracket in it is not literal.
int countMatches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    // The regex needs a name of its own, because the iterators keep a pointer to it while
    // std::distance walks from the first match to the end.
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Answers with the one shared passphrase whichever file it is asked about, so the same builder
// call serves plain and protected keys.
class FixedPrompt final : public client::PassphrasePrompt {
public:
    std::string getPasshrase(const std::string&) override { return PASSPHRASE; }
};

using login_test::DropbearAuthorizedKeys;
using login_test::UserKeys;

// getpwnam gives null both for an unknown user and for a failed lookup, and either one skips the
// test.
bool haveTestUser() { return ::getpwnam(USER) != nullptr; }

// The connection manager is reached through a static getter, so the count is not tied to one
// Login: call this only when no Login in scope still holds an open client. The wait leaves time
// for a connection to go after build() has thrown.
bool noClientConnections() {
    return testsupport::eventually(
        [] { return client::SshClientContext::getConnectionManager().getConnectionCount() == 0; }, 10s);
}

// sshd as the test user's server: the keys file and CA in the user keys'
// directory, a DEBUG2 log (each request's "querying" or "attempting" line).
struct Sshd {
    // Declared before peer, whose constructor takes its path. Members are destroyed in reverse
    // order, so the directory also outlives the peer.
    testsupport::ScratchDirectory dir;
    testsupport::SshdPeer peer;
    // config() runs while peer is being initialised, so the keys file is written before start()
    // can be called.
    explicit Sshd(const std::string& authorizedKeys, const std::string& extra = "")
        : peer(dir.path(), false, config(authorizedKeys, extra)) {}
    // Runs too for an Sshd that was built but never started, as in the dropbear passes below, so
    // stop() has to accept that.
    ~Sshd() { peer.stop(); }
    static std::string config(const std::string& lines, const std::string& extra) {
        // The process id and a counter keep one Sshd from overwriting the keys of another: with
        // process id 4242 the first two files are authorized_keys_4242_0 and
        // authorized_keys_4242_1.
        const auto file = UserKeys::get().dir() / ("authorized_keys_" + std::to_string(::getpid()) + "_" +
                                                   std::to_string(counter()++));
        testsupport::writeFile(file, lines);
        // Sets the whole mode to 0644 whatever the umask was. sshd opens the file with the rights
        // of the user who logs in, so others must be able to read it, and its StrictModes check
        // refuses a file that group or others can write.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        // sshd keeps the first value it reads for most keywords, so extra adds settings but does
        // not replace the two given here. Each line in extra has to bring its own newline.
        return "LogLevel DEBUG2\nAuthorizedKeysFile " + file.string() + "\n" + extra;
    }
    static int& counter() {
        // A plain int without a lock: build Sshd objects from one thread at a time.
        static int n = 0;
        return n;
    }
    std::string log() const { return peer.log(); }
};

// The known_hosts file of one client, made by ssh-keyscan for the port, under "strict".
class TrustedHost {
public:
    // Returns an empty string on success and otherwise the problem, for ASSERT_EQ to print. Call
    // it once the server listens, as the key is fetched from the port, and before build(), as the
    // strict policy takes only a host key that is already in the file. ssh-keyscan stops before
    // user authentication, so it adds no publickey lines to the logs counted below.
    std::string trust(uint16_t port) {
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(port) +
                                                 " 127.0.0.1 2>/dev/null");
        // A command that failed and one that printed nothing count alike, and the settings are
        // left untouched.
        if (!out || out->empty()) return "ssh-keyscan found no key on port " + std::to_string(port);
        testsupport::writeFile(dir_ / "known_hosts", *out);
        settings_.set(client::KnownHosts::FILE_SETTING, (dir_ / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        return "";
    }

private:
    testsupport::ScratchDirectory dir_;
    // Declared after dir_ and so destroyed before it: the directory outlives the settings object
    // that names a file in it.
    testsupport::SettingsScope settings_;
};

// An SshClient of the test user, built without authenticators, that then
// runs each authenticator handed to it; closed at the end.
class Login {
public:
    // The client is null when the build threw or never ran, and may be closed already; both are
    // skipped. The disconnect wait has to be set before close() for that close to use it.
    ~Login() {
        if (client && client->isConnectionOpen()) {
            client->getConnection()->setDisconnectWait(10s);
            client->close();
        }
    }
    // Returned by value, so that a test can add its own authenticators before building. It does
    // not set up known_hosts: call host.trust() first, as connect() does.
    client::SshClient::SshClientBuilder builder(uint16_t port) {
        auto b = client::SshClient::SshClientBuilder::create();
        b.withTarget("127.0.0.1", port).withUsername(USER).withConnectTimeout(20s);
        return b;
    }
    // Leaves a client that is connected but not signed in, since no authenticator was added; run()
    // does the signing in. An empty result means success, and only then may the other methods be
    // used, because they dereference client.
    std::string connect(uint16_t port) {
        if (auto problem = host.trust(port); !problem.empty()) return problem;
        try {
            client = builder(port).build();
        } catch (const std::exception& e) {
            return std::string("build failed: ") + e.what();
        }
        return "";
    }
    // The authenticator's success; its error, if it throws, in error.
    bool run(const std::shared_ptr<client::ClientAuthenticator>& authenticator) {
        // Cleared first so that the text of an earlier run does not linger. After a false result,
        // an empty error means the authenticator was refused without throwing.
        error.clear();
        try {
            return client->authenticate(authenticator, 30000);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }
    bool authenticated() const { return client->isAuthenticated(); }
    // Tells a login still under way from one that has ended: after a partial success
    // authenticated() is false and this is false too.
    bool authenticationDone() const { return client->getConnection()->getAuthenticatedFuture()->isDone(); }
    std::shared_ptr<client::AuthenticationProtocolClient> auth() const {
        return client->getContext()->getAuthenticationClient();
    }

    // Declared before client and so destroyed after it: the known_hosts file and its settings last
    // as long as the client does.
    TrustedHost host;
    std::shared_ptr<client::SshClient> client;
    std::string error;
};

std::shared_ptr<client::KeyPairAuthenticator> pairAuthenticator(std::vector<SshKeyPair> pairs) {
    return std::make_shared<client::KeyPairAuthenticator>(std::move(pairs));
}

// Each name is used for both the private key file and its public line. The sign-in test picks RSA
// keys by the prefix "rsa", so a new RSA file needs a name that begins with it.
const char* const KEY_FILES[] = {"ed25519",           "ed25519-protected",   "ecdsa-256",
                                 "ecdsa-256-protected", "ecdsa-384",         "ecdsa-384-protected",
                                 "ecdsa-521",         "ecdsa-521-protected", "rsa-3072",
                                 "rsa-3072-protected", "rsa-3072-pem"};

std::string allPublicLines() {
    std::string lines;
    // Nothing is put between the lines, so each publicLine() has to end with its own newline.
    for (const char* name : KEY_FILES) lines += UserKeys::get().publicLine(name);
    return lines;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would go on.
#define REQUIRE_TEST_USER()                                                                                          \
    if (!haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)"

// Every key file signs in; RSA with rsa-sha2-512 at sshd (its log) and
// rsa-sha2-256 at dropbear (our log), as their server-sig-algs allow.
TEST(ClientAuthenticationLive, KeyFilesSignInAtSshdAndDropbear) {
    REQUIRE_TEST_USER();
    const std::string lines = allPublicLines();
    for (const bool dropbear : {false, true}) {
        SCOPED_TRACE(dropbear ? "dropbear" : "sshd");
        // Built in both passes but started only in the sshd one; until then it is just a config
        // and a keys file.
        Sshd sshd(lines);
        testsupport::ScratchDirectory dropbearDir;
        testsupport::DropbearPeer dropbearPeer(dropbearDir.path());
        // Optional so that it exists in the dropbear pass alone; sshd gets the same lines through
        // its config. It is filled before the server starts.
        std::optional<DropbearAuthorizedKeys> keys;
        if (dropbear) keys.emplace(lines);
        const auto problem = dropbear ? dropbearPeer.start() : sshd.peer.start();
        // The skip leaves the whole test, so when sshd cannot start, the dropbear pass does not
        // run either.
        if (!problem.empty()) GTEST_SKIP() << problem;
        const uint16_t port = dropbear ? dropbearPeer.port() : sshd.peer.port();
        for (const char* name : KEY_FILES) {
            SCOPED_TRACE(name);
            testsupport::ScratchDirectory logDir;
            // A new log for each key, so that the count of 1 below covers this key's sign-in
            // alone. It is declared before login and so outlives it.
            ProcessLogFile log(logDir / "process.log");
            Login login;
            ASSERT_EQ(login.host.trust(port), "");
            auto builder = login.builder(port);
            builder.withPrivateKeyFile(UserKeys::get().key(name), std::make_shared<FixedPrompt>());
            try {
                login.client = builder.build();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what() << "\n" << log.text();
                // Goes on with the next key, so one bad file does not hide the results of the
                // others. The client is still null here and the Login destructor skips it.
                continue;
            }
            EXPECT_TRUE(login.authenticated());
            // The builder still holds the authenticator that withPrivateKeyFile() added. It is the
            // only one, hence index 0, and it knows which algorithm it signed with.
            const auto authenticator =
                std::dynamic_pointer_cast<client::PublicKeyAuthenticator>(builder.getAuthenticators().at(0));
            ASSERT_NE(authenticator, nullptr);
            // Only RSA has a choice to check: one key can sign with different hashes, while the
            // hash of an Ed25519 or ECDSA key follows from its type.
            if (std::string(name).starts_with("rsa")) {
                const char* expected = dropbear ? "rsa-sha2-256" : "rsa-sha2-512";
                EXPECT_EQ(authenticator->getSigningAlgorithm(), expected);
                EXPECT_EQ(log.count(std::string("Signing authentication request with ") + expected), 1) << log.text();
                if (!dropbear) {
                    // sshd writes its log from a process of its own, so the line may appear a
                    // little after the client has signed in.
                    EXPECT_TRUE(testsupport::eventually(
                        [&] { return sshd.log().find("attempting public key rsa-sha2-512 ") != std::string::npos; },
                        10s))
                        << sshd.log();
                }
            }
        }
        dropbearPeer.stop();
    }
}

// A wrong passphrase and a protected file without a prompt: the key-file
// reader's text, and no publickey request reaches the server.
TEST(ClientAuthenticationLive, WrongPassphraseAndMissingPromptSendNoRequest) {
    REQUIRE_TEST_USER();
    const std::string lines = allPublicLines();
    Sshd sshd(lines);
    if (const auto problem = sshd.peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    class WrongPrompt final : public client::PassphrasePrompt {
    public:
        std::string getPasshrase(const std::string&) override { return "not-the-passphrase"; }
    };
    // One protected file of each format: openssh-key-v1 and PEM with DEK-Info. With and without a
    // prompt that makes four attempts on one server.
    for (const char* name : {"ed25519-protected", "rsa-3072-pem"}) {
        for (const bool prompt : {true, false}) {
            SCOPED_TRACE(std::string(name) + (prompt ? " wrong passphrase" : " no prompt"));
            const auto key = UserKeys::get().key(name);
            std::string readerText;
            if (prompt) {
                try {
                    // The expected text comes from the reader itself, given the same wrong
                    // passphrase, so the test follows its wording for each format. If nothing were
                    // thrown here, readerText would stay empty.
                    user_key_test::parseKeyFile(key)->toKeyPair(std::string_view("not-the-passphrase"));
                } catch (const std::exception& e) {
                    readerText = e.what();
                }
            } else {
                readerText = "The passphrase supplied was invalid!";
            }
            Login login;
            ASSERT_EQ(login.host.trust(sshd.peer.port()), "");
            auto builder = login.builder(sshd.peer.port());
            // An empty pointer means no prompt. It is spelled with the base type so that both arms
            // of the conditional convert to the same type.
            builder.withPrivateKeyFile(key, prompt ? std::make_shared<WrongPrompt>()
                                                   : std::shared_ptr<client::PassphrasePrompt>());
            try {
                login.client = builder.build();
                ADD_FAILURE() << "built";
            } catch (const common::util::IOException& e) {
                EXPECT_EQ(std::string(e.what()), readerText);
            }
            // The key file failed before any request, yet the authenticator must be finished, or a
            // caller waiting on it would hang.
            EXPECT_TRUE(builder.getAuthenticators().at(0)->isDone());
            // login.client was never assigned, so closing the connection is the work of the failed
            // build() and not of the Login destructor.
            EXPECT_TRUE(noClientConnections());
        }
    }
    // Read after all four attempts. sshd logs the method of each request only at debug level, so
    // without the LogLevel line in the config a count of 0 would prove nothing.
    EXPECT_EQ(countMatches(sshd.log(), "method publickey"), 0) << sshd.log();
}

// Two keys, the server knowing only the second: two queries, one signed request.
TEST(ClientAuthenticationLive, TwoKeysWhereTheServerKnowsOnlyTheSecond) {
    REQUIRE_TEST_USER();
    auto& keys = UserKeys::get();
    Sshd sshd(keys.publicLine("ed25519"));
    if (const auto problem = sshd.peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    Login login;
    ASSERT_EQ(login.connect(sshd.peer.port()), "");
    // Keys are offered in the order of the list, so the one the server does not know comes first.
    const auto a = pairAuthenticator({user_key_test::loadPair(keys.key("ecdsa-256")),
                                      user_key_test::loadPair(keys.key("ed25519"))});
    EXPECT_TRUE(login.run(a)) << sshd.log();
    EXPECT_TRUE(login.authenticated());
    EXPECT_TRUE(testsupport::eventually([&] { return sshd.log().find("Accepted publickey") != std::string::npos; }));
    // Copied once the "Accepted" line is there; the queries and the signed request were logged
    // before it, so the counts work on a complete text.
    const std::string log = sshd.log();
    EXPECT_EQ(countMatches(log, "querying public key ecdsa-sha2-nistp256 "), 1) << log;
    EXPECT_EQ(countMatches(log, "querying public key ssh-ed25519 "), 1) << log;
    // This pattern names no algorithm and so counts signed requests for any key. One in all, and
    // one for ssh-ed25519 on the next line, leaves none for the ECDSA key. The space at the end of
    // the longer patterns keeps a longer algorithm name from matching.
    EXPECT_EQ(countMatches(log, "attempting public key "), 1) << log;
    EXPECT_EQ(countMatches(log, "attempting public key ssh-ed25519 "), 1) << log;
}

// "publickey,publickey": two keys sign in with a partial success between
// them; one key alone stops at the partial success, not authenticated.
TEST(ClientAuthenticationLive, TwoPublicKeyStepsNeedTwoKeys) {
    REQUIRE_TEST_USER();
    auto& keys = UserKeys::get();
    // Both keys are authorised because sshd does not accept the same key for both publickey steps.
    Sshd sshd(keys.publicLine("ed25519") + keys.publicLine("ecdsa-256"), "AuthenticationMethods publickey,publickey\n");
    if (const auto problem = sshd.peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    {
        // The inner block closes this connection at its end, which the connection count at the end
        // of the test relies on.
        Login login;
        ASSERT_EQ(login.connect(sshd.peer.port()), "");
        const auto a = pairAuthenticator({user_key_test::loadPair(keys.key("ed25519")),
                                          user_key_test::loadPair(keys.key("ecdsa-256"))});
        EXPECT_TRUE(login.run(a)) << sshd.log();
        EXPECT_TRUE(login.authenticated());
        EXPECT_TRUE(testsupport::eventually([&] { return sshd.log().find("Partial publickey") != std::string::npos; }))
            << sshd.log();
    }
    {
        // The authenticator stops at the partial success; not authenticated.
        Login login;
        ASSERT_EQ(login.connect(sshd.peer.port()), "");
        const auto one = pairAuthenticator({user_key_test::loadPair(keys.key("ed25519"))});
        // True although the login is not complete: the result is that of the authenticator, so a
        // caller has to check authenticated() as well.
        EXPECT_TRUE(login.run(one));
        EXPECT_EQ(one->getMethods(), std::vector<std::string>{"publickey"});
        EXPECT_EQ(login.auth()->getCompletedMethods(), std::vector<std::string>{"publickey"});
        EXPECT_FALSE(login.authenticationDone());
        EXPECT_FALSE(login.authenticated());
    }
    // Built with that one key: "Authentication failed", the connection closed.
    Login login;
    ASSERT_EQ(login.host.trust(sshd.peer.port()), "");
    auto builder = login.builder(sshd.peer.port());
    builder.addAuthenticator(pairAuthenticator({user_key_test::loadPair(keys.key("ed25519"))}));
    try {
        login.client = builder.build();
        ADD_FAILURE() << "built";
    } catch (const common::util::IOException& e) {
        EXPECT_STREQ(e.what(), "Authentication failed");
    }
    EXPECT_TRUE(noClientConnections());
}

// User certificates from a KeyPairAuthenticator whose pair holds the
// certificate: ed25519 and RSA (as rsa-sha2-512-cert-v01@openssh.com)
// accepted by sshd; expired, wrong-principal and other-CA ones refused and
// the next authenticator runs. Dropbear refuses every certificate so.
TEST(ClientAuthenticationLive, CertificatesAtSshdAndDropbear) {
    REQUIRE_TEST_USER();
    auto& keys = UserKeys::get();
    const auto ca = keys.key("ed25519-ca"), otherCa = keys.key("ed25519-otherca");
    const auto certKey = keys.key("ed25519-certkey"), rsaCertKey = keys.key("rsa-3072-certkey");
    testsupport::ScratchDirectory certs;
    // Each certificate gets its own copy of the key pair, because ssh-keygen writes the
    // certificate beside the public key under a name made from it. Four cases share certKey and
    // would otherwise overwrite one another's file.
    const auto copyKey = [&](const fs::path& key, const std::string& name) {
        const auto to = certs / name;
        fs::copy_file(key, to);
        fs::copy_file(key.string() + ".pub", to.string() + ".pub");
        return to;
    };
    const auto certified = [&](const std::string& name, const fs::path& key, const fs::path& by,
                               const std::string& principal, const std::string& validity) {
        const auto copy = copyKey(key, name);
        return user_key_test::certifiedPair(copy, user_key_test::certify(by, copy, principal, validity));
    };
    // The validity is relative to now: "-5m:+1h" began five minutes ago and ends in an hour, while
    // the "-2d:-1d" of the expired case ended yesterday.
    const SshKeyPair ed25519Cert = certified("ed", certKey, ca, USER, "-5m:+1h");
    const SshKeyPair rsaCert = certified("rsa", rsaCertKey, ca, USER, "-5m:+1h");
    const struct {
        const char* name;
        SshKeyPair pair;
        bool sshdAccepts;
    } CASES[] = {
        {"Ed25519", ed25519Cert, true},
        {"Rsa", rsaCert, true},
        {"Expired", certified("expired", certKey, ca, USER, "-2d:-1d"), false},
        {"WrongPrincipal", certified("principal", certKey, ca, "someone-else", "-5m:+1h"), false},
        {"OtherCa", certified("otherca", certKey, otherCa, USER, "-5m:+1h"), false},
    };
    // The only key authorised by itself. The certificate keys are not listed, so a login with one
    // of them can succeed only through the CA.
    const std::string plainLine = keys.publicLine("ed25519");
    for (const bool dropbear : {false, true}) {
        SCOPED_TRACE(dropbear ? "dropbear" : "sshd");
        Sshd sshd(plainLine, "TrustedUserCAKeys " + ca.string() + ".pub\n");
        testsupport::ScratchDirectory dropbearDir;
        testsupport::DropbearPeer dropbearPeer(dropbearDir.path());
        std::optional<DropbearAuthorizedKeys> authorized;
        if (dropbear) authorized.emplace(plainLine);
        const auto problem = dropbear ? dropbearPeer.start() : sshd.peer.start();
        if (!problem.empty()) GTEST_SKIP() << problem;
        for (const auto& c : CASES) {
            SCOPED_TRACE(c.name);
            testsupport::ScratchDirectory logDir;
            ProcessLogFile log(logDir / "process.log");
            Login login;
            // Connected without authenticators, so that the certificate and, after a refusal, the
            // plain key are tried on the same connection.
            ASSERT_EQ(login.connect(dropbear ? dropbearPeer.port() : sshd.peer.port()), "");
            const auto withCertificate = pairAuthenticator({c.pair});
            // True for Ed25519 and Rsa at sshd, and false for all five cases at dropbear.
            const bool accepted = !dropbear && c.sshdAccepts;
            EXPECT_EQ(login.run(withCertificate), accepted) << log.text();
            if (std::string(c.name) == "Rsa" && accepted) {
                // The certificate's own type names no SHA-2 hash, so the algorithm of the key
                // shows which signature the client settled on.
                EXPECT_EQ(withCertificate->getKey()->getAlgorithm(), "rsa-sha2-512-cert-v01@openssh.com");
                EXPECT_TRUE(testsupport::eventually([&] {
                    return sshd.log().find("attempting public key rsa-sha2-512-cert-v01@openssh.com") !=
                           std::string::npos;
                })) << sshd.log();
            }
            if (!accepted) {
                // The next authenticator runs and signs in with a plain key.
                EXPECT_TRUE(login.run(pairAuthenticator({user_key_test::loadPair(keys.key("ed25519"))})))
                    << login.error << "\n" << (dropbear ? dropbearPeer.log() : sshd.log()) << "\n" << log.text();
            }
            EXPECT_TRUE(login.authenticated());
        }
        // Two of the five certificates are accepted, with two log lines each, which makes the 4
        // below.
        if (!dropbear) {
            // Logged at the query and at the signed request of each accepted one.
            EXPECT_TRUE(testsupport::eventually(
                [&] { return countMatches(sshd.log(), "Accepted certificate ID \"test-user\"") == 4; }))
                << sshd.log();
            // A refused certificate fails at the query and no signed request follows, so its
            // reason is logged once and not twice.
            EXPECT_EQ(countMatches(sshd.log(), "Certificate invalid: expired"), 1);
            EXPECT_EQ(countMatches(sshd.log(), "Certificate invalid: name is not a listed principal"), 1);
        }
        dropbearPeer.stop();
    }
}

// A client-initiated re-key before the login: the signature data keeps the
// first exchange's session identifier, so dropbear accepts the key.
TEST(ClientAuthenticationLive, KeyLoginAfterARekeyAtDropbear) {
    REQUIRE_TEST_USER();
    auto& keys = UserKeys::get();
    DropbearAuthorizedKeys authorized(keys.publicLine("ed25519"));
    testsupport::ScratchDirectory dir;
    testsupport::DropbearPeer dropbear(dir.path());
    if (const auto problem = dropbear.start(); !problem.empty()) GTEST_SKIP() << problem;
    Login login;
    ASSERT_EQ(login.connect(dropbear.port()), "");
    const auto transport = login.client->getContext()->getTransport();
    ASSERT_NE(transport, nullptr);
    // Read before the re-key, so it is the value of the first exchange, to compare with the one
    // after.
    const auto sessionId = transport->keyExchange().getSessionIdentifier();
    const auto events = std::make_shared<transport_test::EventRecorder>();
    // Added before the re-key starts, or its completion could be missed. The first exchange ended
    // during connect(), so a count above 0 means the re-key.
    login.client->getConnection()->addEventListener(events);
    transport->testStartKeyExchange();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return events->count(common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) > 0; }, 20s));
    EXPECT_TRUE(login.client->isConnectionOpen());
    EXPECT_EQ(transport->keyExchange().getSessionIdentifier(), sessionId);
    EXPECT_TRUE(login.run(pairAuthenticator({user_key_test::loadPair(keys.key("ed25519"))}))) << dropbear.log();
    EXPECT_TRUE(login.authenticated());
    dropbear.stop();
}

// A banner before the answers is consumed; the login goes on.
TEST(ClientAuthenticationLive, BannerIsConsumed) {
    REQUIRE_TEST_USER();
    auto& keys = UserKeys::get();
    // Declared before sshd and so removed after it: sshd reads the banner file when a client logs
    // in, not when it starts.
    testsupport::ScratchDirectory bannerDir;
    testsupport::writeFile(bannerDir / "banner", "Authorised users only\n");
    Sshd sshd(keys.publicLine("ed25519"), "Banner " + (bannerDir / "banner").string() + "\n");
    if (const auto problem = sshd.peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::ScratchDirectory logDir;
    // Opened before the connect, so that a banner received while the client is being built is
    // counted too.
    ProcessLogFile log(logDir / "process.log");
    Login login;
    ASSERT_EQ(login.connect(sshd.peer.port()), "");
    EXPECT_TRUE(login.run(pairAuthenticator({user_key_test::loadPair(keys.key("ed25519"))})));
    EXPECT_TRUE(login.authenticated());
    EXPECT_GE(log.count("SSH_MSG_USERAUTH_BANNER received"), 1) << log.text();
}

} // namespace
