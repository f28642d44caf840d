#pragma once
// The scripted SSH-2 server of scripted_peer.py, run as a child process: the
// test gives the steps, connects to its port, and reads back what the peer
// decoded of our side with its own framing.
#include "PythonPeer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ScriptedPeer {
public:
    using Bytes = std::vector<uint8_t>;
    using Step = nlohmann::json;

    struct Packet {
        Bytes payload;
        int padding = 0;
    };
    struct Report {
        bool present = false; // false: the peer wrote none (it failed or never ended)
        std::optional<std::string> line; // our identification line with its LF
        std::vector<Packet> packets;
        std::string error; // the peer's first framing fault, else empty
        Bytes rest;        // what it could not decode
        bool closed = false;
        bool timedOut = false;
    };

    static std::string hexOf(const Bytes& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (uint8_t b : bytes) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
        return out;
    }
    static Bytes bytesOfHex(const std::string& hex) {
        Bytes out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }

    // Raw bytes or text as they are; a packet framed by the peer.
    static Step send(const Bytes& bytes) { return {{"send", hexOf(bytes)}}; }
    static Step text(const std::string& text) { return {{"text", text}}; }
    static Step packet(const Bytes& payload) { return {{"packet", hexOf(payload)}}; }
    static Step awaitLine() { return {{"awaitLine", true}}; }
    static Step awaitPackets(int n) { return {{"awaitPackets", n}}; }
    static Step awaitClose() { return {{"awaitClose", true}}; }
    static Step pause(int ms) { return {{"pause", ms}}; }
    // The reply that completes a "curve25519-sha256" exchange, host key and
    // signature included; serverLine without CR LF, as the script sent them.
    static Step curve25519Reply(const std::string& serverLine, const Bytes& serverKexInit) {
        return {{"curve25519Reply", {{"serverLine", serverLine}, {"serverKexInit", hexOf(serverKexInit)}}}};
    }
    // Modifiers of a send step.
    static Step bytewise(Step step) {
        step["bytewise"] = true;
        return step;
    }
    static Step withNext(Step step) {
        step["withNext"] = true;
        return step;
    }

    // linger: how long the peer reads on after its steps, unless we close first.
    explicit ScriptedPeer(std::vector<Step> steps, double lingerSeconds = 5) {
        script_["steps"] = std::move(steps);
        script_["linger"] = lingerSeconds;
    }

    // Empty once the peer listens, else why not.
    std::string start() { return peer_.start(script_); }
    uint16_t port() const noexcept { return peer_.port(); }

    // Waits for the peer to end (it does once the client closed or its linger
    // ran out) and reads its report.
    Report finish() {
        Report report;
        const auto found = peer_.finish();
        if (!found) return report;
        const auto& json = *found;
        report.present = true;
        if (!json["line"].is_null()) {
            const auto line = bytesOfHex(json["line"].get<std::string>());
            report.line = std::string(line.begin(), line.end());
        }
        for (const auto& p : json["packets"])
            report.packets.push_back({bytesOfHex(p["payload"].get<std::string>()), p["padding"].get<int>()});
        if (!json["error"].is_null()) report.error = json["error"].get<std::string>();
        report.rest = bytesOfHex(json["rest"].get<std::string>());
        report.closed = json["closed"].get<bool>();
        report.timedOut = json["timedOut"].get<bool>();
        return report;
    }

    std::string log() const { return peer_.log(); }

private:
    nlohmann::json script_;
    PythonPeer peer_{"scripted_peer.py", "scripted peer"};
};

} // namespace testsupport
