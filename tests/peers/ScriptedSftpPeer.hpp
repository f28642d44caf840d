#pragma once
// SFTP peers for the client's tests: a key login to any loopback server
// (ClientLogin), and a private sshd whose "sftp" subsystem is the python3
// script sftp_scripted_server.py (ScriptedSftpPeer), playing one scenario per
// connection and recording every packet it receives. Test code only.
//
// A scenario's steps are JSON (see the script); packet bodies are hex, built
// with the helpers of sftp_hex, where "{id}" stands for a request's id.
#include "LivePeers.hpp"
#include "client/KnownHosts.hpp"
#include "client/SshClient.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

namespace sftp_hex {

inline std::string u8(int value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    return {DIGITS[(value >> 4) & 0xF], DIGITS[value & 0xF]};
}
inline std::string u16(int value) { return u8(value >> 8) + u8(value); }
inline std::string u32(int64_t value) {
    return u8(static_cast<int>(value >> 24)) + u8(static_cast<int>(value >> 16)) + u8(static_cast<int>(value >> 8)) +
           u8(static_cast<int>(value));
}
inline std::string bytes(std::string_view data) {
    std::string out;
    for (const unsigned char c : data) out += u8(c);
    return out;
}
// An SSH string: uint32 length, then the bytes.
inline std::string str(std::string_view data) { return u32(static_cast<int64_t>(data.size())) + bytes(data); }
// The request id of the packet being answered.
inline const std::string ID = "{id}";

// An SSH string of the bytes that hex stands for.
inline std::string strHex(std::string_view hex) { return u32(static_cast<int64_t>(hex.size() / 2)) + std::string(hex); }
// SSH_FXP_VERSION with extension pairs: names as text, data as hex.
inline std::string version(int64_t number, const std::vector<std::pair<std::string, std::string>>& pairs = {}) {
    std::string body = u8(2) + u32(number);
    for (const auto& [name, dataHex] : pairs) body += str(name) + strHex(dataHex);
    return body;
}
// SSH_FXP_STATUS for the id given (ID by default), with message and language tag.
inline std::string status(int64_t code, std::string_view message = "", const std::string& id = ID) {
    return u8(101) + id + u32(code) + str(message) + str("");
}

inline std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

} // namespace sftp_hex

inline std::string localUserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// An ed25519 key, known_hosts for a port (strict checking) and clients that
// log in with them. Keeps the known-hosts settings while it lives.
class ClientLogin {
public:
    ClientLogin() : key_(user_key_test::makeKey(dir_.path(), "id_ed25519", "ed25519")) {}

    const std::filesystem::path& key() const noexcept { return key_; }
    std::filesystem::path publicKey() const { return key_.string() + ".pub"; }

    // ssh-keyscan of the port into known_hosts; false when it found nothing.
    bool trust(uint16_t port) {
        const auto out = runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(port) + " 127.0.0.1 2>/dev/null");
        if (!out || out->empty()) return false;
        writeFile(knownHosts(), *out);
        settings_.set(client::KnownHosts::FILE_SETTING, knownHosts().string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        return true;
    }
    std::filesystem::path knownHosts() const { return dir_.path() / "known_hosts"; }

    std::shared_ptr<client::SshClient> connect(uint16_t port, const std::string& user) const {
        using namespace std::chrono_literals;
        return client::SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", port)
            .withUsername(user)
            .withConnectTimeout(20s)
            .withPrivateKeyFile(key_)
            .build();
    }

    // Closes the client, waiting a little for the peer's side of the disconnect.
    static void close(const std::shared_ptr<client::SshClient>& client) {
        using namespace std::chrono_literals;
        if (!client) return;
        client->getConnection()->setDisconnectWait(10s);
        client->close();
    }

private:
    ScratchDirectory dir_;
    SettingsScope settings_;
    std::filesystem::path key_;
};

// A private sshd whose "sftp" subsystem plays scripted scenarios. Each
// connection takes the scenario that play() wrote last: play, then connect,
// one connection at a time.
class ScriptedSftpPeer {
public:
    static constexpr const char* SCRIPT = "sftp_scripted_server.py";

    // peersDir: the directory of the script (tests/peers).
    explicit ScriptedSftpPeer(const std::filesystem::path& peersDir) : script_(peersDir / SCRIPT) {}

    // Empty when it listens, else why not.
    std::string start() {
        if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 missing";
        if (::access(script_.c_str(), R_OK) != 0) return script_.string() + " missing";
        // The subsystem runs as the logged-in user, who records into it.
        ::chmod(state_.path().c_str(), 0777);
        std::filesystem::copy_file(login_.publicKey(), state_.path() / "authorized_keys");
        sshd_ = std::make_unique<LiveServer>(Server::SSHD,
                                             "AuthorizedKeysFile " + (state_.path() / "authorized_keys").string() +
                                                 "\nSubsystem sftp /usr/bin/python3 " + script_.string() + " " +
                                                 state_.path().string() + "\n");
        if (auto problem = sshd_->start(); !problem.empty()) return problem;
        if (!login_.trust(sshd_->port())) return "ssh-keyscan found no host key";
        return "";
    }

    // The scenario for the next connection; returns the file its packets are recorded to.
    std::filesystem::path play(const nlohmann::json& steps) {
        const std::string record = "received-" + std::to_string(++plays_) + ".hex";
        const nlohmann::json scenario{{"record", record}, {"steps", steps}};
        writeFile(state_.path() / "next.json", scenario.dump());
        const auto path = state_.path() / record;
        writeFile(path, std::string());
        ::chmod(path.c_str(), 0666);
        return path;
    }

    std::shared_ptr<client::SshClient> connect() const { return login_.connect(sshd_->port(), localUserName()); }

    // The packet bodies recorded so far, in order of arrival.
    static std::vector<std::vector<uint8_t>> received(const std::filesystem::path& record) {
        const auto bytes = readFile(record);
        std::vector<std::vector<uint8_t>> packets;
        std::string line;
        for (const char c : bytes) {
            if (c != '\n') {
                line += c;
                continue;
            }
            packets.push_back(sftp_hex::fromHex(line));
            line.clear();
        }
        return packets;
    }
    // Waits until at least count packets are recorded; what was recorded by then.
    static std::vector<std::vector<uint8_t>> waitForReceived(const std::filesystem::path& record, std::size_t count,
                                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto packets = received(record);
        while (packets.size() < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            packets = received(record);
        }
        return packets;
    }

    std::string log() const { return sshd_ ? sshd_->log() : ""; }

private:
    std::filesystem::path script_;
    ScratchDirectory state_;
    ClientLogin login_;
    std::unique_ptr<LiveServer> sshd_;
    int plays_ = 0;
};

} // namespace testsupport
