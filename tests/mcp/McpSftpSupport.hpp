#pragma once
// A private sshd (internal-sftp, SFTP version 3) that signs the test user in
// with a key made here, and SFTP clients over such sign-ins, for the SFTP
// tools' tests. Test code only.
#include "McpSshdSupport.hpp"
#include "client/UserKeySupport.hpp"
#include "client/sftp/SftpClient.hpp"
#include "common/util/CommandSupport.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace mcp_sftp_test {

class SftpSshd {
public:
    SftpSshd()
        : key_(user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519")),
          sshd_(publicKey(), "Subsystem sftp internal-sftp\n") {}

    // Empty when it listens, else why not.
    std::string start() { return sshd_.start(); }
    const mcp_ssh_test::PrivateSshd& sshd() const noexcept { return sshd_; }

    // Signed in with the key; throws when the sign-in fails.
    std::shared_ptr<client::SshClient> connect() const { return sshd_.connectWithKey(key_); }

    // A directory under dir that the test user owns: what the tools make and remove.
    static std::filesystem::path userDirectory(const std::filesystem::path& dir, const std::string& name) {
        const passwd* user = ::getpwnam(mcp_ssh_test::USER);
        if (!user) throw std::runtime_error("no test user");
        const auto path = dir / name;
        std::filesystem::create_directories(path);
        if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
        return path;
    }

private:
    std::string publicKey() const {
        const auto bytes = testsupport::readFile(key_.string() + ".pub");
        return std::string(bytes.begin(), bytes.end());
    }

    testsupport::ScratchDirectory keys_;
    std::filesystem::path key_;
    mcp_ssh_test::PrivateSshd sshd_;
};

} // namespace mcp_sftp_test
