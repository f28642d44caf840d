#pragma once
// Private instances of OpenSSH's sshd and of dropbear on free loopback ports,
// with their host keys, configuration and logs in a scratch directory; each is
// stopped by its PID.
#include "PeerSupport.hpp"
#include "common/util/CommandSupport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// ssh-keygen's SHA-256 fingerprint ("SHA256:...") of a public key file, "" when it fails.
inline std::string sshKeygenFingerprint(const std::filesystem::path& publicKey) {
    const auto out = runCommand("/usr/bin/ssh-keygen -l -E sha256 -f " + publicKey.string() + " 2>/dev/null");
    if (!out) return "";
    // "256 SHA256:... comment (ED25519)"
    const auto start = out->find(' ');
    if (start == std::string::npos) return "";
    const auto end = out->find(' ', start + 1);
    return out->substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Whether a socket can be bound to [::1]: some containers have none.
inline bool loopbackIpv6() {
    common::util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    sockaddr_storage ss;
    const socklen_t len = peer_detail::loopbackAddress(ss, 0, true);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0;
}

// The host-key types a peer can be given, named as in its key files.
inline std::string sshKeygenTypeArguments(const std::string& type) {
    if (type == "ecdsa256") return "-t ecdsa -b 256";
    if (type == "ecdsa384") return "-t ecdsa -b 384";
    if (type == "ecdsa521") return "-t ecdsa -b 521";
    if (type == "rsa") return "-t rsa -b 3072";
    return "-t " + type;
}

// sshd in the foreground (-D -e); no PAM, no passwords. Host keys of the types
// asked for (ed25519 by default), made with ssh-keygen, mode 0600.
class SshdPeer {
public:
    static constexpr const char* SSHD = "/usr/sbin/sshd";

    // extraConfig: more sshd_config lines (each ended by a newline). For most
    // keywords sshd keeps the first value, so these come before the legacy lines.
    explicit SshdPeer(std::filesystem::path dir, bool ipv6 = false, std::string extraConfig = "")
        : dir_(std::move(dir)), ipv6_(ipv6), extraConfig_(std::move(extraConfig)) {}

    // Before start: the host-key types ("ed25519", "ecdsa256", "ecdsa384",
    // "ecdsa521", "rsa", "dsa"), in the order sshd loads them.
    void setHostKeys(std::vector<std::string> types) { hostKeys_ = std::move(types); }
    // Before start: the legacy instance, which adds the SHA-1 key exchanges,
    // the CBC ciphers, the MD5 and truncated MACs and the ssh-rsa host key
    // algorithm to sshd's defaults.
    void setLegacy(bool legacy) { legacy_ = legacy; }
    // Before start: the path sshd is started under; a symlink's name is the
    // PAM service it uses.
    void setProgram(std::filesystem::path program) { program_ = std::move(program); }
    // Before start: "Keyword=value" options given with -o, which win over the
    // configuration file (UsePAM and PasswordAuthentication, say).
    void setOptions(std::vector<std::string> options) { options_ = std::move(options); }

    // Empty when it listens, else why not.
    std::string start() {
        for (const char* tool : {SSHD, "/usr/bin/ssh-keygen"})
            if (::access(tool, X_OK) != 0) return std::string(tool) + " missing";
        std::string keyLines;
        for (const auto& type : hostKeys_) {
            const auto key = hostKeyFile(type);
            if (!std::filesystem::exists(key) &&
                !runCommand("/usr/bin/ssh-keygen -q " + sshKeygenTypeArguments(type) + " -N '' -f " + key.string()))
                return "ssh-keygen failed for " + type;
            std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            keyLines += "HostKey " + key.string() + "\n";
        }
        std::error_code ec;
        std::filesystem::create_directories("/run/sshd", ec); // sshd's privilege-separation directory
        port_ = freePort();
        writeFile(dir_ / "sshd_config", "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n" +
                                            (ipv6_ ? "ListenAddress ::1\n" : "") + keyLines + "PidFile " +
                                            (dir_ / "sshd.pid").string() +
                                            "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n" +
                                            extraConfig_ + (legacy_ ? LEGACY_CONFIG : ""));
        std::vector<std::string> argv{program_.string(), "-D", "-e", "-f", (dir_ / "sshd_config").string()};
        for (const auto& option : options_) argv.insert(argv.end(), {"-o", option});
        process_.start(argv, logFile());
        if (!process_.waitListening(port_) || (ipv6_ && !process_.waitListening(port_, true)))
            return "sshd did not start: " + log();
        return "";
    }

    void stop() { process_.stop(); }
    uint16_t port() const noexcept { return port_; }
    // The SHA-256 fingerprint of one of its host keys as ssh-keygen prints it.
    std::string hostKeyFingerprint(const std::string& type = "ed25519") const {
        return sshKeygenFingerprint(hostKeyFile(type).string() + ".pub");
    }
    // known_hosts lines for its host keys, read from their files: no
    // connection is needed, so a short LoginGraceTime cannot end one first.
    std::string knownHostsLines() const {
        std::string lines;
        for (const auto& type : hostKeys_) {
            const auto bytes = readFile(hostKeyFile(type).string() + ".pub");
            const std::string pub(bytes.begin(), bytes.end()); // "type base64 comment"
            const auto end = pub.find_first_of(" \n", pub.find(' ') + 1);
            lines += "[127.0.0.1]:" + std::to_string(port_) + " " + pub.substr(0, end) + "\n";
        }
        return lines;
    }
    std::filesystem::path logFile() const { return dir_ / "sshd.log"; }
    std::string log() const {
        const auto bytes = readFile(logFile());
        return {bytes.begin(), bytes.end()};
    }
    PeerProcess& process() noexcept { return process_; }

private:
    static constexpr const char* LEGACY_CONFIG =
        "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1\n"
        "Ciphers +3des-cbc,aes128-cbc,aes192-cbc,aes256-cbc\n"
        "MACs +hmac-md5,hmac-md5-96,hmac-sha1-96,hmac-md5-etm@openssh.com\n"
        "HostKeyAlgorithms +ssh-rsa,ssh-dss,ssh-rsa-cert-v01@openssh.com,ssh-dss-cert-v01@openssh.com\n"
        "PubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss,ssh-rsa-cert-v01@openssh.com,ssh-dss-cert-v01@openssh.com\n"
        "CASignatureAlgorithms +ssh-rsa\n";

    std::filesystem::path hostKeyFile(const std::string& type) const { return dir_ / ("ssh_host_" + type + "_key"); }

    std::filesystem::path dir_;
    bool ipv6_;
    std::string extraConfig_;
    std::vector<std::string> hostKeys_{"ed25519"};
    bool legacy_ = false;
    std::filesystem::path program_ = SSHD;
    std::vector<std::string> options_;
    uint16_t port_ = 0;
    PeerProcess process_;
};

// dropbear in the foreground (-F -E) with host keys of the types asked for
// (ed25519 and RSA by default).
class DropbearPeer {
public:
    static constexpr const char* DROPBEAR = "/usr/sbin/dropbear";
    static constexpr const char* DROPBEARKEY = "/usr/bin/dropbearkey";

    explicit DropbearPeer(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // Before start: the host-key types ("ed25519", "ecdsa256", "rsa", "dsa").
    // Never a DSS key alone: dropbear then offers RSA it cannot sign with.
    void setHostKeys(std::vector<std::string> types) { hostKeys_ = std::move(types); }
    // Before start: more flags ("-k", no remote forwarding, say).
    void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

    std::string start() {
        for (const char* tool : {DROPBEAR, DROPBEARKEY})
            if (::access(tool, X_OK) != 0) return std::string(tool) + " missing (dropbear-bin)";
        std::vector<std::string> argv{DROPBEAR, "-F", "-E"};
        for (const auto& type : hostKeys_) {
            const auto key = dir_ / ("dropbear_" + type + "_host_key");
            const std::string arguments = type == "ecdsa256" ? "-t ecdsa -s 256" : type == "dsa" ? "-t dss" : "-t " + type;
            if (!runCommand(std::string(DROPBEARKEY) + " " + arguments + " -f " + key.string() + " >/dev/null 2>&1"))
                return "dropbearkey failed for " + type;
            std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            argv.insert(argv.end(), {"-r", key.string()});
        }
        port_ = freePort();
        argv.insert(argv.end(), {"-p", "127.0.0.1:" + std::to_string(port_), "-P", (dir_ / "dropbear.pid").string()});
        argv.insert(argv.end(), arguments_.begin(), arguments_.end());
        process_.start(argv, logFile());
        if (!process_.waitListening(port_)) return "dropbear did not start: " + log();
        return "";
    }

    void stop() { process_.stop(); }
    uint16_t port() const noexcept { return port_; }
    // The SHA-256 fingerprint of one of its host keys (a type given to it) as
    // ssh-keygen prints it for the public line that dropbearkey -y gives.
    std::string hostKeyFingerprint(const std::string& type) const {
        const auto out = runCommand(std::string(DROPBEARKEY) + " -y -f " +
                                    (dir_ / ("dropbear_" + type + "_host_key")).string() + " 2>/dev/null");
        if (!out) return "";
        // The line after "Public key portion is:".
        const auto heading = out->find("Public key portion is:\n");
        if (heading == std::string::npos) return "";
        const auto start = out->find('\n', heading) + 1;
        const auto pub = dir_ / ("dropbear_" + type + "_host_key.pub");
        writeFile(pub, out->substr(start, out->find('\n', start) - start) + "\n");
        return sshKeygenFingerprint(pub);
    }
    std::filesystem::path logFile() const { return dir_ / "dropbear.log"; }
    std::string log() const {
        const auto bytes = readFile(logFile());
        return {bytes.begin(), bytes.end()};
    }

private:
    std::filesystem::path dir_;
    std::vector<std::string> hostKeys_{"ed25519", "rsa"};
    std::vector<std::string> arguments_;
    uint16_t port_ = 0;
    PeerProcess process_;
};

// sshd or dropbear for one test, its files in a scratch directory; stopped by its PID.
enum class Server { SSHD, DROPBEAR };

struct LiveServer {
    ScratchDirectory dir;
    SshdPeer sshd;
    DropbearPeer dropbear{dir.path()};
    Server server;

    // sshdConfig: lines added to sshd's configuration (its log level, say).
    LiveServer(Server s, const std::string& sshdConfig) : sshd(dir.path(), false, sshdConfig), server(s) {}
    ~LiveServer() {
        sshd.stop();
        dropbear.stop();
    }
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;
    std::string start() { return server == Server::SSHD ? sshd.start() : dropbear.start(); }
    uint16_t port() const { return server == Server::SSHD ? sshd.port() : dropbear.port(); }
    std::string log() const { return server == Server::SSHD ? sshd.log() : dropbear.log(); }
};

} // namespace testsupport
