#pragma once
// A private ProFTPD with mod_sftp (proftpd-core, proftpd-mod-crypto) on a free
// loopback port: host keys made here (ssh-ed448 from openssl), "zlib" in force
// from the first NEWKEYS (SFTPCompression on), and cipher and MAC lists that add
// blowfish-cbc and hmac-ripemd160 to its defaults. Stopped by its PID.
#include "LivePeers.hpp"
#include "PeerSupport.hpp"
#include "common/util/CommandSupport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class ProftpdPeer {
public:
    static constexpr const char* PROFTPD = "/usr/sbin/proftpd";
    static constexpr const char* MOD_SFTP = "/usr/lib/proftpd/mod_sftp.so";
    static constexpr const char* OPENSSL = "/usr/bin/openssl";

    // hostKeys: the types it serves, among "ed448", "ed25519", "ecdsa" and "rsa". It
    // finds no usable key among Ed448 keys alone ("no available host keys").
    explicit ProftpdPeer(std::filesystem::path dir, std::vector<std::string> hostKeys = {"ed448", "ed25519"})
        : dir_(std::move(dir)), hostKeys_(std::move(hostKeys)) {}

    // Public-key logins for the user, beside passwords: the one-line OpenSSH
    // public key files given, converted to RFC 4716 (all it reads) with
    // ssh-keygen -e. Before start.
    void setAuthorizedKeys(std::string user, std::vector<std::filesystem::path> publicKeys) {
        keyUser_ = std::move(user);
        publicKeys_ = std::move(publicKeys);
    }

    // Before start: the SFTP versions it accepts ("3", or a range "1-6"), for
    // every client; without it, its default range.
    void setSftpProtocolVersion(std::string versions) { sftpVersions_ = std::move(versions); }

    // Empty when it listens, else why not.
    std::string start() {
        for (const char* tool : {PROFTPD, MOD_SFTP, OPENSSL, "/usr/bin/ssh-keygen"})
            if (::access(tool, R_OK) != 0) return std::string(tool) + " missing (proftpd-core, proftpd-mod-crypto)";
        // Its session processes keep root without the override of file modes:
        // they reach the keys only through a directory open to all.
        ::chmod(dir_.c_str(), 0755);
        std::string keyLines;
        for (const auto& type : hostKeys_) {
            const auto key = keyFile(type);
            if (auto problem = makeKey(type, key); !problem.empty()) return problem;
            ::chmod(key.c_str(), 0600); // it refuses a key others may read
            keyLines += "  SFTPHostKey " + key.string() + "\n";
        }
        if (!publicKeys_.empty()) {
            std::filesystem::create_directories(dir_ / "authorized_keys");
            ::chmod((dir_ / "authorized_keys").c_str(), 0755);
            std::string rfc4716;
            for (const auto& key : publicKeys_) {
                const auto converted = runCommand("/usr/bin/ssh-keygen -e -f " + key.string() + " 2>/dev/null");
                if (!converted) return "ssh-keygen -e failed for " + key.string();
                rfc4716 += *converted;
            }
            writeFile(dir_ / "authorized_keys" / keyUser_, rfc4716);
            ::chmod((dir_ / "authorized_keys" / keyUser_).c_str(), 0644);
        }
        port_ = freePort();
        writeFile(configFile(), configuration(keyLines));
        if (!runCommand(std::string(PROFTPD) + " -t -c " + configFile().string() + " >/dev/null 2>&1"))
            return "proftpd -t refused the configuration";
        // -n: in the foreground, so the PID is its own.
        process_.start({PROFTPD, "-n", "-c", configFile().string()}, dir_ / "proftpd.stderr");
        if (!process_.waitListening(port_)) return "proftpd did not start: " + log();
        return "";
    }

    void stop() { process_.stop(); }
    uint16_t port() const noexcept { return port_; }

    // "SHA256:..." of one of its host keys: ssh-keygen's for the OpenSSH ones,
    // openssl's digest of the "ssh-ed448" blob for Ed448, which ssh-keygen cannot read.
    std::string hostKeyFingerprint(const std::string& type) const {
        const auto key = keyFile(type);
        if (type != "ed448") return sshKeygenFingerprint(key.string() + ".pub");
        const auto der = dir_ / "host_ed448.der";
        if (!runCommand(std::string(OPENSSL) + " pkey -in " + key.string() + " -pubout -outform DER -out " +
                        der.string() + " 2>/dev/null"))
            return "";
        const auto spki = readFile(der);
        constexpr std::size_t PUBLIC_KEY = 57; // the SubjectPublicKeyInfo ends with the raw key
        if (spki.size() < PUBLIC_KEY) return "";
        std::vector<uint8_t> blob;
        auto putString = [&](const uint8_t* data, std::size_t size) {
            for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<uint8_t>(size >> shift));
            blob.insert(blob.end(), data, data + size);
        };
        const std::string name = "ssh-ed448";
        putString(reinterpret_cast<const uint8_t*>(name.data()), name.size());
        putString(spki.data() + spki.size() - PUBLIC_KEY, PUBLIC_KEY);
        writeFile(dir_ / "host_ed448.blob", blob);
        auto digest = runCommand(std::string(OPENSSL) + " dgst -sha256 -binary " + (dir_ / "host_ed448.blob").string() +
                                 " | " + OPENSSL + " base64 -A");
        if (!digest) return "";
        while (!digest->empty() && (digest->back() == '=' || digest->back() == '\n')) digest->pop_back();
        return "SHA256:" + *digest;
    }

    // mod_sftp's log: the negotiated names, and what the client sent.
    std::filesystem::path logFile() const { return dir_ / "sftp.log"; }
    std::string log() const {
        std::string out;
        for (const char* name : {"sftp.log", "proftpd.log", "proftpd.stderr"}) {
            const auto bytes = readFile(dir_ / name);
            out += std::string(name) + ":\n" + std::string(bytes.begin(), bytes.end());
        }
        return out;
    }

private:
    std::filesystem::path keyFile(const std::string& type) const { return dir_ / ("host_" + type); }
    std::filesystem::path configFile() const { return dir_ / "proftpd.conf"; }

    static std::string makeKey(const std::string& type, const std::filesystem::path& file) {
        std::string command;
        if (type == "ed448") command = std::string(OPENSSL) + " genpkey -algorithm ED448 -out " + file.string();
        else if (type == "rsa") command = "/usr/bin/ssh-keygen -q -t rsa -b 3072 -m PEM -N '' -f " + file.string();
        else command = "/usr/bin/ssh-keygen -q -t " + type + " -N '' -f " + file.string();
        if (!runCommand(command + " </dev/null >/dev/null 2>&1")) return "making the " + type + " host key failed";
        return "";
    }

    std::string configuration(const std::string& keyLines) const {
        const std::string d = dir_.string();
        // SocketBindTight with DefaultAddress binds loopback alone; the
        // scoreboard needs a directory that is not world-writable.
        return "ServerName \"sftp-test\"\nServerType standalone\nPort " + std::to_string(port_) +
               "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\n"
               "PidFile " + d + "/proftpd.pid\nScoreboardFile " + d + "/proftpd.scoreboard\n"
               "DelayTable " + d + "/proftpd.delay\nSystemLog " + d + "/proftpd.log\n"
               "TransferLog none\nWtmpLog off\nUseReverseDNS off\nAuthOrder mod_auth_unix.c\nAuthPAM off\n"
               "RequireValidShell off\nAllowOverwrite on\nAllowStoreRestart on\n"
               "ModulePath /usr/lib/proftpd\nLoadModule mod_sftp.c\n"
               "<IfModule mod_sftp.c>\n  SFTPEngine on\n  SFTPLog " + d + "/sftp.log\n" + keyLines +
               (publicKeys_.empty() ? std::string("  SFTPAuthMethods password\n")
                                    : "  SFTPAuthMethods publickey password\n  SFTPAuthorizedUserKeys file:" + d +
                                          "/authorized_keys/%u\n") +
               "  SFTPCompression on\n" +
               (sftpVersions_.empty() ? std::string()
                                      : "  SFTPClientMatch \".*\" sftpProtocolVersion " + sftpVersions_ + "\n") +
               "  SFTPCiphers aes256-ctr aes192-ctr aes128-ctr aes256-gcm@openssh.com aes128-gcm@openssh.com "
               "aes256-cbc aes192-cbc aes128-cbc blowfish-cbc 3des-cbc\n"
               "  SFTPDigests hmac-sha2-256 hmac-sha2-256-etm@openssh.com hmac-sha2-512 "
               "hmac-sha2-512-etm@openssh.com hmac-sha1 hmac-sha1-etm@openssh.com hmac-sha1-96 "
               "umac-64@openssh.com umac-128@openssh.com hmac-ripemd160\n"
               "</IfModule>\n";
    }

    std::filesystem::path dir_;
    std::vector<std::string> hostKeys_;
    std::string keyUser_;
    std::vector<std::filesystem::path> publicKeys_;
    std::string sftpVersions_;
    uint16_t port_ = 0;
    PeerProcess process_;
};

} // namespace testsupport
