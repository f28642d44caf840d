#pragma once
// The test user's keys and authorized_keys for the live client tests: user
// keys made by ssh-keygen once per process, and dropbear's authorized_keys
// file of the test user, taken in turns. Test code only.
#include "client/UserKeySupport.hpp"
#include "common/util/CommandSupport.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

namespace login_test {

namespace fs = std::filesystem;

inline constexpr const char* USER = "sshtest";
inline constexpr const char* PASSPHRASE = "Key-Pass-42";

// The user keys of this process, made on first use, in a directory the test
// user can read (sshd opens AuthorizedKeysFile with the user's rights).
class UserKeys {
public:
    static UserKeys& get() {
        static UserKeys keys; // removed at exit with its directory
        return keys;
    }
    const fs::path& dir() const { return dir_.path(); }
    // name: "<type>[-<bits>][-protected|-pem][-<label>]", e.g. "ecdsa-384-protected",
    // "rsa-3072-pem", "ed25519-ca".
    fs::path key(const std::string& name) {
        std::scoped_lock lock(mutex_);
        if (auto it = made_.find(name); it != made_.end()) return it->second;
        const std::regex form("([a-z0-9]+)(?:-([0-9]+))?(-protected|-pem)?(?:-[a-z]+)?");
        std::smatch m;
        if (!std::regex_match(name, m, form)) throw std::invalid_argument(name);
        const bool pem = m[3] == "-pem", protect = m[3].matched;
        const auto path = user_key_test::makeKey(dir(), "id_" + name, m[1], m[2].matched ? std::stoi(m[2]) : 0,
                                                 protect ? PASSPHRASE : "", pem);
        fs::permissions(path.string() + ".pub", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
        return made_[name] = path;
    }
    std::string publicLine(const std::string& name) {
        const auto bytes = testsupport::readFile(key(name).string() + ".pub");
        return {bytes.begin(), bytes.end()};
    }

private:
    UserKeys() {
        fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    testsupport::ScratchDirectory dir_;
    std::mutex mutex_;
    std::map<std::string, fs::path> made_;
};

// ~sshtest/.ssh/authorized_keys for dropbear, which reads keys from nowhere
// else: written for the object's life under a lock on the directory, so tests
// running at once take turns; what was there before is put back.
class DropbearAuthorizedKeys {
public:
    explicit DropbearAuthorizedKeys(const std::string& lines) {
        const passwd* user = ::getpwnam(USER);
        if (!user) throw std::runtime_error("no user sshtest");
        const fs::path ssh = fs::path(user->pw_dir) / ".ssh";
        std::error_code ec;
        if (fs::create_directory(ssh, ec)) {
            if (::chown(ssh.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown .ssh");
            fs::permissions(ssh, fs::perms::owner_all);
        }
        lock_ = ::open(ssh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + ssh.string());
        file_ = ssh / "authorized_keys";
        if (fs::exists(file_)) {
            const auto bytes = testsupport::readFile(file_);
            previous_ = std::string(bytes.begin(), bytes.end());
        }
        testsupport::writeFile(file_, lines);
        if (::chown(file_.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown keys");
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    }
    ~DropbearAuthorizedKeys() {
        std::error_code ec;
        if (previous_) testsupport::writeFile(file_, *previous_);
        else fs::remove(file_, ec);
        ::flock(lock_, LOCK_UN);
        ::close(lock_);
    }
    DropbearAuthorizedKeys(const DropbearAuthorizedKeys&) = delete;
    DropbearAuthorizedKeys& operator=(const DropbearAuthorizedKeys&) = delete;

private:
    int lock_ = -1;
    fs::path file_;
    std::optional<std::string> previous_;
};

} // namespace login_test
