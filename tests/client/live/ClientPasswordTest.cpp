// Password and keyboard-interactive logins of SshClient as the test user
// "sshtest" against sshd (with and without PAM, password authentication off,
// a PAM stack with an instruction line, key and password together) and
// dropbear, started here on free loopback ports. The user's password is made
// for the run under a lock shared by every test program, and "*" (no
// password) is put back afterwards.
#include "client/AuthenticationProtocolClient.hpp"
#include "client/KeyboardInteractiveAuthenticator.hpp"
#include "client/KnownHosts.hpp"
#include "client/PasswordAuthenticator.hpp"
#include "client/PasswordOverKeyboardInteractiveCallback.hpp"
#include "client/PublicKeyAuthenticator.hpp"
#include "client/SshClient.hpp"
#include "client/SshClientContext.hpp"

#include "ClientPeerSupport.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TestUserPassword.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* USER = testsupport::TEST_USER;
using testsupport::haveTestUser;
using testsupport::TestUserPassword;

bool noClientConnections() {
    return testsupport::eventually(
        [] { return client::SshClientContext::getConnectionManager().getConnectionCount() == 0; }, 10s);
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// sshd with a DEBUG2 log (a "userauth-request ... method X" line for each
// request), command-line options over its configuration, optionally started
// under another name.
struct Sshd {
    testsupport::ScratchDirectory dir;
    testsupport::SshdPeer peer;
    Sshd(std::vector<std::string> options, const std::string& extra = "", const fs::path& program = "")
        : peer(dir.path(), false, "LogLevel DEBUG2\n" + extra) {
        peer.setOptions(std::move(options));
        if (!program.empty()) peer.setProgram(program);
    }
    ~Sshd() { peer.stop(); }
    std::string log() const { return peer.log(); }
    int requests(const std::string& method) const {
        return count(log(), "userauth-request for user sshtest service ssh-connection method " + method + " ");
    }
};

// The known_hosts file of one test under "accept-new".
class ScratchHosts {
public:
    ScratchHosts() {
        settings_.set(client::KnownHosts::FILE_SETTING, (dir_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "accept-new");
    }

private:
    testsupport::ScratchDirectory dir_;
    testsupport::SettingsScope settings_;
};

client::SshClient::SshClientBuilder builder(uint16_t port) {
    auto b = client::SshClient::SshClientBuilder::create();
    b.withTarget("127.0.0.1", port).withUsername(USER).withConnectTimeout(20s);
    return b;
}

// The built client, or the build's error in error; closed at the end.
struct Login {
    explicit Login(client::SshClient::SshClientBuilder& b) {
        try {
            client = b.build();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    ~Login() {
        if (client && client->isConnectionOpen()) {
            client->getConnection()->setDisconnectWait(10s);
            client->close();
        }
    }
    bool authenticated() const { return client && client->isAuthenticated(); }

    std::shared_ptr<client::SshClient> client;
    std::string error;
};

// Records the texts of each request, then lets the password callback answer.
class RecordingCallback final : public client::KeyboardInteractiveCallback {
public:
    explicit RecordingCallback(std::shared_ptr<client::PasswordAuthenticator> password)
        : inner_(std::move(password)) {}
    void showPrompts(const std::string& name, const std::string& instruction,
                     std::span<client::KeyboardInteractivePrompt> prompts,
                     std::shared_ptr<client::KeyboardInteractivePromptCompletor> completor) override {
        {
            std::scoped_lock lock(mutex_);
            std::string line = instruction + "|";
            for (const auto& p : prompts) line += p.getPrompt() + (p.getEcho() ? "(echo)" : "(hidden)") + "|";
            requests.push_back(line);
        }
        inner_.showPrompts(name, instruction, prompts, std::move(completor));
    }
    std::vector<std::string> seen() {
        std::scoped_lock lock(mutex_);
        return requests;
    }

private:
    client::PasswordOverKeyboardInteractiveCallback inner_;
    std::mutex mutex_;
    std::vector<std::string> requests;
};

#define REQUIRE_TEST_USER()                                                                                          \
    if (!haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";                       \
    if (::geteuid() != 0) GTEST_SKIP() << "setting the test user's password needs root"

// The password alone signs in: at sshd with PAM through the injected
// keyboard-interactive authenticator, at sshd without PAM through the
// password request after keyboard-interactive failed without a prompt, at
// dropbear (no keyboard-interactive) with the password request. A wrong
// password is "Authentication failed" with nothing left open, and the server
// sees the disconnect. The password reaches no log line, packet dumps included.
TEST(ClientPasswordLive, PasswordSignsInAtSshdWithAndWithoutPamAndAtDropbear) {
    REQUIRE_TEST_USER();
    const struct {
        const char* name;
        bool dropbear;
        std::vector<std::string> options;
        const char* accepted;     // server log
        int keyboardInteractive;  // requests, right password
        const char* disconnected; // server log, wrong password
    } ROWS[] = {
        {"SshdWithPam", false, {"UsePAM=yes", "PasswordAuthentication=yes"},
         "Accepted keyboard-interactive/pam for sshtest", 1, "Received disconnect from 127.0.0.1"},
        {"SshdWithoutPam", false, {"UsePAM=no", "PasswordAuthentication=yes"}, "Accepted password for sshtest", 1,
         "Received disconnect from 127.0.0.1"},
        {"Dropbear", true, {}, "Password auth succeeded for 'sshtest'", 0, "Exit before auth"},
    };
    TestUserPassword password;
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        ScratchHosts hosts;
        testsupport::ScratchDirectory logDir;
        peer_test::ProcessLogFile log(logDir.path() / "process.log");
        testsupport::SettingsScope trace;
        trace.set("zentrope.log.file.level", "TRACE");
        common::logger::Log::getDefaultContext().loadFile();

        Sshd sshd(row.options);
        testsupport::ScratchDirectory dropbearDir;
        testsupport::DropbearPeer dropbear(dropbearDir.path());
        const auto problem = row.dropbear ? dropbear.start() : sshd.peer.start();
        if (!problem.empty()) GTEST_SKIP() << problem;
        const uint16_t port = row.dropbear ? dropbear.port() : sshd.peer.port();
        const auto serverLog = [&] { return row.dropbear ? dropbear.log() : sshd.log(); };
        {
            auto b = builder(port).withPassword(password.get());
            Login login(b);
            EXPECT_EQ(login.error, "");
            EXPECT_TRUE(login.authenticated());
            EXPECT_TRUE(testsupport::eventually(
                [&] { return serverLog().find(row.accepted) != std::string::npos; }, 10s))
                << serverLog();
            if (!row.dropbear) {
                EXPECT_EQ(sshd.requests("keyboard-interactive"), row.keyboardInteractive) << sshd.log();
            }
        }
        {
            auto b = builder(port).withPassword(password.get() + "x");
            Login login(b);
            EXPECT_EQ(login.error, "Authentication failed");
            EXPECT_EQ(login.client, nullptr);
            EXPECT_TRUE(noClientConnections());
            EXPECT_TRUE(testsupport::eventually(
                [&] { return serverLog().find(row.disconnected) != std::string::npos; }, 10s))
                << serverLog();
        }
        const std::string text = log.text();
        EXPECT_NE(text.find("SSH_MSG_USERAUTH_REQUEST sent method="), std::string::npos);
        EXPECT_EQ(text.find(password.get()), std::string::npos);
        dropbear.stop();
    }
}

// sshd with PAM and password authentication off: the password alone signs in
// through the injected authenticator, and adding the fourth (keyboard-
// interactive over the password) changes nothing, since the client is
// signed in before its turn. No password request reaches the server.
TEST(ClientPasswordLive, KeyboardInteractiveOnlySignsInWithThePasswordAlone) {
    REQUIRE_TEST_USER();
    TestUserPassword password;
    for (const bool fourth : {false, true}) {
        SCOPED_TRACE(fourth ? "with the fourth authenticator" : "password alone");
        ScratchHosts hosts;
        Sshd sshd({"UsePAM=yes", "PasswordAuthentication=no"});
        if (const auto problem = sshd.peer.start(); !problem.empty()) GTEST_SKIP() << problem;
        auto b = builder(sshd.peer.port()).withPassword(password.get());
        const auto passwordAuthenticator =
            std::dynamic_pointer_cast<client::PasswordAuthenticator>(b.getAuthenticators().at(0));
        std::shared_ptr<client::KeyboardInteractiveAuthenticator> keyboardInteractive;
        if (fourth) {
            keyboardInteractive = std::make_shared<client::KeyboardInteractiveAuthenticator>(
                std::make_shared<client::PasswordOverKeyboardInteractiveCallback>(passwordAuthenticator));
            b.addAuthenticator(keyboardInteractive);
        }
        Login login(b);
        EXPECT_EQ(login.error, "");
        EXPECT_TRUE(login.authenticated());
        EXPECT_TRUE(passwordAuthenticator->isSuccess());
        if (keyboardInteractive) {
            EXPECT_FALSE(keyboardInteractive->isDone());
        }
        EXPECT_TRUE(testsupport::eventually(
            [&] { return sshd.log().find("Accepted keyboard-interactive/pam for sshtest") != std::string::npos; }, 10s))
            << sshd.log();
        EXPECT_EQ(sshd.requests("keyboard-interactive"), 1);
        EXPECT_EQ(sshd.requests("password"), 0);
    }
}

// With the preference off, only the password request goes out, though the
// server offers keyboard-interactive too.
TEST(ClientPasswordLive, PreferenceOffSendsOnlyThePasswordRequest) {
    REQUIRE_TEST_USER();
    TestUserPassword password;
    ScratchHosts hosts;
    testsupport::SettingsScope settings;
    settings.set("zentrope.PreferKeyboardInteractive", "false");
    Sshd sshd({"UsePAM=yes", "PasswordAuthentication=yes"});
    if (const auto problem = sshd.peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    auto b = builder(sshd.peer.port()).withPassword(password.get());
    Login login(b);
    EXPECT_EQ(login.error, "");
    ASSERT_TRUE(login.authenticated());
    EXPECT_FALSE(login.client->getContext()->isPreferKeyboardInteractiveOverPassword());
    EXPECT_TRUE(testsupport::eventually(
        [&] { return sshd.log().find("Accepted password for sshtest") != std::string::npos; }, 10s))
        << sshd.log();
    EXPECT_EQ(sshd.requests("password"), 1);
    EXPECT_EQ(sshd.requests("keyboard-interactive"), 0);
}

// A PAM service of its own, named by a symlink to sshd, whose stack prints an
// instruction line before pam_unix asks: the password alone still signs in.
class PamService {
public:
    explicit PamService(const fs::path& binDir) {
        name_ = "sshd-zentrope-" + std::to_string(::getpid());
        program_ = binDir / name_;
        fs::create_symlink(testsupport::SshdPeer::SSHD, program_);
        std::ofstream(file()) << "auth optional pam_echo.so " << INSTRUCTION << "\n"
                              << "@include common-auth\n@include common-account\n@include common-session\n";
    }
    ~PamService() {
        std::error_code ec;
        fs::remove(file(), ec);
    }
    PamService(const PamService&) = delete;
    PamService& operator=(const PamService&) = delete;

    static constexpr const char* INSTRUCTION = "Two password prompts follow";
    const fs::path& program() const noexcept { return program_; }
    fs::path file() const { return fs::path("/etc/pam.d") / name_; }

private:
    std::string name_;
    fs::path program_;
};

TEST(ClientPasswordLive, PamStackWithAnInstructionLineSignsIn) {
    REQUIRE_TEST_USER();
    if (!fs::exists("/etc/pam.d/common-auth")) GTEST_SKIP() << "no Debian PAM configuration";
    TestUserPassword password;
    testsupport::ScratchDirectory bin;
    PamService pam(bin.path());
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "recording callback" : "password alone");
        ScratchHosts hosts;
        Sshd sshd({"UsePAM=yes", "PasswordAuthentication=no"}, "", pam.program());
        if (const auto problem = sshd.peer.start(); !problem.empty()) GTEST_SKIP() << problem;
        auto b = builder(sshd.peer.port());
        std::shared_ptr<RecordingCallback> callback;
        if (recorded) {
            const auto inner = std::make_shared<client::PasswordAuthenticator>(
                client::PasswordAuthenticator::fixedPrompt(password.get()));
            callback = std::make_shared<RecordingCallback>(inner);
            b.addAuthenticator(std::make_shared<client::KeyboardInteractiveAuthenticator>(callback));
        } else {
            b.withPassword(password.get());
        }
        Login login(b);
        EXPECT_EQ(login.error, "");
        EXPECT_TRUE(login.authenticated());
        if (callback) {
            const auto seen = callback->seen();
            ASSERT_FALSE(seen.empty());
            std::string all;
            for (const auto& s : seen) all += s + "\n";
            EXPECT_NE(all.find(PamService::INSTRUCTION), std::string::npos) << all;
            EXPECT_NE(all.find("Password: (hidden)|"), std::string::npos) << all;
        }
    }
    EXPECT_TRUE(fs::exists(pam.file()));
}

// "AuthenticationMethods publickey,password": the key's partial success,
// then the password, in whichever order the two were handed over. A password
// handed over first waits, unsent, until the server lists its method.
TEST(ClientPasswordLive, KeyAndPasswordSignInThroughPartialSuccess) {
    REQUIRE_TEST_USER();
    TestUserPassword password;
    testsupport::ScratchDirectory keys;
    fs::permissions(keys.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const auto key = user_key_test::makeKey(keys.path(), "id_ed25519", "ed25519");
    fs::permissions(key.string() + ".pub", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
    for (const bool keyFirst : {true, false}) {
        SCOPED_TRACE(keyFirst ? "key first" : "password first");
        ScratchHosts hosts;
        Sshd sshd({"UsePAM=no", "PasswordAuthentication=yes"},
                  "AuthorizedKeysFile " + key.string() + ".pub\nAuthenticationMethods publickey,password\n");
        if (const auto problem = sshd.peer.start(); !problem.empty()) GTEST_SKIP() << problem;
        auto b = builder(sshd.peer.port());
        if (keyFirst) b.withPrivateKeyFile(key).withPassword(password.get());
        else b.withPassword(password.get()).withPrivateKeyFile(key);
        const auto publicKey =
            std::dynamic_pointer_cast<client::PublicKeyAuthenticator>(b.getAuthenticators().at(keyFirst ? 0 : 1));
        Login login(b);
        EXPECT_EQ(login.error, "");
        ASSERT_TRUE(login.authenticated());
        EXPECT_EQ(sshd.requests("password"), 1);
        ASSERT_NE(publicKey, nullptr);
        EXPECT_EQ(publicKey->getMethods(), std::optional<std::vector<std::string>>({"password"}));
        EXPECT_TRUE(testsupport::eventually(
            [&] { return sshd.log().find("Accepted password for sshtest") != std::string::npos; }, 10s))
            << sshd.log();
    }
}

// A prompt that gives no password cancels: the build fails with
// "Authentication cancelled.", no password request reaches the server, and
// nothing stays open.
TEST(ClientPasswordLive, PromptWithoutPasswordCancelsTheBuild) {
    REQUIRE_TEST_USER();
    for (const bool dropbear : {false, true}) {
        SCOPED_TRACE(dropbear ? "dropbear" : "sshd");
        ScratchHosts hosts;
        Sshd sshd({"UsePAM=no", "PasswordAuthentication=yes"});
        testsupport::ScratchDirectory dropbearDir;
        testsupport::DropbearPeer dropbearPeer(dropbearDir.path());
        const auto problem = dropbear ? dropbearPeer.start() : sshd.peer.start();
        if (!problem.empty()) GTEST_SKIP() << problem;
        int asked = 0;
        auto b = builder(dropbear ? dropbearPeer.port() : sshd.peer.port());
        b.withPasswordPrompt([&]() -> std::optional<std::string> {
            ++asked;
            return std::nullopt;
        });
        Login login(b);
        EXPECT_EQ(login.error, "Authentication cancelled.");
        EXPECT_EQ(login.client, nullptr);
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(noClientConnections());
        if (dropbear) {
            EXPECT_EQ(dropbearPeer.log().find("Bad password"), std::string::npos) << dropbearPeer.log();
        } else {
            EXPECT_TRUE(testsupport::eventually(
                [&] { return sshd.log().find("Received disconnect from 127.0.0.1") != std::string::npos; }, 10s))
                << sshd.log();
            EXPECT_EQ(sshd.requests("password"), 0);
        }
        dropbearPeer.stop();
    }
}

} // namespace
