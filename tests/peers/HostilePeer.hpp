#pragma once
// The hostile SSH-2 server of hostile_server.py, run once per test program as
// a child process: every connection takes its scenario from the user name it
// signs in with, named through user() from the server's table of scenarios
// (hostile/table.py), and leaves a JSON report of what the client did, read
// here by user name once the connection ended.
#include "PythonPeer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

class HostilePeer {
public:
    struct Options {
        // name -> the server-sig-algs of its EXT_INFO (none: it sends no
        // EXT_INFO); empty: "main" (all four) and "ssh-rsa-only".
        std::map<std::string, std::optional<std::string>> listeners;
        int connectionTimeoutSeconds = 120; // a connection still open then is ended
        double floodBlockSeconds = 2;       // how long a flood's sends may block
    };

    HostilePeer() : options_() {}
    explicit HostilePeer(Options options) : options_(std::move(options)) {}

    // Empty once it listens, else why not.
    std::string start() {
        const auto key = dir_.path() / "host_ed25519";
        if (!runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f " + key.string() + " </dev/null"))
            return "ssh-keygen failed";
        std::filesystem::create_directory(reports());
        nlohmann::json input{{"host_key", key.string()},
                             {"report_dir", reports().string()},
                             {"connection_timeout", options_.connectionTimeoutSeconds},
                             {"flood_block", options_.floodBlockSeconds}};
        if (!options_.listeners.empty()) {
            input["listeners"] = nlohmann::json::object();
            for (const auto& [name, algorithms] : options_.listeners)
                input["listeners"][name] = algorithms ? nlohmann::json(*algorithms) : nlohmann::json();
        }
        if (auto problem = peer_.start(input); !problem.empty()) return problem;
        const auto text = readFile(reports() / "ports.json");
        const auto ports = nlohmann::json::parse(text.begin(), text.end());
        for (const auto& [name, port] : ports.items()) ports_[name] = port.get<uint16_t>();
        const auto tableText = readFile(reports() / "scenarios.json");
        const auto table = nlohmann::json::parse(tableText.begin(), tableText.end());
        for (const auto& [name, entry] : table.items()) takesSeconds_[name] = !entry["seconds"].is_null();
        return "";
    }

    // The user name that picks a scenario of the server's table, with the
    // seconds of one that takes them and a tag after ":" that keeps a row's
    // report apart: user("stall-open-close", 10) is "stall-open-close-10",
    // user("honest", "row") is "honest:row". Throws for a scenario the table
    // does not have, or seconds it does not take, before any connection.
    std::string user(const std::string& scenario, std::optional<double> seconds = std::nullopt,
                     const std::string& tag = "") const {
        const auto it = takesSeconds_.find(scenario);
        if (it == takesSeconds_.end())
            throw std::invalid_argument("no scenario \"" + scenario + "\" in the hostile server's table");
        std::ostringstream name;
        name << scenario;
        if (seconds) {
            if (!it->second) throw std::invalid_argument("the scenario \"" + scenario + "\" takes no seconds");
            if (!(*seconds >= 0)) throw std::invalid_argument("seconds for \"" + scenario + "\" below 0");
            name << '-' << *seconds;
        }
        if (!tag.empty()) name << ':' << tag;
        return name.str();
    }
    std::string user(const std::string& scenario, const std::string& tag) const {
        return user(scenario, std::nullopt, tag);
    }

    // The port of a listener ("main" unless the options named others: then the
    // one announced first).
    uint16_t port(const std::string& listener = "main") const {
        const auto it = ports_.find(listener);
        return it != ports_.end() ? it->second : peer_.port();
    }
    // The host key's public line ("ssh-ed25519 AAAA...").
    std::string hostKeyLine() const {
        const auto bytes = readFile(dir_.path() / "host_ed25519.pub");
        std::string line(bytes.begin(), bytes.end());
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        return line;
    }
    // The known_hosts line of the host key for a listener's port.
    std::string knownHostsLine(const std::string& listener = "main") const {
        return "[127.0.0.1]:" + std::to_string(port(listener)) + " " + hostKeyLine() + "\n";
    }

    // The report of the nth connection (from 0) that signed in as user, once
    // that connection ended; none when it did not within the wait.
    std::optional<nlohmann::json> report(const std::string& user, int nth = 0,
                                         std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
        const auto file = reports() / (fileName(user) + "." + std::to_string(nth) + ".json");
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!std::filesystem::exists(file)) {
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto text = readFile(file);
        return nlohmann::json::parse(text.begin(), text.end());
    }

    // How many messages of this id the client sent after NEWKEYS (on this
    // channel of the server's, when one is given).
    static long countMessages(const nlohmann::json& report, int id, std::optional<uint32_t> channel = std::nullopt) {
        long n = 0;
        for (const auto& m : report["messages"])
            if (m["id"] == id && (!channel || (m["channel"].is_number() && m["channel"] == *channel)))
                n += m["count"].get<long>();
        return n;
    }

    std::string log() const { return peer_.log(); }

private:
    std::filesystem::path reports() const { return dir_.path() / "reports"; }
    // As the server names the files: any byte outside [A-Za-z0-9._-] as "_".
    static std::string fileName(const std::string& user) {
        std::string out;
        for (const char c : user) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                               c == '.' || c == '_' || c == '-';
            out += plain ? c : '_';
        }
        return out;
    }

    const Options options_;
    ScratchDirectory dir_;
    PythonPeer peer_{"hostile_server.py", "hostile server"};
    std::map<std::string, uint16_t> ports_;
    std::map<std::string, bool> takesSeconds_; // the server's table: scenario -> takes "-S"
};

} // namespace testsupport
