// What a 50 MB known_hosts costs one connect: the host-key list of KEXINIT,
// the check of the key the server presents and, for a new host under
// accept-new, its record, each as the transport makes them, against a file of
// plain, hashed and "[host]:port" lines mixed (ed25519, ECDSA and RSA keys).
//   1. the host is not in the file: it is recorded (the line is cut off again
//      after each run, so every run sees the same file);
//   2. the host is the file's last line.
// Each run reports the growth of the peak resident size over the run (VmHWM
// after /proc/self/clear_refs) and the process CPU time it took. The file
// lives in a scratch directory removed at the end.
#include "client/KnownHosts.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ProcessSettings.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::ssh::components::SshKeyPair;
using common::util::Base64;
using common::util::ProcessSettings;

constexpr std::size_t FILE_BYTES = 50u * 1000 * 1000;
constexpr int32_t PORT = 2222;
constexpr const char* HOST = "bench-target.example.org";

struct Setup {
    std::filesystem::path dir;
    std::filesystem::path file;
    std::uintmax_t size = 0;
    SshKeyPair hostKey;
    std::vector<std::string> offered;
};
Setup* setup = nullptr;

long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

double cpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string hashedName(const std::string& name) {
    unsigned char salt[20];
    RAND_bytes(salt, sizeof salt);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, salt, sizeof salt,
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, sizeof mac, &length);
    return "|1|" + Base64::encodeBytes({salt, sizeof salt}, true) + "|" + Base64::encodeBytes({mac, length}, true);
}

// Lines in turn: a plain name, a hashed one, a "[host]:port" one, a hashed
// "[host]:port" one, a two-name list; the keys in turn ed25519, ECDSA, RSA.
void writeFile(const std::filesystem::path& file) {
    std::vector<std::string> keys;
    for (const auto& [type, bits] : {std::pair{"ed25519", 0}, {"ecdsa", 256}, {"rsa", 3072}}) {
        const auto pair = common::publickey::SshKeyPairGenerator::generateKeyPair(type, bits);
        const auto& key = *pair.getPublicKey();
        keys.push_back(key.getAlgorithm() + " " + Base64::encodeBytes(key.getEncoded(), true));
    }
    std::ofstream out(file, std::ios::binary);
    std::size_t written = 0;
    for (std::size_t i = 0; written < FILE_BYTES; ++i) {
        const std::string name = "host-" + std::to_string(i) + ".example.net";
        const std::string ported = "[10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                                   "." + std::to_string(i % 256) + "]:" + std::to_string(2000 + i % 1000);
        std::string names;
        switch (i % 5) {
        case 0: names = name; break;
        case 1: names = hashedName(name); break;
        case 2: names = ported; break;
        case 3: names = hashedName(ported); break;
        default: names = name + "," + ported; break;
        }
        const std::string line = names + " " + keys[i % keys.size()] + "\n";
        out << line;
        written += line.size();
    }
}

// One connect's use of the file: made for the connect, asked for the KEXINIT
// list, then asked to verify the key the server presents.
void connectOnce(benchmark::State& state, bool atEnd) {
    for (auto _ : state) {
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        const long base = statusKiB("VmRSS");
        const double start = cpuSeconds();
        {
            const auto hosts = client::KnownHosts::fromSettings(HOST, PORT);
            const auto list = hosts->orderHostKeyAlgorithms(HOST, PORT, setup->offered);
            benchmark::DoNotOptimize(list);
            hosts->verify(HOST, PORT, *setup->hostKey.getPublicKey());
        }
        const double cpu = cpuSeconds() - start;
        const long peak = statusKiB("VmHWM") - base;
        state.SetIterationTime(cpu);
        state.counters["peak_growth_KiB"] = static_cast<double>(peak);
        state.counters["cpu_ms"] = cpu * 1000;
        const auto size = std::filesystem::file_size(setup->file);
        std::printf("%s: peak growth %ld KiB, CPU %.0f ms, the file grew by %ju bytes\n",
                    atEnd ? "2 host at the end" : "1 new host recorded", peak, cpu * 1000, size - setup->size);
        if (atEnd == (size > setup->size)) state.SkipWithError("the file did not change as expected");
        std::filesystem::resize_file(setup->file, setup->size);
    }
}

void BM_1_NewHost(benchmark::State& state) {
    ProcessSettings::set(client::KnownHosts::FILE_SETTING, setup->file.string());
    connectOnce(state, false);
}

void BM_2_HostAtTheEnd(benchmark::State& state) {
    const auto withHost = setup->dir / "known_hosts_with_host";
    if (!std::filesystem::exists(withHost)) {
        std::filesystem::copy_file(setup->file, withHost);
        const auto& key = *setup->hostKey.getPublicKey();
        std::ofstream(withHost, std::ios::app) << "[" << HOST << "]:" << PORT << " " << key.getAlgorithm() << " "
                                               << Base64::encodeBytes(key.getEncoded(), true) << "\n";
    }
    const auto plain = setup->file;
    setup->file = withHost;
    setup->size = std::filesystem::file_size(withHost);
    ProcessSettings::set(client::KnownHosts::FILE_SETTING, withHost.string());
    connectOnce(state, true);
    setup->file = plain;
    setup->size = std::filesystem::file_size(plain);
}

} // namespace

int main(int argc, char** argv) {
    common::publickey::installComponents();
    benchmark::Initialize(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "zentrope-known-hosts-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Setup s{pattern, std::filesystem::path(pattern) / "known_hosts", 0,
            common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0),
            {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}};
    int status = 0;
    try {
        writeFile(s.file);
        s.size = std::filesystem::file_size(s.file);
        std::printf("known_hosts: %ju bytes\n", s.size);
        setup = &s;
        ProcessSettings::set(client::KnownHosts::POLICY_SETTING, "accept-new");
        for (int round = 0; round < 3; ++round) {
            benchmark::RegisterBenchmark("1 new host recorded", BM_1_NewHost)
                ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("2 host at the end", BM_2_HostAtTheEnd)
                ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        }
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    setup = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
    benchmark::Shutdown();
    return status;
}
