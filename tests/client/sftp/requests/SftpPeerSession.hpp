#pragma once
// One SFTP channel on a private server for the request tests: OpenSSH's sshd
// (internal-sftp, version 3, logged in as the local user) or ProFTPD pinned to
// one version (logged in as the test user), each on a free loopback port and
// stopped by its PID. A scratch directory that the remote user owns holds what
// the test makes and checks on disk. Test code only.
#include "client/SshClient.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "common/util/CommandSupport.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "peers/ProftpdPeer.hpp"
#include "peers/ScriptedSftpPeer.hpp"
#include "peers/TestUserPassword.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sftp_test {

namespace fs = std::filesystem;

enum class Server { SSHD, PROFTPD };

struct Peer {
    Server server;
    int version; // the version ProFTPD is pinned to; 3 for sshd
    std::string name() const { return (server == Server::SSHD ? "sshd" : "proftpd") + std::to_string(version); }
};

inline std::string nameOfUser(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry ? entry->pw_name : std::to_string(uid);
}
inline std::string nameOfGroup(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry ? entry->gr_name : std::to_string(gid);
}

class SftpPeerSession {
public:
    // Empty when the channel is open, else why not (a missing peer or user).
    std::string open(const Peer& peer) {
        peer_ = peer;
        std::string user = nameOfUser(::geteuid());
        uint16_t port = 0;
        if (peer.server == Server::SSHD) {
            fs::copy_file(login_.publicKey(), keys_.path() / "authorized_keys");
            sshd_ = std::make_unique<testsupport::LiveServer>(
                testsupport::Server::SSHD, "AuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() +
                                               "\nSubsystem sftp internal-sftp\n");
            if (auto problem = sshd_->start(); !problem.empty()) return problem;
            port = sshd_->port();
        } else {
            if (!testsupport::haveTestUser()) return "no user sshtest (scripts/install-deps test makes it)";
            user = testsupport::TEST_USER;
            proftpd_ = std::make_unique<testsupport::ProftpdPeer>(proftpdDir_.path(), std::vector<std::string>{"ed25519"});
            proftpd_->setAuthorizedKeys(user, {login_.publicKey()});
            proftpd_->setSftpProtocolVersion(std::to_string(peer.version));
            if (auto problem = proftpd_->start(); !problem.empty()) return problem;
            port = proftpd_->port();
        }
        const passwd* entry = ::getpwnam(user.c_str());
        if (!entry) return "no user " + user;
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        ::chmod(work_.path().c_str(), 0755);
        dir_ = work_.path() / "w";
        fs::create_directory(dir_);
        own(dir_);

        if (!login_.trust(port)) return "ssh-keyscan found no host key";
        client_ = login_.connect(port, user);
        if (!client_->isAuthenticated()) return "not authenticated: " + log();
        channel_ = std::make_shared<client::sftp::SftpChannel>(client_->getConnection());
        return "";
    }

    ~SftpPeerSession() {
        if (channel_) channel_->close();
        channel_.reset();
        testsupport::ClientLogin::close(client_);
    }

    client::sftp::SftpChannel& channel() { return *channel_; }
    const std::shared_ptr<client::sftp::SftpChannel>& channelPtr() { return channel_; }
    const Peer& peer() const { return peer_; }
    // The directory the remote user owns, as both sides name it.
    const fs::path& dir() const { return dir_; }
    std::string remote(const std::string& name) const { return (dir_ / name).string(); }

    // A file that the remote user owns, so that it may change it.
    void makeFile(const std::string& name, const std::string& content, mode_t mode = 0644) {
        const auto path = dir_ / name;
        testsupport::writeFile(path, content);
        ::chmod(path.c_str(), mode);
        own(path);
    }
    void makeDirectory(const std::string& name) {
        fs::create_directory(dir_ / name);
        own(dir_ / name);
    }
    std::string content(const std::string& name) const {
        const auto bytes = testsupport::readFile(dir_ / name);
        return {bytes.begin(), bytes.end()};
    }
    void own(const fs::path& path) const {
        if (::lchown(path.c_str(), uid_, gid_) != 0) throw std::runtime_error("lchown " + path.string());
    }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    std::string log() const { return sshd_ ? sshd_->log() : proftpd_ ? proftpd_->log() : ""; }

private:
    Peer peer_{Server::SSHD, 3};
    testsupport::ScratchDirectory keys_, proftpdDir_, work_;
    testsupport::ClientLogin login_;
    fs::path dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<testsupport::LiveServer> sshd_;
    std::unique_ptr<testsupport::ProftpdPeer> proftpd_;
    std::shared_ptr<client::SshClient> client_;
    std::shared_ptr<client::sftp::SftpChannel> channel_;
};

} // namespace sftp_test
