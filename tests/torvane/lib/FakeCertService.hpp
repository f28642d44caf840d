/*
 * Gives tests a certificate service to talk to over loopback, with certificates for good and bad
 * TLS cases. TestPki makes its keys and certificates in its constructor and hands out their paths,
 * which a test can place in the configuration of FakeCertService. That class writes the
 * configuration to a file, starts the node script on it and learns the port from a file the script
 * writes. So start must have returned an empty string before port or url means anything;
 * afterwards requests and output read back what the service wrote.
 */
#pragma once
// The fake certificate service of tests/e2e/fakes/cert-service.mjs, run under
// the e2e tree's node on a free loopback port, and the test PKI it serves
// with: a CA, certificates for 127.0.0.1, for another host name and a
// self-signed one, all made by openssl at test time, and an SSH CA key.
#include "common/util/CommandSupport.hpp"
#include "peers/PeerSupport.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef ZENTROPE_E2E_DIR
#error "ZENTROPE_E2E_DIR names the e2e tree"
#endif

namespace testsupport {

class TestPki {
public:
    TestPki() {
        const auto d = [this](const char* name) { return (dir_ / name).string(); };
        // -nodes leaves the keys unencrypted, since nobody is there to type a passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        run("openssl req -x509" + ec + " -keyout " + d("ca.key") + " -out " + d("ca.crt") +
            " -days 2 -subj '/CN=Zentrope Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        // issue signs with ca.key and ca.crt, so the CA has to exist by now.
        issue("server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        // Signed by the same CA as "server", so the host name is the one thing wrong with it.
        issue("wronghost", "subjectAltName=DNS:wrong-host.example");
        run("openssl req -x509" + ec + " -keyout " + d("selfsigned.key") + " -out " + d("selfsigned.crt") +
            " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
        run("ssh-keygen -q -t ed25519 -N '' -C test-ssh-ca -f " + d("ssh-ca"));
    }

    std::string caFile() const { return (dir_ / "ca.crt").string(); }
    // The variant is the file's base name: "server", "wronghost", "selfsigned" or "ca".
    std::string cert(const std::string& variant) const { return (dir_ / (variant + ".crt")).string(); }
    std::string key(const std::string& variant) const { return (dir_ / (variant + ".key")).string(); }
    std::string sshCaKey() const { return (dir_ / "ssh-ca").string(); }
    std::string sshCaPublicKey() const {
        const auto bytes = readFile(dir_ / "ssh-ca.pub");
        return {bytes.begin(), bytes.end()};
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    static void run(const std::string& command) {
        if (!runCommand(command + " >/dev/null 2>&1")) throw std::runtime_error("test PKI: failed: " + command);
    }
    void issue(const std::string& name, const std::string& san) {
        const auto d = [this](const std::string& file) { return (dir_ / file).string(); };
        // The extensions go into a file for the signing step, because openssl x509 -req does not
        // take them over from the request by default.
        writeFile(dir_ / (name + ".ext"), san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d(name + ".key") +
            " -out " + d(name + ".csr") + " -subj /CN=" + name);
        // -CAcreateserial makes the CA's serial number file when it is not there yet, so the first
        // certificate needs no preparation.
        run("openssl x509 -req -in " + d(name + ".csr") + " -CA " + d("ca.crt") + " -CAkey " + d("ca.key") +
            " -CAcreateserial -days 2 -out " + d(name + ".crt") + " -extfile " + d(name + ".ext"));
    }

    ScratchDirectory dir_;
};

class FakeCertService {
public:
    // config: the members cert-service.mjs reads; the files it writes are set here.
    explicit FakeCertService(nlohmann::json config) : config_(std::move(config)) {
        // Set after the caller's members are taken over, so values given under these two names are
        // replaced.
        config_["readyFile"] = (dir_ / "ready.json").string();
        config_["logFile"] = (dir_ / "requests.jsonl").string();
    }
    // The destructor body runs before the members are destroyed, so the process is stopped while
    // the directory it writes to still exists.
    ~FakeCertService() { process_.stop(); }
    FakeCertService(const FakeCertService&) = delete;
    FakeCertService& operator=(const FakeCertService&) = delete;

    static std::filesystem::path e2eDir() { return ZENTROPE_E2E_DIR; }
    static std::filesystem::path node() { return e2eDir() / "node_modules/.bin/node"; }

    // Empty once the service listens, else why not.
    std::string start() {
        if (!std::filesystem::exists(node()) || !std::filesystem::exists(e2eDir() / "node_modules/jose"))
            return "the e2e tree is not installed: run scripts/install-deps test";
        writeFile(dir_ / "config.json", config_.dump());
        process_.start({node().string(), (e2eDir() / "fakes/cert-service.mjs").string(),
                        (dir_ / "config.json").string()},
                       dir_ / "service.log");
        const auto ready = dir_ / "ready.json";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 10 ms and gives up after 30 seconds, or sooner if the process ends, as
        // waiting on would be useless then.
        while (process_.running() && std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(ready)) {
                const auto text = readFile(ready);
                port_ = nlohmann::json::parse(text.begin(), text.end()).at("port").get<uint16_t>();
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The service's own log is appended, so a failed start explains itself in the test's
        // output.
        return "the fake certificate service did not start: " + output();
    }

    uint16_t port() const noexcept { return port_; }

    // scheme://host:port, with the host as the test names it.
    std::string url(const std::string& host = "127.0.0.1") const {
        // Falls back to https when the configuration names no scheme.
        return config_.value("scheme", std::string("https")) + "://" + host + ":" + std::to_string(port_);
    }

    // Every request so far, as the service logged it.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        const auto bytes = readFile(dir_ / "requests.jsonl");
        std::string line;
        // A line counts once its newline has been read. A last line without one is left out, so a
        // request still being written is not parsed half done.
        for (const uint8_t b : bytes) {
            if (b != '\n') {
                line += static_cast<char>(b);
                continue;
            }
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
            line.clear();
        }
        return out;
    }

    std::string output() const {
        const auto bytes = readFile(dir_ / "service.log");
        return {bytes.begin(), bytes.end()};
    }

private:
    nlohmann::json config_;
    ScratchDirectory dir_;
    PeerProcess process_;
    uint16_t port_ = 0;
};

} // namespace testsupport
