#pragma once
// The asyncssh server of asyncssh_server.py, run as a child process: one
// client, an Ed25519 host key made here with ssh-keygen, the key exchanges
// asked for, and the "none" request signing every user in or public keys.
#include "LivePeers.hpp"
#include "PythonPeer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class AsyncsshPeer {
public:
    struct Options {
        std::vector<std::string> kex;      // what it offers, in order; empty: asyncssh's list
        bool noneSignsIn = false;          // begin_auth answers False
        std::filesystem::path authorizedKeys; // with publickey
        int timeoutSeconds = 30; // for the client to come and to go, scaled for the machine
    };
    struct Report {
        bool present = false;
        std::optional<std::string> user;
        bool authenticated = false;
        std::optional<std::string> error;
    };

    explicit AsyncsshPeer(Options options) : options_(std::move(options)) {}

    // Empty once it listens, else why not.
    std::string start() {
        const auto probe = runCommand(std::string(PythonPeer::PYTHON) + " -c 'import asyncssh' 2>/dev/null");
        if (!probe) return "python3-asyncssh missing";
        const auto key = dir_.path() / "host_ed25519";
        if (!runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key.string() + " </dev/null"))
            return "ssh-keygen failed";
        nlohmann::json input{{"host_key", key.string()},
                             {"auth", options_.noneSignsIn ? "none" : "publickey"},
                             {"timeout", scaled(std::chrono::seconds(options_.timeoutSeconds)).count() / 1000.0}};
        if (!options_.kex.empty()) input["kex"] = options_.kex;
        if (!options_.authorizedKeys.empty()) input["authorized_keys"] = options_.authorizedKeys.string();
        return peer_.start(input);
    }
    uint16_t port() const noexcept { return peer_.port(); }
    // The known_hosts line of its host key for its port.
    std::string knownHostsLine() const {
        const auto bytes = readFile(dir_.path() / "host_ed25519.pub");
        std::string line(bytes.begin(), bytes.end());
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        return "[127.0.0.1]:" + std::to_string(port()) + " " + line + "\n";
    }
    // After the client has gone: what the server saw.
    Report finish() {
        Report out;
        const auto json = peer_.finish();
        if (!json) return out;
        out.present = true;
        if ((*json)["user"].is_string()) out.user = (*json)["user"].get<std::string>();
        out.authenticated = (*json)["authenticated"].get<bool>();
        if ((*json)["error"].is_string()) out.error = (*json)["error"].get<std::string>();
        return out;
    }
    std::string log() const { return peer_.log(); }

private:
    const Options options_;
    ScratchDirectory dir_;
    PythonPeer peer_{"asyncssh_server.py", "asyncssh server"};
};

} // namespace testsupport
