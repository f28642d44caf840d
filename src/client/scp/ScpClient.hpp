#pragma once
// Copies files and trees to and from an SSH server with the classic SCP
// protocol, one exec channel per copy. Local paths resolve against the home
// directory. Runs on the caller's thread; keeps nothing between copies.
#include "client/scp/ScpClientIO.hpp"
#include "common/files/direct/NioFile.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace common::files::direct { class NioFileFactory; }

namespace client {
class SshClient;
}

namespace client::scp {

class ScpClient : public ScpClientIO {
public:
    static constexpr int64_t OPEN_TIMEOUT_MS = 30000;
    // Directory levels a download may nest and an upload may walk.
    static constexpr int MAXIMUM_DEPTH = 1024;

    class ScpEngine;

    // Local paths below the user's home directory.
    explicit ScpClient(std::shared_ptr<client::SshClient> ssh);
    // Local paths below the factory's home.
    ScpClient(std::shared_ptr<client::SshClient> ssh, const std::shared_ptr<common::files::direct::NioFileFactory>& files);

    // What the server sends lands in localPath when that is a directory, else at localPath.
    // A stream that ends before any file or directory arrived fails with
    // "SCP received no file for " and the remote path (after the remote
    // status's own failure, if any). Each read waits at most the context's
    // ReplyTimeout of silence: "The server did not answer within N ms: SCP stream".
    void get(const std::string& localPath, const std::string& remotePath, bool recursive);
    // Every entry of the pattern's directory whose name matches its last
    // element, each on its own channel, in listing order; the first failure ends it.
    void put(const std::string& localPattern, const std::string& remotePath, bool recursive);
    void put(const std::vector<std::string>& localPaths, const std::string& remotePath, bool recursive);
    // One local file, or a directory with recursive. A sink that refuses at the
    // start fails with "localfile=... remotefile=...: " and its text; each
    // answer waits as a download's reads do ("... SCP acknowledgement").
    void putFile(const std::string& localPath, const std::string& remotePath, bool recursive);

    // The remote command lines. SshException BAD_API_USAGE for a path with CR, LF or NUL.
    static std::string downloadCommand(const std::string& remotePath, bool recursive);
    static std::string uploadCommand(const std::string& remotePath, bool recursive, bool directoryTarget);
    // One word for a POSIX shell and for servers that split the line
    // themselves; a source keeps * ? [ ] active.
    static std::string quoteRemotePath(const std::string& path, bool source);

    const common::files::direct::NioFile& getHome() const noexcept { return home_; }

private:
    void putOne(const std::string& localPath, const std::string& remotePath, bool recursive, bool directoryTarget);

    std::shared_ptr<client::SshClient> ssh_;
    common::files::direct::NioFile home_;
};

} // namespace client::scp
