#pragma once
// What the SCP live tests share: one key, private sshd instances (a plain one
// with the system's scp on its side, and one whose ForceCommand runs
// scp_peer.py, a scripted remote scp), strict known hosts for all of them,
// SHA-256 of local files, and clients that resolve local paths in a scratch home.
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "client/UserKeySupport.hpp"
#include "client/scp/ScpClient.hpp"
#include "common/files/direct/NioFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace scp_live {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

inline std::string sha256(const fs::path& file) {
    const auto bytes = testsupport::readFile(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

inline void writeRandom(const fs::path& file, std::size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    testsupport::writeFile(file, bytes);
}

// The entries below a directory, as paths relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(it->path().string().substr(dir.string().size() + 1)); // no realpath: trees may be deep
    std::sort(out.begin(), out.end());
    return out;
}

// The message of an error and of its cause, if any.
struct Failure {
    std::string message;
    std::string cause;
    int32_t reason = 0;
};

template <class Body>
std::optional<Failure> failureOf(const Body& body) {
    try {
        body();
        return std::nullopt;
    } catch (const common::ssh::SshException& e) {
        Failure failure{e.what(), "", e.getReason()};
        if (const auto cause = common::util::causeOf(e)) failure.cause = common::util::messageOf(cause).value_or("");
        return failure;
    } catch (const std::exception& e) {
        return Failure{e.what(), "", -1};
    }
}

// The peers of one test program, started once.
class Peers {
public:
    std::string start() {
        if (::access("/usr/bin/scp", X_OK) != 0) return "/usr/bin/scp missing (openssh-client)";
        key_ = user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519");
        fs::copy_file(key_.string() + ".pub", keys_.path() / "authorized_keys");
        const std::string keys = "AuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() + "\n";
        sshd_ = std::make_unique<testsupport::SshdPeer>(sshdDir_.path(), false, keys);
        if (auto problem = sshd_->start(); !problem.empty()) return problem;
        scripted_ = std::make_unique<testsupport::SshdPeer>(
            scriptedDir_.path(), false,
            keys + "ForceCommand /usr/bin/python3 " ZENTROPE_PEERS_DIR "/scp_peer.py " + script_.path().string() +
                "\n");
        if (auto problem = scripted_->start(); !problem.empty()) return problem;
        return addKnownHost(sshd_->port()) + addKnownHost(scripted_->port());
    }

    std::string addKnownHost(uint16_t port) {
        const auto out =
            testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(port) + " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) return "ssh-keyscan found no key on port " + std::to_string(port);
        knownHosts_ += *out;
        testsupport::writeFile(keys_.path() / "known_hosts", knownHosts_);
        return "";
    }

    std::shared_ptr<client::SshClient> connect(uint16_t port, const std::string& user) const {
        return client::SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", port)
            .withUsername(user)
            .withConnectTimeout(20s)
            .withPrivateKeyFile(key_)
            .build();
    }

    // Before each row: the scenarios of the scripted peer, its records emptied.
    void script(const std::string& scenarios) const {
        std::error_code ec;
        fs::remove(script_.path() / "commands.log", ec);
        fs::remove(script_.path() / "received.bin", ec);
        testsupport::writeFile(script_.path() / "scenario.json", scenarios);
    }
    // The commands the scripted peer was asked to run, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::ifstream in(script_.path() / "commands.log");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).get<std::string>());
        return out;
    }
    std::string received() const {
        const auto bytes = testsupport::readFile(script_.path() / "received.bin");
        return {bytes.begin(), bytes.end()};
    }

    const fs::path& key() const { return key_; }
    fs::path knownHostsFile() const { return keys_.path() / "known_hosts"; }
    testsupport::SshdPeer& sshd() { return *sshd_; }
    testsupport::SshdPeer& scripted() { return *scripted_; }

private:
    testsupport::ScratchDirectory keys_, sshdDir_, scriptedDir_, script_;
    fs::path key_;
    std::string knownHosts_;
    std::unique_ptr<testsupport::SshdPeer> sshd_, scripted_;
};

} // namespace scp_live
