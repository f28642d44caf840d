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
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mcp_ssh_test {

namespace fs = std::filesystem;

constexpr const char* USER = "sshtest";

inline bool haveTestUser() { return ::getpwnam(USER) != nullptr; }

// A random password on the test user for the object's life, under the flock
// that every test program setting one takes; "*" again at the end. A watcher
// process puts "*" back even when this process dies first: it waits for the
// end of a pipe and holds the lock until usermod is done. The password goes
// to chpasswd on its standard input, never on a command line.
class TestUserPassword {
public:
    static constexpr const char* LOCK_FILE = "/run/zentrope-sshtest.lock";

    TestUserPassword() {
        lock_ = ::open(LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + std::string(LOCK_FILE));
        startWatcher();
        std::random_device random;
        const char* alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        std::uniform_int_distribution<int> pick(0, 56);
        for (int i = 0; i < 20; ++i) password_ += alphabet[pick(random)];
        FILE* pipe = ::popen("/usr/sbin/chpasswd", "w");
        const std::string line = std::string(USER) + ":" + password_ + "\n";
        const bool written = pipe && std::fwrite(line.data(), 1, line.size(), pipe) == line.size();
        if (!pipe || ::pclose(pipe) != 0 || !written) {
            restore();
            throw std::runtime_error("chpasswd failed");
        }
    }
    ~TestUserPassword() { restore(); }
    TestUserPassword(const TestUserPassword&) = delete;
    TestUserPassword& operator=(const TestUserPassword&) = delete;

    const std::string& get() const noexcept { return password_; }

private:
    void startWatcher() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        watcher_ = ::fork();
        if (watcher_ < 0) throw std::runtime_error("fork failed");
        if (watcher_ == 0) {
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != fds[0] && fd != lock_) ::close(fd);
            char byte;
            while (::read(fds[0], &byte, 1) != 0) {
            }
            ::fcntl(lock_, F_SETFD, 0); // usermod holds the lock until it is done
            const char* argv[] = {"/usr/sbin/usermod", "-p", "*", USER, nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(fds[0]);
        pipe_ = fds[1];
    }
    void restore() {
        if (pipe_ >= 0) ::close(std::exchange(pipe_, -1));
        if (watcher_ > 0) ::waitpid(std::exchange(watcher_, -1), nullptr, 0);
        if (lock_ >= 0) ::close(std::exchange(lock_, -1)); // the flock goes with it
    }

    int lock_ = -1;
    int pipe_ = -1;
    pid_t watcher_ = -1;
    std::string password_;
};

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
        std::vector<pid_t> sessions;
        const pid_t pid = peer_.process().pid();
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (pid_t child; children >> child;) sessions.push_back(child);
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
