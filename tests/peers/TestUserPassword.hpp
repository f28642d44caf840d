#pragma once
// The test user of the live logins ("sshtest", made by scripts/install-deps
// with no usable password) and a password on it for one test's life.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace testsupport {

constexpr const char* TEST_USER = "sshtest";

inline bool haveTestUser() { return ::getpwnam(TEST_USER) != nullptr; }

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
        const std::string line = std::string(TEST_USER) + ":" + password_ + "\n";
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
            const char* argv[] = {"/usr/sbin/usermod", "-p", "*", TEST_USER, nullptr};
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

} // namespace testsupport
