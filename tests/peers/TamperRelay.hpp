#pragma once
// The relay of tamper_relay.py, run as a child process between our client and
// a server: it passes one connection on, flips one byte of the server's
// KEX_ECDH_REPLY when asked, holds the server's bytes back from the moment the
// test says so and lets them through, in order, when it says so again, and
// reports the plaintext packets of both sides.
#include "PythonPeer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TamperRelay {
public:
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
        bool stalled = false;              // the server's bytes were held back
        uint64_t clientBytesAfterStall = 0; // ours passed on while the server's were held
        std::string closedBy;               // "client", "server", or empty when the time ran out
        bool released = false;              // the held bytes were let through
        uint64_t heldBytes = 0;             // the server's bytes held back

        int countClient(int id) const {
            int n = 0;
            for (const auto& p : clientPackets) n += p.id == id;
            return n;
        }
    };

    TamperRelay(uint16_t target, Tamper tamper) {
        config_["target"] = target;
        config_["tamper"] = tamper == Tamper::SIGNATURE ? "signature" : tamper == Tamper::HOST_KEY ? "hostKey" : "none";
        config_["stallFile"] = (control_.path() / "stall").string();
        config_["releaseFile"] = (control_.path() / "release").string();
    }
    TamperRelay(const TamperRelay&) = delete;
    TamperRelay& operator=(const TamperRelay&) = delete;

    // Empty once the relay listens, else why not.
    std::string start() { return peer_.start(config_); }
    uint16_t port() const noexcept { return peer_.port(); }
    // From its next read on the relay passes none of the server's bytes.
    void stallServer() { writeFile(control_.path() / "stall", ""); }
    // From its next read on the relay passes the held bytes on, then everything
    // as before; a stall cannot start again.
    void releaseServer() { writeFile(control_.path() / "release", ""); }

    // Waits for the relay to end (it does once either side closed) and reads its report.
    Report finish() {
        Report report;
        const auto found = peer_.finish();
        if (!found) return report;
        const auto& json = *found;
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
        report.stalled = json.value("stalled", false);
        report.clientBytesAfterStall = json.value("clientBytesAfterStall", uint64_t{0});
        report.released = json.value("released", false);
        report.heldBytes = json.value("heldBytes", uint64_t{0});
        if (json.contains("closedBy") && json["closedBy"].is_string()) report.closedBy = json["closedBy"].get<std::string>();
        return report;
    }

    std::string log() const { return peer_.log(); }

private:
    ScratchDirectory control_;
    nlohmann::json config_;
    PythonPeer peer_{"tamper_relay.py", "tamper relay"};
};

} // namespace testsupport
