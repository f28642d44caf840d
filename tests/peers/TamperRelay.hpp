#pragma once
// The relay of tamper_relay.py, run as a child process between our client and
// a server: it passes one connection on, flips one byte of the server's
// KEX_ECDH_REPLY when asked, and reports the plaintext packets of both sides.
#include "PeerSupport.hpp"
#include "common/util/CommandSupport.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef ZENTROPE_PEERS_DIR
#error "ZENTROPE_PEERS_DIR names the folder of tamper_relay.py"
#endif

namespace testsupport {

class TamperRelay {
public:
    static constexpr const char* PYTHON = "/usr/bin/python3";

    enum class Tamper { NONE, SIGNATURE, HOST_KEY };

    struct ClientPacket {
        int id = -1;
        std::optional<uint32_t> reason; // a DISCONNECT's reason code
        std::string text;               // and its description
    };
    struct Report {
        bool present = false; // false: the relay wrote none
        bool tampered = false;
        std::vector<ClientPacket> clientPackets; // ours, up to our NEWKEYS
        std::vector<int> serverPackets;          // the server's ids, up to its NEWKEYS
        bool clientNewKeys = false;
        bool serverNewKeys = false;
        std::string error; // the relay's first framing fault, else empty

        int countClient(int id) const {
            int n = 0;
            for (const auto& p : clientPackets) n += p.id == id;
            return n;
        }
    };

    TamperRelay(uint16_t target, Tamper tamper) {
        config_["target"] = target;
        config_["tamper"] = tamper == Tamper::SIGNATURE ? "signature" : tamper == Tamper::HOST_KEY ? "hostKey" : "none";
    }
    ~TamperRelay() { process_.stop(); }
    TamperRelay(const TamperRelay&) = delete;
    TamperRelay& operator=(const TamperRelay&) = delete;

    // Empty once the relay listens, else why not.
    std::string start() {
        if (::access(PYTHON, X_OK) != 0) return std::string(PYTHON) + " missing";
        writeFile(dir_ / "config.json", config_.dump());
        process_.start({PYTHON, std::string(ZENTROPE_PEERS_DIR) + "/tamper_relay.py", (dir_ / "config.json").string(),
                        (dir_ / "report.json").string(), (dir_ / "port").string()},
                       dir_ / "relay.log");
        for (int i = 0; i < 500 && process_.running(); ++i) {
            if (std::filesystem::exists(dir_ / "port")) {
                const auto text = readFile(dir_ / "port");
                port_ = static_cast<uint16_t>(std::stoi(std::string(text.begin(), text.end())));
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "the tamper relay did not start: " + log();
    }

    uint16_t port() const noexcept { return port_; }

    // Waits for the relay to end (it does once either side closed) and reads its report.
    Report finish() {
        Report report;
        if (!process_.waitExit(std::chrono::seconds(60))) process_.stop();
        if (!std::filesystem::exists(dir_ / "report.json")) return report;
        const auto text = readFile(dir_ / "report.json");
        const auto json = nlohmann::json::parse(text.begin(), text.end());
        report.present = true;
        report.tampered = json["tampered"].get<bool>();
        for (const auto& p : json["clientPackets"]) {
            ClientPacket packet;
            packet.id = p["id"].get<int>();
            if (p.contains("reason")) packet.reason = p["reason"].get<uint32_t>();
            if (p.contains("text") && p["text"].is_string()) packet.text = p["text"].get<std::string>();
            report.clientPackets.push_back(std::move(packet));
        }
        for (const auto& id : json["serverPackets"]) report.serverPackets.push_back(id.get<int>());
        report.clientNewKeys = json["clientNewKeys"].get<bool>();
        report.serverNewKeys = json["serverNewKeys"].get<bool>();
        if (!json["error"].is_null()) report.error = json["error"].get<std::string>();
        return report;
    }

    std::string log() const {
        const auto bytes = readFile(dir_ / "relay.log");
        return {bytes.begin(), bytes.end()};
    }

private:
    ScratchDirectory dir_;
    nlohmann::json config_;
    PeerProcess process_;
    uint16_t port_ = 0;
};

} // namespace testsupport
