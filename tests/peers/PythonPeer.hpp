#pragma once
// One of the Python peers in this folder, run as a child process: it reads its
// JSON input, writes the port it listens on to a file, and its JSON report when
// it ends.
#include "PeerSupport.hpp"
#include "common/util/CommandSupport.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#ifndef ZENTROPE_PEERS_DIR
#error "ZENTROPE_PEERS_DIR names the folder of the Python peers"
#endif

namespace testsupport {

class PythonPeer {
public:
    static constexpr const char* PYTHON = "/usr/bin/python3";

    // script: the file name in this folder; what: how errors name the peer.
    PythonPeer(std::string script, std::string what) : script_(std::move(script)), what_(std::move(what)) {}
    ~PythonPeer() { process_.stop(); }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Empty once the peer listens, else why not.
    std::string start(const nlohmann::json& input) {
        if (::access(PYTHON, X_OK) != 0) return std::string(PYTHON) + " missing";
        writeFile(dir_ / "input.json", input.dump());
        process_.start({PYTHON, std::string(ZENTROPE_PEERS_DIR) + "/" + script_, (dir_ / "input.json").string(),
                        (dir_ / "report.json").string(), (dir_ / "port").string()},
                       dir_ / "peer.log");
        // Python and its imports start slowly on a busy machine.
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
        while (std::chrono::steady_clock::now() < end && process_.running()) {
            if (std::filesystem::exists(dir_ / "port")) {
                const auto text = readFile(dir_ / "port");
                port_ = static_cast<uint16_t>(std::stoi(std::string(text.begin(), text.end())));
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "the " + what_ + " did not start: " + log();
    }

    uint16_t port() const noexcept { return port_; }

    // Waits for the peer to end (stopped after a minute) and reads its report, if it wrote one.
    std::optional<nlohmann::json> finish() {
        if (!process_.waitExit(scaled(std::chrono::seconds(60)))) process_.stop();
        if (!std::filesystem::exists(dir_ / "report.json")) return std::nullopt;
        const auto text = readFile(dir_ / "report.json");
        return nlohmann::json::parse(text.begin(), text.end());
    }

    std::string log() const {
        const auto bytes = readFile(dir_ / "peer.log");
        return {bytes.begin(), bytes.end()};
    }

private:
    const std::string script_;
    const std::string what_;
    ScratchDirectory dir_;
    PeerProcess process_;
    uint16_t port_ = 0;
};

} // namespace testsupport
