#include "client/sftp/SftpClient.hpp"

#include "client/SshClient.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/sftp/PosixPermissions.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/Connection.hpp"

namespace client::sftp {
namespace {

[[noreturn]] void notYet(const char* what) {
    throw common::util::IllegalStateException(std::string(what) + " is not available yet");
}

} // namespace

SftpClient::SftpClientBuilder SftpClient::SftpClientBuilder::create() { return {}; }

SftpClient::SftpClientBuilder&
SftpClient::SftpClientBuilder::withConnection(std::shared_ptr<orvanta::ssh::Connection> connection) {
    if (!connection || !connection->isConnected()) throw common::util::IllegalStateException("Not connected.");
    connection_ = std::move(connection);
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withClient(const client::SshClient& client) {
    return withConnection(client.getConnection());
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withRemotePath(std::string path) {
    remotePath_ = std::move(path);
    return *this;
}

std::unique_ptr<SftpClient> SftpClient::SftpClientBuilder::build() { return std::make_unique<SftpClient>(*this); }

SftpClient::SftpClient(SftpClientBuilder& builder) {
    if (!builder.connection_)
        throw common::util::IllegalStateException(
            "Either an existing connection or an existing client must be provided.");
    channel_ = std::make_shared<SftpChannel>(builder.connection_);
    cwd_ = builder.remotePath_.value_or(std::string());
}

SftpClient::~SftpClient() {
    try {
        if (channel_ && !channel_->isClosed()) channel_->close();
    } catch (...) {
    }
}

void SftpClient::verifyConnection() const {
    if (channel_->isClosed())
        throw common::ssh::SshException("The SFTP connection has been closed",
                                        common::ssh::SshException::CONNECTION_CLOSED);
}

void SftpClient::quit() { channel_->close(); }

void SftpClient::close() {
    try {
        quit();
    } catch (const common::ssh::SshException& e) {
        throw common::ssh::SshIOException(e);
    }
}

std::string SftpClient::resolveRemotePath(const std::string&) const { notYet("resolveRemotePath"); }
bool SftpClient::isWindowsRoot(std::string_view) noexcept { return false; }
bool SftpClient::startsWithCustomRoot(std::string_view) const noexcept { return false; }
void SftpClient::cd(const std::optional<std::string>&) { notYet("cd"); }
std::string SftpClient::getAbsolutePath(const std::string&) { notYet("getAbsolutePath"); }
common::sftp::SftpFileAttributes SftpClient::stat(const std::string&) { notYet("stat"); }
common::sftp::SftpFileAttributes SftpClient::statLink(const std::string&) { notYet("statLink"); }
void SftpClient::chmod(const common::sftp::PosixPermissions&, const std::string&) { notYet("chmod"); }
void SftpClient::chown(const std::string&, const std::string&) { notYet("chown"); }
void SftpClient::chown(const std::string&, const std::string&, const std::string&) { notYet("chown"); }
std::vector<SftpFile> SftpClient::ls() { notYet("ls"); }
std::vector<SftpFile> SftpClient::ls(const std::string&) { notYet("ls"); }
std::vector<SftpFile> SftpClient::ls(const std::string&, const std::string&, bool, int32_t) { notYet("ls"); }
void SftpClient::mkdir(const std::string&) { notYet("mkdir"); }
void SftpClient::mkdirs(const std::string&) { notYet("mkdirs"); }
void SftpClient::rmdir(const std::string&) { notYet("rmdir"); }
void SftpClient::rm(const std::string&, bool, bool) { notYet("rm"); }
void SftpClient::rename(const std::string&, const std::string&) { notYet("rename"); }
void SftpClient::rename(const std::string&, const std::string&, bool) { notYet("rename"); }
void SftpClient::symlink(const std::string&, const std::string&) { notYet("symlink"); }
void SftpClient::relativeSymlink(const std::string&, const std::string&) { notYet("relativeSymlink"); }
std::shared_ptr<SftpHandle> SftpClient::openFile(const std::string&, int32_t) { notYet("openFile"); }

} // namespace client::sftp
