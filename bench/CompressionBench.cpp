// Packet compression as the transport drives it: one stream per direction, a
// sync flush per payload, the output buffers reused from packet to packet.
#include "common/zlib/ZLibCompression.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using common::ssh::compression::SshCompression;
using common::zlib::ZLibCompression;

std::vector<uint8_t> payload(std::size_t n, bool text, uint32_t seed) {
    static const std::string words[] = {"channel ", "window ", "adjust ", "data ", "sftp ", "read ", "\n"};
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        if (text) {
            const auto& w = words[rng() % std::size(words)];
            out.insert(out.end(), w.begin(), w.end());
        } else {
            out.push_back(static_cast<uint8_t>(rng()));
        }
    }
    out.resize(n);
    return out;
}

// Distinct payloads, so no packet finds the one before it in the window.
constexpr int PACKETS = 256;

std::vector<std::vector<uint8_t>> payloads(const benchmark::State& state) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < PACKETS; ++i)
        out.push_back(payload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0, static_cast<uint32_t>(i)));
    return out;
}

void BM_Compress(benchmark::State& state) {
    const auto data = payloads(state);
    ZLibCompression c;
    c.init(SshCompression::DEFLATER, 6);
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& p = data[next++ % PACKETS];
        benchmark::DoNotOptimize(c.compress(p, 0, p.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Compress)->ArgsProduct({{1024, 32768}, {0, 1}})->ArgNames({"bytes", "text"});

void BM_Uncompress(benchmark::State& state) {
    // A packet cannot be inflated twice from one stream: deflate a run of packets
    // ahead, then inflate them in order, starting over when they run out.
    ZLibCompression out;
    out.init(SshCompression::DEFLATER, 6);
    std::vector<std::vector<uint8_t>> wire;
    for (const auto& p : payloads(state)) wire.push_back(out.compress(p, 0, p.size()));
    auto in = std::make_unique<ZLibCompression>();
    in->init(SshCompression::INFLATER, 6);
    int next = 0;
    for (auto _ : state) {
        if (next == PACKETS) {
            state.PauseTiming();
            in = std::make_unique<ZLibCompression>();
            in->init(SshCompression::INFLATER, 6);
            next = 0;
            state.ResumeTiming();
        }
        const auto& packet = wire[static_cast<std::size_t>(next++)];
        benchmark::DoNotOptimize(in->uncompress(packet, 0, packet.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Uncompress)->ArgsProduct({{1024, 32768}, {0, 1}})->ArgNames({"bytes", "text"});

} // namespace
