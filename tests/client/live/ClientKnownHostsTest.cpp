// The host key of real servers on loopback checked against known_hosts files
// that OpenSSH's own tools made or read (ssh-keyscan, ssh-keygen -H, -F, -l,
// -s): sshd with RSA, ECDSA and Ed25519 host keys and with host certificates,
// and dropbear. Every row has its own file in its own directory.
#include "client/KnownHosts.hpp"

#include "../HostCertificateSupport.hpp"
#include "ClientPeerSupport.hpp"
#include "common/publickey/SshPrivateKeyFile.hpp"
#include "common/publickey/SshPrivateKeyFileFactory.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"
#include "peers/LivePeers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;
using client::KnownHosts;
using client_peer_test::ClientSession;
using peer_test::ProcessLogFile;
using testsupport::runCommand;

// The whole file as one string, so that tests can compare known_hosts byte for byte before and
// after a connect.
std::string text(const std::filesystem::path& file) {
    const auto bytes = testsupport::readFile(file);
    return {bytes.begin(), bytes.end()};
}

// "type base64" of a .pub file, without its comment.
std::string publicKey(const std::filesystem::path& pub) {
    const std::string line = text(pub);
    // The second space ends the base64. "ssh-ed25519 AAAA me" has spaces at 11 and 16, so the
    // first 16 characters stay. A line without a comment has no second space, and the newline ends
    // it instead.
    const auto second = line.find(' ', line.find(' ') + 1);
    return line.substr(0, std::min(second, line.find('\n')));
}

// Runs a command for its success alone. The redirection is added at the end, so in a pipeline or a
// list of commands it would cover just the last one.
bool sh(const std::string& command) { return runCommand(command + " >/dev/null 2>&1").has_value(); }

// sshd with RSA, ECDSA and Ed25519 host keys (and what else the row adds) in
// a scratch directory of its own; stopped by its PID.
class Sshd {
public:
    // Returns "" on success, otherwise the reason, which the tests use as their skip message. Only
    // the RSA and ECDSA keys are made here; tests that ask for key("ed25519") rely on SshdPeer
    // having put one into the same directory.
    std::string start(const std::string& extra = "") {
        for (const char* type : {"rsa", "ecdsa"})
            if (!sh("/usr/bin/ssh-keygen -q -t " + std::string(type) + " -N '' -f " + key(type).string()))
                return "ssh-keygen failed";
        // Built only now because the configuration names key files that have to exist by the time
        // sshd reads it. The extra lines come last, after the HostKey lines.
        sshd_.emplace(dir.path(), false,
                      "LogLevel VERBOSE\nHostKey " + key("rsa").string() + "\nHostKey " + key("ecdsa").string() +
                          "\n" + extra);
        return sshd_->start();
    }
    // The peer is absent when key generation failed, hence the check. The stop comes before the
    // members are destroyed, so sshd is told to end while its directory still exists.
    ~Sshd() {
        if (sshd_) sshd_->stop();
    }
    // The type is just a part of the file name: the certificate test passes "cert" and gets
    // ssh_host_cert_key.
    std::filesystem::path key(const std::string& type) const { return dir / ("ssh_host_" + type + "_key"); }
    // Taken from ssh-keygen and not from the client's code, so a comparison with the client's
    // fingerprint has an independent side.
    std::string fingerprint(const std::string& type) const {
        return testsupport::sshKeygenFingerprint(key(type).string() + ".pub");
    }
    // Valid only after start() has created the peer: an empty optional is dereferenced otherwise.
    // The tests skip before they get here when start() reports a problem.
    uint16_t port() const { return sshd_->port(); }
    std::string name() const { return "[127.0.0.1]:" + std::to_string(port()); }
    std::string log() const { return sshd_->log(); }
    // sshd writes its log in its own time, so the log is read again on each try for up to 10
    // seconds.
    bool logHas(const std::regex& line) const {
        return testsupport::eventually([&] { return std::regex_search(log(), line); }, 10s);
    }

    // Declared before sshd_, so it is destroyed after it. Public because the tests keep their own
    // files here too.
    testsupport::ScratchDirectory dir;

private:
    std::optional<testsupport::SshdPeer> sshd_;
};

// The line sshd logs for a DISCONNECT with reason 9 and the client's text, which proves that the
// refusal reached the server. The port is the client's own and differs each time, so any digits
// match.
const std::regex DISCONNECT_NINE("Received disconnect from 127\\.0\\.0\\.1 port [0-9]+:9: The host key could not be verified\\.");

// The connect's outcome: the error's message when it failed.
struct Outcome {
    // A connect that is still pending counts as failed, just as one that ended in an error.
    bool success = false;
    std::string error;
    // Set for a refused connect too if a transport exists; the certificate rows check it in both
    // cases.
    std::string algorithm; // negotiated host-key algorithm
    // Empty when the connection holds no host key.
    std::string fingerprint;
};

// Connects, copies what the tests compare, and then disconnects, so each call leaves a finished
// connection behind. The copies are taken first because they are read from the live transport and
// connection.
Outcome connect(ClientSession& session, uint16_t port) {
    auto& future = session.connect(port);
    Outcome out;
    out.success = future.isDone() && future.isSuccess();
    out.error = client_peer_test::errorOf(future).message;
    // The transport may be missing after an early failure; the algorithm then stays empty.
    if (const auto t = session.transport()) out.algorithm = t->keyExchange().getPublicKeyAlgorithm();
    if (const auto c = session.connection(); c && c->getHostKey()) out.fingerprint = c->getHostKey()->getFingerprint();
    if (const auto c = session.connection()) {
        c->setDisconnectWait(10s);
        c->disconnect();
    }
    return out;
}

// ---- Files from ssh-keyscan, plain and hashed --------------------------------

struct KeyscanCase {
    // Used as the test name, so letters, digits and underscores only.
    const char* name;
    const char* types;     // ssh-keyscan -t, "" for every type
    bool hashed;           // then ssh-keygen -H -f
    // Follows from the recorded types: with a single type in the file the client has to ask for
    // that one, and with every type recorded it settles on Ed25519.
    const char* algorithm; // negotiated
    const char* key;       // whose fingerprint is the server's
    friend void PrintTo(const KeyscanCase& c, std::ostream* os) { *os << c.name; }
};

class ClientKnownHostsKeyscan : public testing::TestWithParam<KeyscanCase> {};

// Records the running server's keys with ssh-keyscan, hashes the names if the row says so, and
// connects. The negotiated algorithm shows that the file steers what the client asks for, and the
// fingerprint shows which key was accepted.
TEST_P(ClientKnownHostsKeyscan, AFileFromSshKeyscanIsAcceptedForEachHostKeyType) {
    const auto& c = GetParam();
    Sshd server;
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    ProcessLogFile log(server.dir / "process.log");
    ClientSession session;
    ASSERT_EQ(session.trustKeyscan(server.port(), c.types), "");
    if (c.hashed) {
        ASSERT_TRUE(sh("/usr/bin/ssh-keygen -H -f " + session.knownHostsFile().string()));
        const std::string hashed = text(session.knownHostsFile());
        // Makes sure that the hashing took place: the plain name is gone and the hash marker is
        // there. Otherwise a hashed row could pass on plain lines.
        ASSERT_EQ(hashed.find(server.name()), std::string::npos) << hashed;
        ASSERT_NE(hashed.find("|1|"), std::string::npos) << hashed;
    }
    const auto out = connect(session, server.port());
    ASSERT_TRUE(out.success) << out.error << "\n" << log.text();
    EXPECT_EQ(out.algorithm, c.algorithm);
    EXPECT_EQ(out.fingerprint, server.fingerprint(c.key));
    if (std::string(c.key) == "rsa") {
        // Only the RSA key recorded: KEXINIT asks for it first, SHA-2 signatures before SHA-1.
        EXPECT_NE(log.text().find(" - Local Public Keys: rsa-sha2-512,rsa-sha2-256,ssh-rsa,"), std::string::npos)
            << log.text();
    }
}

// The hashed rows expect the same algorithm and key as their plain counterparts: hashing changes
// how the name is found, not what is negotiated.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClientKnownHostsKeyscan,
    testing::Values(KeyscanCase{"ed25519", "ed25519", false, "ssh-ed25519", "ed25519"},
                    KeyscanCase{"ecdsa", "ecdsa", false, "ecdsa-sha2-nistp256", "ecdsa"},
                    KeyscanCase{"rsa", "rsa", false, "rsa-sha2-512", "rsa"},
                    KeyscanCase{"every_type", "", false, "ssh-ed25519", "ed25519"},
                    KeyscanCase{"every_type_hashed", "", true, "ssh-ed25519", "ed25519"},
                    KeyscanCase{"ecdsa_hashed", "ecdsa", true, "ecdsa-sha2-nistp256", "ecdsa"},
                    KeyscanCase{"rsa_hashed", "rsa", true, "rsa-sha2-512", "rsa"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals and the policies -----------------------------------------------

// Another key recorded for the host: refused as changed before NEWKEYS, the
// error's fingerprint as ssh-keygen -l gives it, and sshd sees reason 9.
TEST(ClientKnownHosts, ADifferentRecordedKeyIsRefusedAsChanged) {
    Sshd server;
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    ClientSession session;
    // A key that sshd is never given. It is of the type the server's own key has, so the recorded
    // line and the offered key differ in the key alone.
    const auto other = server.dir / "other";
    ASSERT_TRUE(sh("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + other.string()));
    const std::string file = server.name() + " " + publicKey(other.string() + ".pub") + "\n";
    testsupport::writeFile(session.knownHostsFile(), file);
    // The most lenient policy that still checks: it may add an unknown host, but it must not
    // replace a key that is already recorded.
    session.useKnownHosts(session.knownHostsFile(), "accept-new");

    const auto out = connect(session, server.port());
    EXPECT_FALSE(out.success);
    EXPECT_NE(out.error.find("127.0.0.1 port " + std::to_string(server.port())), std::string::npos) << out.error;
    EXPECT_NE(out.error.find(" is changed"), std::string::npos) << out.error;
    const std::string fingerprint = server.fingerprint("ed25519");
    // Stops the test if ssh-keygen gave nothing, because the search for an empty string below
    // would succeed in any text.
    ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
    EXPECT_NE(out.error.find(fingerprint), std::string::npos) << out.error;
    EXPECT_TRUE(session.closed());
    EXPECT_TRUE(server.logHas(DISCONNECT_NINE)) << server.log();
    // The refused key has been neither added nor put in place of the old one.
    EXPECT_EQ(text(session.knownHostsFile()), file);
}

// An unknown host under accept-new: recorded as ssh-keygen -F finds it, with
// the key ssh-keyscan reports, and the next connect is accepted from the file
// under strict.
TEST(ClientKnownHosts, AcceptNewRecordsAnUnknownHostForTheNextConnect) {
    Sshd server;
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::ScratchDirectory files;
    // The directory "new" does not exist yet, so the client has to make it before it can record
    // the key.
    const auto file = files / "new" / "known_hosts";
    {
        ClientSession session;
        session.useKnownHosts(file, "accept-new");
        const auto out = connect(session, server.port());
        ASSERT_TRUE(out.success) << out.error;
    }
    // The quotes keep the shell from taking the brackets in the name as a file pattern.
    const auto found = runCommand("/usr/bin/ssh-keygen -F '" + server.name() + "' -f " + file.string());
    ASSERT_TRUE(found) << text(file);
    const auto scanned = runCommand("/usr/bin/ssh-keyscan -t ed25519 -p " + std::to_string(server.port()) +
                                    " 127.0.0.1 2>/dev/null");
    ASSERT_TRUE(scanned && !scanned->empty());
    EXPECT_NE(found->find(*scanned), std::string::npos) << *found << "\n" << *scanned;
    // Equal as a whole, not just containing the line: one key is recorded, in the very form
    // ssh-keyscan prints.
    EXPECT_EQ(text(file), *scanned);

    ClientSession again;
    // Under strict an unknown host is refused, so success here can only come from the recorded
    // line.
    again.useKnownHosts(file, "strict");
    const auto out = connect(again, server.port());
    EXPECT_TRUE(out.success) << out.error;
    // A host that is already known is not recorded a second time.
    EXPECT_EQ(text(file), *scanned);
}

// One policy with one place for the file. The expectations hold for both connects of the test, so
// they must not depend on what the first one did.
struct PolicyCase {
    const char* name;
    const char* policy;
    // Where the file is: "" in the scratch directory; "unwritable" in a
    // directory that cannot be made (under /proc), so it reads as missing;
    // "under_a_file" past a regular file that stands for its directory.
    const char* place;
    bool success;
    const char* error;   // part of the connect's error
    const char* warning; // part of what standard error shows at each connect
    friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
};

class ClientKnownHostsPolicy : public testing::TestWithParam<PolicyCase> {};

// Two connects to a host the file does not hold.
TEST_P(ClientKnownHostsPolicy, AnUnknownHostUnderEachPolicy) {
    const auto& c = GetParam();
    Sshd server;
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::ScratchDirectory files;
    auto file = files / "known_hosts";
    if (std::string(c.place) == "unwritable") {
        // /proc refuses new directories even to root, where a directory without write permission
        // would not stop a test run as root.
        file = "/proc/zentrope-test-none-" + std::to_string(::getpid()) + "/known_hosts";
    } else if (std::string(c.place) == "under_a_file") {
        // A path that goes on below a regular file fails with "Not a directory" and not with "No
        // such file", which is the difference this row is about.
        testsupport::writeFile(files / "plain", "");
        file = files / "plain" / "known_hosts";
    }
    // The second round shows that an accepted but unrecorded key is not remembered: the same
    // result and the same warning come again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ClientSession session;
        session.useKnownHosts(file, c.policy);
        // Wraps the connect alone, so the text examined below is what this round wrote.
        testing::internal::CaptureStderr();
        const auto out = connect(session, server.port());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.success, c.success) << out.error;
        // An empty expectation is found in any text, so rows without an error or a warning pass
        // this check and the next by themselves.
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        // True when the row has a warning, that is when its first character is not the terminator.
        // The warning must then name the host, the port and the key's fingerprint.
        if (*c.warning) {
            EXPECT_NE(err.find("127.0.0.1 port " + std::to_string(server.port())), std::string::npos) << err;
            EXPECT_NE(err.find(server.fingerprint("ed25519")), std::string::npos) << err;
        }
        if (!c.success) {
            EXPECT_TRUE(server.logHas(DISCONNECT_NINE)) << server.log();
        }
    }
    // No row may leave a file behind. For a path below a regular file exists() answers false as
    // well and does not throw.
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The two accept-new rows differ in why the file cannot be read: one that is missing lets the
// connect go on with a warning, one that cannot be examined refuses it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClientKnownHostsPolicy,
    testing::Values(PolicyCase{"strict", "strict", "", false, " is unknown", ""},
                    PolicyCase{"off", "off", "", true, "", "Host key checking is off"},
                    PolicyCase{"accept_new_unwritable", "accept-new", "unwritable", true, "", "without recording it"},
                    // A path that is no file at all is not a missing file: the key cannot be checked.
                    PolicyCase{"accept_new_under_a_file", "accept-new", "under_a_file", false,
                               "/plain/known_hosts: Not a directory", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A policy word outside the three fails the connect before anything is sent.
TEST(ClientKnownHosts, AnUnknownPolicyWordFailsTheConnectAtOnce) {
    Sshd server;
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    ClientSession session;
    session.useKnownHosts(session.knownHostsFile(), "ask");
    try {
        // Uses start() and not the connect helper, because the exception has to come out of the
        // call itself and not through the future. Another exception type would not be caught here
        // and would fail the test.
        session.start(server.port());
        ADD_FAILURE() << "the connect went on";
    } catch (const common::util::IllegalArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("zentrope.hostKeyPolicy"), std::string::npos) << e.what();
    }
}

// One known_hosts text for a running server. The port and the keys are not known until the server
// has started, so the rows hold placeholders.
struct LineCase {
    const char* name;
    const char* file; // {KEY}: the Ed25519 host key, {ALL}: ssh-keyscan's lines, {P}: the port
    bool success;
    const char* error;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class ClientKnownHostsLines : public testing::TestWithParam<LineCase> {};

TEST_P(ClientKnownHostsLines, PatternsNegationPortsAndRevocation) {
    const auto& c = GetParam();
    Sshd server;
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    ClientSession session;
    // Serves two purposes: it gives the lines that stand for {ALL}, and it sets the session up
    // with the file that is overwritten below. This test makes no useKnownHosts call of its own.
    ASSERT_EQ(session.trustKeyscan(server.port()), "");
    const std::string all = text(session.knownHostsFile());
    std::string file = c.file;
    const std::string port = std::to_string(server.port());
    const std::pair<std::string, std::string> words[] = {
        {"{ALL}", all}, {"{KEY}", publicKey(server.key("ed25519").string() + ".pub")}, {"{P}", port}};
    for (const auto& [word, value] : words)
        for (std::size_t at = 0; (at = file.find(word, at)) != std::string::npos; at += value.size())
            file.replace(at, word.size(), value);
    testsupport::writeFile(session.knownHostsFile(), file);

    const auto out = connect(session, server.port());
    EXPECT_EQ(out.success, c.success) << out.error << "\n" << file;
    EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    if (!c.success) {
        EXPECT_TRUE(server.logHas(DISCONNECT_NINE)) << server.log();
    }
}

// The rows show the order of precedence: a revocation beats plain lines that match, and a negated
// name cancels the wildcard on its own line. A bare name stands for port 22, so it does not cover
// the server's port.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClientKnownHostsLines,
    testing::Values(LineCase{"revoked_despite_plain_lines", "{ALL}@revoked * {KEY}\n", false, " is revoked"},
                    LineCase{"star", "[127.0.0.*]:{P} {KEY}\n", true, ""},
                    LineCase{"question_mark", "[127.0.0.?]:{P} {KEY}\n", true, ""},
                    LineCase{"negated", "[127.0.0.*]:{P},![127.0.0.1]:{P} {KEY}\n", false, " is unknown"},
                    LineCase{"bare_name_other_port", "127.0.0.1 {KEY}\n", false, " is unknown"},
                    LineCase{"among_other_names", "localhost,[127.0.0.1]:{P},::1 {KEY}\n", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Host certificates --------------------------------------------------------

struct CertificateCase {
    const char* name;
    // Leaving out -h makes a user certificate; -n lists the principals and -V the validity,
    // relative to the time of signing.
    const char* sign;   // ssh-keygen -s arguments after the authority
    // {CA} stands for "ca" in each row, so a certificate signed by "ca2" comes from an authority
    // that the file does not know.
    const char* signer; // "ca" or "ca2"
    const char* file;   // {CA}: the authority line, {PLAIN}: the ECDSA key's plain line, {REVOKE_CA}: @revoked for the authority
    bool success;
    const char* error;
    friend void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }
};

class ClientKnownHostsCertificate : public testing::TestWithParam<CertificateCase> {};

// sshd offers only its certified ECDSA key (HostKeyAlgorithms), so every row
// negotiates the certificate.
TEST_P(ClientKnownHostsCertificate, AHostCertificateIsJudgedByTheAuthorityLine) {
    // Signs a host key with a throwaway authority, lets sshd offer just that certificate, and
    // writes the file from the row's placeholders. The outcome then depends on the certificate's
    // fields and the authority lines.
    const auto& c = GetParam();
    testsupport::ScratchDirectory authorities;
    for (const char* ca : {"ca", "ca2"})
        ASSERT_TRUE(sh("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C test-ca -f " + (authorities / ca).string()));
    Sshd server;
    // The key and its certificate exist before sshd reads its configuration.
    ASSERT_TRUE(sh("/usr/bin/ssh-keygen -q -t ecdsa -N '' -f " + server.key("cert").string()));
    ASSERT_TRUE(sh("/usr/bin/ssh-keygen -q -s " + (authorities / c.signer).string() + " -I test-host " + c.sign + " " +
                   server.key("cert").string() + ".pub"));
    // ssh-keygen puts the certificate beside the key it signed, under the key's name with
    // -cert.pub: ssh_host_cert_key-cert.pub.
    const auto certificate = server.key("cert").string() + "-cert.pub";
    if (const auto problem = server.start("HostKey " + server.key("cert").string() + "\nHostCertificate " +
                                          certificate + "\nHostKeyAlgorithms ecdsa-sha2-nistp256-cert-v01@openssh.com\n");
        !problem.empty())
        GTEST_SKIP() << problem;

    ClientSession session;
    std::string file = c.file;
    const std::string ca = publicKey(authorities / "ca.pub");
    // The authority line covers the server under its port and under its bare names, so a refusal
    // is not due to the line failing to match. {CA} with its braces does not occur inside
    // {REVOKE_CA}, so the order of replacement is free.
    const std::pair<std::string, std::string> words[] = {
        {"{REVOKE_CA}", "@revoked * " + ca + "\n"},
        {"{CA}", "@cert-authority " + server.name() + ",127.0.0.1,localhost " + ca + "\n"},
        {"{PLAIN}", server.name() + " " + publicKey(server.key("cert").string() + ".pub") + "\n"}};
    for (const auto& [word, value] : words)
        for (std::size_t at = 0; (at = file.find(word, at)) != std::string::npos; at += value.size())
            file.replace(at, word.size(), value);
    testsupport::writeFile(session.knownHostsFile(), file);
    // Under accept-new a host that is merely unknown would be let in, so the refusals below must
    // come from judging the certificate.
    session.useKnownHosts(session.knownHostsFile(), "accept-new");

    const auto out = connect(session, server.port());
    EXPECT_EQ(out.success, c.success) << out.error << "\n" << file;
    EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    // Holds for refused rows as well: the certificate was what got negotiated, not its plain key.
    EXPECT_EQ(out.algorithm, "ecdsa-sha2-nistp256-cert-v01@openssh.com");
    if (c.success) {
        EXPECT_EQ(out.fingerprint, server.fingerprint("cert")); // a certificate answers with its key's
    } else {
        EXPECT_TRUE(server.logHas(DISCONNECT_NINE)) << server.log();
    }
    EXPECT_EQ(text(session.knownHostsFile()), file); // nothing recorded
}

// Each refused row breaks one thing and keeps the rest good. "expired" has a window that ended an
// hour ago; "as_its_plain_key" has the same window and a foreign principal too, yet passes, as the
// plain line vouches for the key itself.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClientKnownHostsCertificate,
    testing::Values(
        CertificateCase{"accepted", "-h -n 127.0.0.1,localhost -V -5m:+1h", "ca", "{CA}", true, ""},
        CertificateCase{"wrong_principal", "-h -n localhost,127.0.0.2 -V -5m:+1h", "ca", "{CA}", false,
                        "not among its principals"},
        CertificateCase{"expired", "-h -n 127.0.0.1 -V -2h:-1h", "ca", "{CA}", false, "expired"},
        CertificateCase{"another_authority", "-h -n 127.0.0.1 -V -5m:+1h", "ca2", "{CA}", false, "authority"},
        CertificateCase{"not_a_host_certificate", "-n 127.0.0.1 -V -5m:+1h", "ca", "{CA}", false,
                        "not a host certificate"},
        CertificateCase{"authority_revoked", "-h -n 127.0.0.1 -V -5m:+1h", "ca", "{CA}{REVOKE_CA}", false, " is revoked"},
        // Without an authority line the certificate counts as its plain key, validity and all.
        CertificateCase{"as_its_plain_key", "-h -n 127.0.0.2 -V -2h:-1h", "ca", "{PLAIN}", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ssh-keygen writes no critical option into a host certificate: this one is
// written here and signed with the test authority's SshKeyPair. No server.
TEST(ClientKnownHosts, AHostCertificateWithACriticalOptionIsRefused) {
    testsupport::ScratchDirectory dir;
    for (const char* key : {"ca", "host"})
        ASSERT_TRUE(sh("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + (dir / key).string()));
    // The key was made with an empty passphrase, so none is passed.
    const auto authority = common::publickey::SshPrivateKeyFileFactory::parse(dir / "ca")->toKeyPair(std::nullopt);
    const auto pub = text(dir / "host.pub");
    // Cuts out the base64 between the first and second space. With spaces at 11 and 16 that is 4
    // characters from 12 on. The strict decoder must not be given the comment or the newline.
    const auto blob = common::util::Base64::decodeStrict(pub.substr(pub.find(' ') + 1, pub.find(' ', pub.find(' ') + 1) - pub.find(' ') - 1));
    const auto host = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    // Built straight from parsed text, so the known_hosts path is just a name here and the file
    // does not have to exist.
    const KnownHosts hosts(KnownHosts::Policy::STRICT, dir / "known_hosts",
                           KnownHosts::parse("@cert-authority [127.0.0.1]:2222 " + publicKey(dir / "ca.pub") + "\n"));

    // The control: the same key, authority and draft without the option are accepted, so the
    // refusal further down is due to the option alone.
    host_certificate_test::Draft plain;
    const auto accepted = host_certificate_test::certify(*host, authority, plain);
    EXPECT_EQ(hosts.decide("127.0.0.1", 2222, *accepted, std::chrono::system_clock::now()).verdict,
              KnownHosts::Verdict::ACCEPTED);

    host_certificate_test::Draft withOption;
    withOption.options.emplace_back("force-command", "true");
    const auto refused = host_certificate_test::certify(*host, authority, withOption);
    const auto decision = hosts.decide("127.0.0.1", 2222, *refused, std::chrono::system_clock::now());
    // Counts as CHANGED and not as unknown, although no other key is recorded for the host.
    EXPECT_EQ(decision.verdict, KnownHosts::Verdict::CHANGED);
    EXPECT_NE(decision.detail.find("critical option"), std::string::npos) << decision.detail;
    try {
        // The same check through the call that throws. Its message must carry the fingerprint of
        // the plain host key, as ssh-keygen gives it for host.pub, and not one of the certificate.
        hosts.verify("127.0.0.1", 2222, *refused);
        ADD_FAILURE() << "accepted";
    } catch (const common::ssh::SshException& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(testsupport::sshKeygenFingerprint(dir / "host.pub")), std::string::npos) << message;
        EXPECT_NE(message.find("127.0.0.1 port 2222 is changed"), std::string::npos) << message;
    }
}

// ---- dropbear ----------------------------------------------------------------

struct DropbearCase {
    // Used as the test name, so letters, digits and underscores only.
    const char* name;
    const char* file; // KEYSCAN: ssh-keyscan's lines, OTHER: another Ed25519 key, NONE: no file
    const char* policy;
    bool success;
    const char* error;
    friend void PrintTo(const DropbearCase& c, std::ostream* os) { *os << c.name; }
};

class ClientKnownHostsDropbear : public testing::TestWithParam<DropbearCase> {};

// The basic outcomes once more against another server implementation, so that they do not rest on
// how sshd behaves.
TEST_P(ClientKnownHostsDropbear, AcceptedChangedAndUnknown) {
    const auto& c = GetParam();
    testsupport::ScratchDirectory dir;
    testsupport::DropbearPeer dropbear(dir.path());
    if (const auto problem = dropbear.start(); !problem.empty()) GTEST_SKIP() << problem;
    ClientSession session;
    const std::string name = "[127.0.0.1]:" + std::to_string(dropbear.port());
    const std::string file = c.file;
    if (file == "KEYSCAN") {
        // ssh-keyscan needs the running server, so the file is made after the start. "NONE" takes
        // neither branch and leaves the file missing.
        ASSERT_EQ(session.trustKeyscan(dropbear.port()), "");
    } else if (file == "OTHER") {
        ASSERT_TRUE(sh("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + (dir / "other").string()));
        testsupport::writeFile(session.knownHostsFile(), name + " " + publicKey(dir / "other.pub") + "\n");
    }
    // Comes after trustKeyscan so that the row's policy is the one in force for the connect.
    session.useKnownHosts(session.knownHostsFile(), c.policy);

    const auto out = connect(session, dropbear.port());
    EXPECT_EQ(out.success, c.success) << out.error << "\n" << dropbear.log();
    EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    const std::string fingerprint = dropbear.hostKeyFingerprint("ed25519");
    if (c.success) {
        EXPECT_EQ(out.fingerprint, fingerprint);
    } else {
        // The error names the key that the server showed, not the one recorded in the file.
        EXPECT_NE(out.error.find(fingerprint), std::string::npos) << out.error;
    }
    if (file == "NONE" && c.success) {
        // Recorded as ssh-keyscan sees the key; the next connect is accepted from the file.
        const auto scanned = runCommand("/usr/bin/ssh-keyscan -t ed25519 -p " + std::to_string(dropbear.port()) +
                                        " 127.0.0.1 2>/dev/null");
        ASSERT_TRUE(scanned && !scanned->empty());
        EXPECT_EQ(text(session.knownHostsFile()), *scanned);
        ClientSession again;
        again.useKnownHosts(session.knownHostsFile(), "strict");
        // Strict would refuse an unknown host, so this success shows that the recorded line can be
        // read back.
        EXPECT_TRUE(connect(again, dropbear.port()).success);
    }
}

// "unknown_accept_new" is the one row that gets to the recording check; the two "unknown" rows
// differ in nothing but the policy.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClientKnownHostsDropbear,
    testing::Values(DropbearCase{"accepted", "KEYSCAN", "strict", true, ""},
                    DropbearCase{"changed", "OTHER", "accept-new", false, " is changed"},
                    DropbearCase{"unknown_accept_new", "NONE", "accept-new", true, ""},
                    DropbearCase{"unknown_strict", "NONE", "strict", false, " is unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
