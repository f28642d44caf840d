/*
 * Prepares everything a transfer benchmark needs to reach one local sshd, then hands out signed-in
 * clients and the paths that ssh needs for the same server. The constructor creates keys and
 * files, starts the server, records its host key and points the process-wide client settings at
 * that record. After that, connect can be called repeatedly with different ciphers, while the path
 * accessors supply an OpenSSH command line. The object must outlive the clients and processes that
 * use its server and files.
 */
#pragma once
// One private sshd on loopback for the transfer benchmarks: a key it trusts,
// a sparse file F of the given size, a known_hosts entry that both our client
// (strict) and OpenSSH's client ("ssh -F cfg t") check, in a temporary
// directory removed at the end; sshd is stopped by its PID.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "common/util/ProcessSettings.hpp"
#include "peers/LivePeers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_support {

class SshdTransferSetup {
public:
    // Each step needs the ones before it: the public key is copied once it is generated, and the
    // host key is scanned once sshd listens. Any failing step throws, so a constructed object has
    // a running server and all its files.
    explicit SshdTransferSetup(int64_t fileSize) : sshd_(dir_.path(), false, config()) {
        key_ = dir_.path() / "id_ed25519";
        if (!testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key_.string() +
                                     " </dev/null"))
            throw std::runtime_error("ssh-keygen failed");
        std::filesystem::copy_file(key_.string() + ".pub", dir_.path() / "authorized_keys");
        // truncate sets the length without writing data, so a size of 1073741824 gives a 1 GiB
        // file that reads as zeros and takes almost no disk space.
        if (!testsupport::runCommand("/usr/bin/truncate -s " + std::to_string(fileSize) + " " + file().string()))
            throw std::runtime_error("truncate failed");
        if (const auto problem = sshd_.start(); !problem.empty()) throw std::runtime_error(problem);
        const auto scan = testsupport::runCommand("/usr/bin/ssh-keyscan -t ed25519 -p " +
                                                  std::to_string(sshd_.port()) + " 127.0.0.1 2>/dev/null");
        if (!scan || scan->empty()) throw std::runtime_error("ssh-keyscan found no key");
        testsupport::writeFile(knownHosts(), *scan);
        testsupport::writeFile(sshConfig(), "Host t\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd_.port()) +
                                                "\n  User " + user() + "\n  IdentityFile " + key_.string() +
                                                "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                                knownHosts().string() +
                                                "\n  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n");
        using common::util::ProcessSettings;
        // Process-wide, so every later client in this process checks host keys against this file,
        // not only those made by connect.
        ProcessSettings::set(client::KnownHosts::FILE_SETTING, knownHosts().string());
        ProcessSettings::set(client::KnownHosts::POLICY_SETTING, "strict");
    }
    ~SshdTransferSetup() { sshd_.stop(); }
    // A copy would stop the same server a second time from its destructor.
    SshdTransferSetup(const SshdTransferSetup&) = delete;
    SshdTransferSetup& operator=(const SshdTransferSetup&) = delete;

    // Signed in with the key, the cipher forced for both directions.
    std::shared_ptr<client::SshClient> connect(const std::string& cipher) const { return connect(cipher, {}); }
    // The same with the client's policies (a forwarding policy, say).
    std::shared_ptr<client::SshClient> connect(const std::string& cipher,
                                               std::vector<std::shared_ptr<common::policy::Policy>> policies) const {
        // The cipher is a setting of the process, not of this client, and stays set after the
        // call. Each connect therefore sets it again before building, and concurrent calls with
        // different ciphers would overwrite each other's choice.
        common::util::ProcessSettings::set("zentrope.Ciphers", cipher);
        auto client = client::SshClient::SshClientBuilder::create()
                          .withTarget("127.0.0.1", sshd_.port())
                          .withUsername(user())
                          .withPrivateKeyFile(key_)
                          .withPolicies(std::move(policies))
                          .build();
        // Callers get a signed-in client or an exception, so they need no check of their own.
        if (!client->isAuthenticated()) throw std::runtime_error("not authenticated");
        return client;
    }
    std::filesystem::path file() const { return dir_.path() / "F"; }
    std::filesystem::path key() const { return key_; }
    std::filesystem::path knownHosts() const { return dir_.path() / "known_hosts"; }
    std::filesystem::path scratch() const { return dir_.path(); }
    int port() const { return sshd_.port(); }
    std::filesystem::path sshConfig() const { return dir_.path() / "ssh_config"; }
    static std::string user() {
        const passwd* entry = ::getpwuid(::geteuid());
        return entry ? entry->pw_name : "root";
    }

private:
    // Runs during the initialisation of sshd_, before key_ exists, so it may depend on dir_ alone.
    std::string config() const {
        return "AuthorizedKeysFile " + (dir_.path() / "authorized_keys").string() + "\nLogLevel ERROR\n";
    }

    // Declared first so that it is ready for sshd_ and config(), and removed last.
    testsupport::ScratchDirectory dir_;
    testsupport::SshdPeer sshd_;
    std::filesystem::path key_;
};

} // namespace bench_support
