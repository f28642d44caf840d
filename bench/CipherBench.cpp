// The packet ciphers on 32 KiB packets, as the transport drives them (one
// transform per packet, in place), each beside the same algorithm driven
// straight through OpenSSL's EVP API in the same run. A summary after the
// runs gives ours / EVP per cipher. "3des-ctr" is our counter mode over
// DES-EDE3-ECB: its EVP row is that bare ECB over the same bytes, so the ratio
// is the cost of the counter handling.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AES128Cbc.hpp"
#include "common/ssh/components/jce/AES128Ctr.hpp"
#include "common/ssh/components/jce/AES192Cbc.hpp"
#include "common/ssh/components/jce/AES192Ctr.hpp"
#include "common/ssh/components/jce/AES256Cbc.hpp"
#include "common/ssh/components/jce/AES256Ctr.hpp"
#include "common/ssh/components/jce/ArcFour.hpp"
#include "common/ssh/components/jce/ArcFour128.hpp"
#include "common/ssh/components/jce/ArcFour256.hpp"
#include "common/ssh/components/jce/BlowfishCbc.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/TripleDesCbc.hpp"
#include "common/ssh/components/jce/TripleDesCtr.hpp"

namespace {

using common::ssh::components::SshCipher;
using common::ssh::components::SshCipherFactory;
namespace jce = common::ssh::components::jce;

constexpr std::size_t PACKET = 32 * 1024;

struct Case {
    std::shared_ptr<const SshCipherFactory> factory;
    const char* evpName;   // OpenSSL's name of the same algorithm
    int evpKeyLength;      // RC4 and Blowfish take several
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {std::make_shared<jce::AES128Ctr::AES128CtrFactory>(), "AES-128-CTR", 16},
        {std::make_shared<jce::AES192Ctr::AES192CtrFactory>(), "AES-192-CTR", 24},
        {std::make_shared<jce::AES256Ctr::AES256CtrFactory>(), "AES-256-CTR", 32},
        {std::make_shared<jce::TripleDesCtr::TripleDesCtrFactory>(), "DES-EDE3-ECB", 24},
        {std::make_shared<jce::AES128Cbc::AES128CbcFactory>(), "AES-128-CBC", 16},
        {std::make_shared<jce::AES192Cbc::AES192CbcFactory>(), "AES-192-CBC", 24},
        {std::make_shared<jce::AES256Cbc::AES256CbcFactory>(), "AES-256-CBC", 32},
        {std::make_shared<jce::TripleDesCbc::TripleDesCbcFactory>(), "DES-EDE3-CBC", 24},
        {std::make_shared<jce::BlowfishCbc::BlowfishCbcFactory>(), "BF-CBC", 16},
        {std::make_shared<jce::ArcFour::ArcFourFactory>(), "RC4", 16},
        {std::make_shared<jce::ArcFour128::ArcFour128Factory>(), "RC4", 16},
        {std::make_shared<jce::ArcFour256::ArcFour256Factory>(), "RC4", 32},
    };
    return all;
}

std::vector<uint8_t> randomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void ours(benchmark::State& state, const Case& c) {
    std::unique_ptr<SshCipher> cipher;
    try {
        cipher = c.factory->create();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    cipher->init(SshCipher::ENCRYPT_MODE, randomBytes(16, 1), randomBytes(32, 2));
    auto packet = randomBytes(PACKET, 3);
    for (auto _ : state) {
        cipher->transform(packet, 0, packet, 0, static_cast<int32_t>(PACKET));
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
}

void evp(benchmark::State& state, const Case& c) {
    EVP_CIPHER* algorithm = EVP_CIPHER_fetch(nullptr, c.evpName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto key = randomBytes(32, 2), iv = randomBytes(16, 1);
    if (!algorithm || !ctx || EVP_EncryptInit_ex2(ctx, algorithm, nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_set_key_length(ctx, c.evpKeyLength) != 1
        || EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv.data(), nullptr) != 1) {
        state.SkipWithError("OpenSSL lacks the cipher");
    } else {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        auto packet = randomBytes(PACKET, 3);
        int written = 0;
        for (auto _ : state) {
            EVP_EncryptUpdate(ctx, packet.data(), &written, packet.data(), static_cast<int>(PACKET));
            benchmark::DoNotOptimize(packet.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(algorithm);
}

// The console output as usual, then one line per cipher: ours / EVP in time
// per packet (the median when repetitions are asked for, else the one run).
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (single || median) times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }

    void printSummary() const {
        std::printf("\n%-14s %12s %12s %8s   (us per 32 KiB packet; EVP column: %s)\n", "cipher", "ours", "evp",
                    "ratio", "same algorithm, 3des-ctr against DES-EDE3-ECB");
        for (const auto& c : cases()) {
            const std::string name = c.factory->getKeys().front();
            const auto o = times_.find("Cipher/" + name + "/ours");
            const auto e = times_.find("Cipher/" + name + "/evp");
            if (o == times_.end() || e == times_.end()) continue;
            std::printf("%-14s %12.2f %12.2f %8.3f\n", name.c_str(), o->second, e->second,
                        o->second / e->second);
        }
    }

private:
    std::map<std::string, double> times_; // us per packet, by run name
};

} // namespace

int main(int argc, char** argv) {
    jce::JCEProvider::loadProviders(); // Blowfish and RC4 live in "legacy"
    for (const auto& c : cases()) {
        const std::string name = c.factory->getKeys().front();
        // Each pair runs back to back, so both see the same machine state.
        benchmark::RegisterBenchmark(("Cipher/" + name + "/ours").c_str(), ours, c)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Cipher/" + name + "/evp").c_str(), evp, c)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
