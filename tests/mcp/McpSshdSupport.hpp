#pragma once
// A private sshd on a free loopback port for the SSH tools' tests, with the
// test user's authorized keys and a known_hosts file of its own under
// "accept-new"; stopped by its PID. Test code only.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TestUserPassword.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mcp_ssh_test {

namespace fs = std::filesystem;

constexpr const char* USER = testsupport::TEST_USER;
using testsupport::haveTestUser;
using testsupport::TestUserPassword;

class PrivateSshd {
public:
    // authorizedKeys: the lines of the test user's keys file.
    // options: "Keyword=value" given with -o, which win over the file (UsePAM, say).
    explicit PrivateSshd(const std::string& authorizedKeys = "", const std::string& extra = "",
                         std::vector<std::string> options = {})
        : peer_(dir_.path(), false, config(authorizedKeys, extra)) {
        peer_.setOptions(std::move(options));
        settings_.set(client::KnownHosts::FILE_SETTING, knownHosts().string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "accept-new");
    }
    ~PrivateSshd() { peer_.stop(); }

    // Empty when it listens, else why not. Returns once sshd has logged the
    // start-up probe's connection, so that counting "Connection from" later
    // sees only the test's own.
    std::string start() {
        if (auto problem = peer_.start(); !problem.empty()) return problem;
        if (!testsupport::eventually([&] { return log().find("Connection from") != std::string::npos; }))
            return "sshd never logged the probe: " + log();
        return "";
    }
    void stop() { peer_.stop(); }
    // The listener and the session processes it forked, each by its PID: a
    // stopped listener leaves its sessions running.
    void stopWithSessions() {
        // Each session is a monitor and the user's process under it, which holds the
        // socket: both are stopped, so the client never waits on a half-ended session.
        std::vector<pid_t> sessions;
        const auto addChildren = [&sessions](pid_t parent) {
            std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
            for (pid_t child; children >> child;) sessions.push_back(child);
        };
        addChildren(peer_.process().pid());
        for (std::size_t i = 0; i < sessions.size(); ++i) addChildren(sessions[i]);
        peer_.stop();
        for (const pid_t child : sessions) ::kill(child, SIGTERM);
    }
    uint16_t port() const noexcept { return peer_.port(); }
    std::string log() const { return peer_.log(); }
    std::string fingerprint() const { return peer_.hostKeyFingerprint(); }
    fs::path knownHosts() const { return dir_ / "known_hosts"; }
    const fs::path& dir() const noexcept { return dir_.path(); }
    testsupport::SettingsScope& settings() noexcept { return settings_; }

    // Connected as the test user, no authenticator given: unauthenticated.
    std::shared_ptr<client::SshClient> connectUnauthenticated() const {
        auto builder = client::SshClient::SshClientBuilder::create();
        builder.withTarget("127.0.0.1", port()).withUsername(USER).withConnectTimeout(std::chrono::seconds(20));
        return builder.build();
    }
    // Signed in as the test user with the key; throws when the sign-in fails.
    std::shared_ptr<client::SshClient> connectWithKey(const fs::path& key) const {
        auto client = client::SshClient::SshClientBuilder::create()
                          .withTarget("127.0.0.1", port())
                          .withUsername(USER)
                          .withConnectTimeout(std::chrono::seconds(20))
                          .withPrivateKeyFile(key)
                          .build();
        if (!client->isAuthenticated()) throw std::runtime_error("the key did not sign in: " + log());
        return client;
    }

private:
    // sshd reads the keys file as the test user: the directory and file are readable by all.
    std::string config(const std::string& authorizedKeys, const std::string& extra) {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        const auto file = dir_ / "authorized_keys";
        testsupport::writeFile(file, authorizedKeys);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        return "LogLevel DEBUG2\nAuthorizedKeysFile " + file.string() + "\n" + extra;
    }

    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer peer_;
    testsupport::SettingsScope settings_;
};

} // namespace mcp_ssh_test
