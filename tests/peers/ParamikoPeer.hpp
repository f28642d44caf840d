#pragma once
// The paramiko server of paramiko_server.py, run as a child process: one
// transport with an Ed25519 host key made here, no strict key exchange, every
// authentication refused; optionally a re-key (with another host key) once the
// "none" request was answered. The report says what the server saw.
#include "LivePeers.hpp"
#include "PythonPeer.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ParamikoPeer {
public:
    struct Options {
        std::string version;              // its identification line; empty: paramiko's own
        std::vector<std::string> ciphers; // what it allows, in order; empty: paramiko's list
        std::vector<std::string> macs;
        bool renegotiate = false;         // Transport.renegotiate_keys() once "none" was answered
        std::string swapHostKeyType;      // with renegotiate: ssh-keygen -t of the key that
                                          // replaces the host key before the re-key; empty: none
        int timeoutSeconds = 30;          // for the client to come and to go, scaled for the machine
    };

    // The names of one completed key exchange, as the server saw them.
    struct Exchange {
        std::string kex, hostKey, hostKeySha256; // hostKeySha256: ssh-keygen's text after "SHA256:"
        std::string cipherCS, cipherSC, macCS, macSC, compressionCS, compressionSC;
    };
    struct Renegotiation {
        bool ok = false;
        std::string error;
    };
    struct Disconnect {
        uint32_t code = 0;
        std::string text;
    };
    struct Report {
        bool present = false; // false: the server wrote none
        std::string clientVersion;
        std::vector<Exchange> exchanges;
        std::optional<std::string> serverSigAlgs; // its EXT_INFO's value, if it sent one
        std::optional<std::string> authNone;      // the user of the "none" request
        std::optional<Renegotiation> renegotiation;
        std::optional<Disconnect> disconnect;     // the client's DISCONNECT
        std::string error;                        // "EOFError" when the client just closed
    };

    ParamikoPeer() : options_() {}
    explicit ParamikoPeer(Options options) : options_(std::move(options)) {}

    // Empty once it listens, else why not.
    std::string start() {
        nlohmann::json input;
        if (auto problem = makeKey("ed25519", hostKey()); !problem.empty()) return problem;
        input["host_key"] = hostKey().string();
        if (!options_.swapHostKeyType.empty()) {
            if (auto problem = makeKey(options_.swapHostKeyType, swapKey()); !problem.empty()) return problem;
            input["swap_host_key"] = swapKey().string();
        }
        if (!options_.version.empty()) input["version"] = options_.version;
        if (!options_.ciphers.empty()) input["ciphers"] = options_.ciphers;
        if (!options_.macs.empty()) input["macs"] = options_.macs;
        input["renegotiate"] = options_.renegotiate;
        input["timeout"] = scaled(std::chrono::seconds(options_.timeoutSeconds)).count() / 1000.0;
        return peer_.start(input);
    }

    uint16_t port() const noexcept { return peer_.port(); }
    // ssh-keygen's "SHA256:..." of the host key, and of the one swapped in.
    std::string hostKeyFingerprint() const { return sshKeygenFingerprint(hostKey().string() + ".pub"); }
    std::string swapKeyFingerprint() const { return sshKeygenFingerprint(swapKey().string() + ".pub"); }
    // The host key's public line ("ssh-ed25519 AAAA... comment").
    std::string hostKeyLine() const {
        const auto bytes = readFile(hostKey().string() + ".pub");
        return {bytes.begin(), bytes.end()};
    }

    // Waits for the server to end (it does once the client went) and reads its report.
    Report finish() {
        Report report;
        const auto found = peer_.finish();
        if (!found) return report;
        const auto& json = *found;
        report.present = true;
        auto text = [](const nlohmann::json& value) {
            return value.is_string() ? value.get<std::string>() : std::string();
        };
        report.clientVersion = text(json.value("client_version", nlohmann::json()));
        for (const auto& e : json.value("exchanges", nlohmann::json::array()))
            report.exchanges.push_back({text(e["kex"]), text(e["host_key"]), text(e["host_key_sha256"]),
                                        text(e["cipher_cs"]), text(e["cipher_sc"]), text(e["mac_cs"]),
                                        text(e["mac_sc"]), text(e["compression_cs"]), text(e["compression_sc"])});
        if (json.contains("server_sig_algs") && json["server_sig_algs"].is_string())
            report.serverSigAlgs = json["server_sig_algs"].get<std::string>();
        if (json.contains("auth_none") && json["auth_none"].is_string())
            report.authNone = json["auth_none"].get<std::string>();
        if (json.contains("renegotiation") && json["renegotiation"].is_object())
            report.renegotiation = Renegotiation{json["renegotiation"].value("ok", false),
                                                 text(json["renegotiation"]["error"])};
        if (json.contains("disconnect") && json["disconnect"].is_object())
            report.disconnect = Disconnect{json["disconnect"].value("code", 0u), text(json["disconnect"]["text"])};
        report.error = text(json.value("error", nlohmann::json()));
        return report;
    }

    std::string log() const { return peer_.log(); }

private:
    std::filesystem::path hostKey() const { return keys_ / "host_key"; }
    std::filesystem::path swapKey() const { return keys_ / "swap_host_key"; }

    static std::string makeKey(const std::string& type, const std::filesystem::path& file) {
        if (!runCommand("/usr/bin/ssh-keygen -q -t " + type + " -N '' -f " + file.string() + " </dev/null"))
            return "ssh-keygen -t " + type + " failed";
        ::chmod(file.c_str(), 0600);
        return "";
    }

    const Options options_;
    ScratchDirectory keys_;
    PythonPeer peer_{"paramiko_server.py", "paramiko server"};
};

} // namespace testsupport
