// Our UMAC-64 and X25519 side by side with what OpenSSL offers for the same job:
// HMAC-SHA2-256 (EVP_MAC) over 32 KiB packets, and X25519 derive (EVP_PKEY).
// The ratios are printed after the table.
#include "common/ssh/components/jce/Curve25519.hpp"
#include "common/ssh/components/jce/Umac64.hpp"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using common::ssh::components::jce::Curve25519;
using common::ssh::components::jce::Umac64;

constexpr std::size_t PACKET = 32 * 1024;

// The fixed seed gives the same bytes on every run, so timings stay comparable. Each byte is the
// low 8 bits of one 64-bit draw.
std::vector<uint8_t> randomBytes(std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void BM_Umac64(benchmark::State& state) {
    Umac64 mac;
    mac.init(randomBytes(16, 1));
    // Seed 2 is also used in BM_HmacSha256, so both MACs work through an identical packet.
    const auto packet = randomBytes(PACKET, 2);
    std::vector<uint8_t> tag(8);
    uint64_t sequence = 0;
    for (auto _ : state) {
        // The mask keeps the sequence within 32 bits: after 4294967295 comes 0, as with the
        // uint32_t counter on the HMAC side.
        mac.generate(sequence++ & 0xFFFFFFFF, packet, 0, packet.size(), tag, 0);
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PACKET);
}
BENCHMARK(BM_Umac64);

// What an HMAC packet MAC does per packet: re-init with the kept key, the
// 4-byte sequence number, the packet, final.
void BM_HmacSha256(benchmark::State& state) {
    // Fetched once, outside the timed loop, so the algorithm lookup does not count against HMAC.
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    // A writable array because the OSSL_PARAM constructor takes a char*; the size 0 passed with it
    // makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const auto key = randomBytes(32, 1);
    // ctx is null if either the fetch or the allocation failed, and the short circuit then keeps
    // init from running on it.
    if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
        state.SkipWithError("HMAC-SHA256 unavailable");
    } else {
        const auto packet = randomBytes(PACKET, 2);
        uint8_t out[32];
        uint32_t sequence = 0;
        for (auto _ : state) {
            // Big-endian, most significant byte first: sequence 258 becomes 00 00 01 02.
            const uint8_t seq[4] = {uint8_t(sequence >> 24), uint8_t(sequence >> 16), uint8_t(sequence >> 8),
                                    uint8_t(sequence)};
            ++sequence;
            std::size_t length = 0;
            // A null key and null params restart the MAC with the key and digest set before the
            // loop, so key setup is not repeated per packet.
            EVP_MAC_init(ctx, nullptr, 0, nullptr);
            EVP_MAC_update(ctx, seq, sizeof seq);
            EVP_MAC_update(ctx, packet.data(), packet.size());
            EVP_MAC_final(ctx, out, &length, sizeof out);
            benchmark::DoNotOptimize(out);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PACKET);
    }
    // Reached on the error path too; both free functions accept null.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(hmac);
}
BENCHMARK(BM_HmacSha256);

void BM_X25519Ours(benchmark::State& state) {
    auto privateValue = randomBytes(32, 3);
    // Clamped once before the loop, so the timing covers only the curve computation.
    Curve25519::clamp(privateValue);
    auto peer = randomBytes(32, 4);
    std::vector<uint8_t> shared(32);
    for (auto _ : state) {
        Curve25519::curve(shared, privateValue, peer);
        benchmark::DoNotOptimize(shared.data());
        peer[0] ^= shared[0]; // a new peer value each time, as in real exchanges
    }
}
BENCHMARK(BM_X25519Ours);

void BM_X25519OpenSsl(benchmark::State& state) {
    // Same seeds as BM_X25519Ours, so both start from the same inputs. No clamp is needed here,
    // since OpenSSL clamps the scalar itself.
    const auto privateValue = randomBytes(32, 3);
    const auto peer = randomBytes(32, 4);
    EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateValue.data(), 32);
    EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
    EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
    // The context must be initialised for derivation before a peer can be set. Both happen once,
    // leaving only the derive call in the loop.
    if (!ctx || !theirs || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, theirs) != 1) {
        state.SkipWithError("X25519 unavailable");
    } else {
        uint8_t shared[32];
        for (auto _ : state) {
            // Reset on each pass because derive reads it as the buffer size and overwrites it with
            // the length written.
            std::size_t length = sizeof shared;
            EVP_PKEY_derive(ctx, shared, &length);
            benchmark::DoNotOptimize(shared);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(theirs);
    EVP_PKEY_free(mine);
}
BENCHMARK(BM_X25519OpenSsl);

// The console table as usual, keeping each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, as the library's own reporter does by default.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    // Failed runs and aggregates such as mean or median are not stored. With several repetitions a
    // later run overwrites an earlier one under the same name, so the last one counts.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints nothing if either benchmark is absent, for instance filtered out or failed, or if the
    // divisor is not positive. Times of 9000 and 6000 give 1.50, meaning ours takes half as long
    // again. The goal is only printed, not checked.
    void printRatio(const char* what, const std::string& ours, const std::string& theirs, const char* goal) const {
        const auto a = times_.find(ours), b = times_.find(theirs);
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("%-40s ours/OpenSSL time = %.2f  (%s)\n", what, a->second / b->second, goal);
    }

private:
    // Keyed by benchmark name. Values are in each run's own time unit, so a ratio holds only while
    // both benchmarks use the same one.
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    // Removes the library's own flags from argv, so whatever remains is unknown and ends the
    // program with 1 before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The names must match the functions registered with BENCHMARK; after a rename the lookup
    // misses and the line silently disappears.
    reporter.printRatio("UMAC-64 vs HMAC-SHA2-256, 32 KiB:", "BM_Umac64", "BM_HmacSha256", "goal: below 1");
    reporter.printRatio("X25519 shared secret:", "BM_X25519Ours", "BM_X25519OpenSsl", "goal: at most 3");
    benchmark::Shutdown();
    return 0;
}
