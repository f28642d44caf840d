// chacha20-poly1305@openssh.com as the transport drives it, side by side with
// OpenSSL's IETF ChaCha20-Poly1305 AEAD. The comparison is approximate: the SSH
// form also encrypts the 4-byte length with its own key (one more ChaCha20
// block per packet) and authenticates it, where OpenSSL here takes those 4
// bytes as associated data; both derive the Poly1305 key from block 0.
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SimdPath.hpp"
#include "common/util/UnsignedInteger64.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::ssh::components::SshCipher;
using common::ssh::components::jce::ChaCha20Poly1305;
using common::util::SimdPath;
using common::util::UnsignedInteger64;

// Poly1305 tag length in bytes. Each packet buffer here is laid out as 4 length bytes, the
// payload, then the tag, so a 256-byte payload takes 276 bytes.
constexpr std::size_t TAG = 16;

// The generator is seeded with a fixed value, so each run of the program works on the same bytes.
// Each draw is 32 bits wide and the cast keeps the low 8.
std::vector<uint8_t> randomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// 64 bytes because the SSH form takes two 32-byte keys, one for the payload and one for the
// length. The OpenSSL cipher reads only the first 32.
const auto KEY = randomBytes(64, 1);

// Seals in place, so each round encrypts what the round before left in the buffer; ChaCha20 and
// Poly1305 do the same work whatever the bytes are. The sequence number goes up by one per packet,
// as on a connection.
void oursSeal(benchmark::State& state, std::size_t size, SimdPath::Level level) {
    // Declared ahead of the cipher: locals are destroyed in reverse order, so the scope covers the
    // cipher's construction, its init and the whole loop.
    const SimdPath::Scope scope(level);
    ChaCha20Poly1305 c;
    c.init(SshCipher::ENCRYPT_MODE, {}, KEY);
    auto buffer = randomBytes(4 + size + TAG, 2);
    uint64_t sequence = 0;
    for (auto _ : state) {
        // transform is given no sequence number, so this call has to come first in each round to
        // hand it over.
        const auto length = c.writePacketLength(static_cast<int32_t>(size), UnsignedInteger64(sequence++));
        std::copy(length.begin(), length.end(), buffer.begin());
        // The count takes in the tag as well as the payload: for 1024 bytes it is 1040, starting
        // at offset 4 behind the length.
        c.transform(buffer, 4, buffer, 4, static_cast<int32_t>(size + TAG));
        benchmark::DoNotOptimize(buffer.data());
    }
    // Only the payload counts as processed, not the length or the tag, on both sides of the
    // comparison.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Decrypts into a second buffer so the sealed packet stays intact for the next round.
void oursOpen(benchmark::State& state, std::size_t size, SimdPath::Level level) {
    const SimdPath::Scope scope(level);
    ChaCha20Poly1305 sender;
    sender.init(SshCipher::ENCRYPT_MODE, {}, KEY);
    auto wire = randomBytes(4 + size + TAG, 3);
    // The packet is sealed once, outside the timed loop, under sequence 7. The opening side has to
    // pass the same number, or neither the length nor the tag would come out right.
    const auto length = sender.writePacketLength(static_cast<int32_t>(size), UnsignedInteger64(7u));
    std::copy(length.begin(), length.end(), wire.begin());
    sender.transform(wire, 4, wire, 4, static_cast<int32_t>(size + TAG));
    ChaCha20Poly1305 c;
    c.init(SshCipher::DECRYPT_MODE, {}, KEY);
    // As large as the whole wire packet, so offset 4 means the same place in both buffers; the
    // first 4 bytes stay zero.
    std::vector<uint8_t> clear(wire.size());
    for (auto _ : state) {
        // Decrypting the length is part of the timed work, as writing it is in oursSeal. The
        // result sets how much is opened: 256 gives a count of 272.
        const int32_t p = c.readPacketLength(wire, UnsignedInteger64(7u));
        c.transform(wire, 4, clear, 4, p + static_cast<int32_t>(TAG));
        benchmark::DoNotOptimize(clear.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Sets the algorithm, the direction (1 seals, 0 opens) and the key, but no nonce. Callers must
// supply a nonce before each packet; the key set-up is then left out of the timed loops.
common::util::EvpCipherCtxPtr openSslContext(int encrypt) {
    common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, KEY.data(), nullptr, encrypt) != 1)
        throw std::runtime_error("EVP_chacha20_poly1305");
    return ctx;
}

// Four zero bytes, then the sequence number in big-endian order: the shifts run from 56 down to 0,
// so 7 gives eleven zero bytes and a final 07.
std::array<uint8_t, 12> ietfNonce(uint64_t sequence) {
    std::array<uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
    return nonce;
}

void openSslSeal(benchmark::State& state, std::size_t size) {
    auto ctx = openSslContext(1);
    auto buffer = randomBytes(4 + size + TAG, 2);
    uint64_t sequence = 0;
    int n = 0;
    for (auto _ : state) {
        const auto nonce = ietfNonce(sequence++);
        // The null cipher and key keep those set by openSslContext; only the nonce changes, which
        // also starts a new message.
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), 1);
        // A null output pointer marks the input as associated data: the 4 length bytes are
        // authenticated but not encrypted. This has to come before the payload.
        EVP_CipherUpdate(ctx.get(), nullptr, &n, buffer.data(), 4);
        EVP_CipherUpdate(ctx.get(), buffer.data() + 4, &n, buffer.data() + 4, static_cast<int>(size));
        // Writes no bytes for this cipher, since the payload has no padding, but it completes the
        // tag, so the tag can be fetched only after it.
        EVP_CipherFinal_ex(ctx.get(), buffer.data() + 4 + size, &n);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG, buffer.data() + 4 + size);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void openSslOpen(benchmark::State& state, std::size_t size) {
    auto wire = randomBytes(4 + size + TAG, 3);
    const auto nonce = ietfNonce(7);
    int n = 0;
    {
        // Seals the one packet that every round opens. The context lives in its own block and is
        // freed before the timed context is made.
        auto seal = openSslContext(1);
        EVP_CipherInit_ex(seal.get(), nullptr, nullptr, nullptr, nonce.data(), 1);
        EVP_CipherUpdate(seal.get(), nullptr, &n, wire.data(), 4);
        EVP_CipherUpdate(seal.get(), wire.data() + 4, &n, wire.data() + 4, static_cast<int>(size));
        EVP_CipherFinal_ex(seal.get(), wire.data() + 4 + size, &n);
        EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_AEAD_GET_TAG, TAG, wire.data() + 4 + size);
    }
    auto ctx = openSslContext(0);
    std::vector<uint8_t> clear(wire.size());
    for (auto _ : state) {
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), 0);
        EVP_CipherUpdate(ctx.get(), nullptr, &n, wire.data(), 4);
        EVP_CipherUpdate(ctx.get(), clear.data() + 4, &n, wire.data() + 4, static_cast<int>(size));
        // The expected tag must be in place before the final call, which is where the comparison
        // happens.
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG, wire.data() + 4 + size);
        if (EVP_CipherFinal_ex(ctx.get(), clear.data() + 4 + size, &n) != 1) {
            // SkipWithError marks the row as failed but does not leave the loop, hence the break.
            state.SkipWithError("tag refused");
            break;
        }
        benchmark::DoNotOptimize(clear.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

const std::vector<std::size_t> SIZES = {256, 1024, 32768};

// Builds names such as "OpenSsl_Seal/256", with the level as a third part for our rows.
// Registration and the lookup in main both go through here, because the reporter finds times by
// exact name.
std::string nameOf(const char* side, const char* op, std::size_t size, const char* level = nullptr) {
    return std::string(side) + "_" + op + "/" + std::to_string(size) + (level ? std::string("/") + level : "");
}

void registerAll() {
    for (std::size_t size : SIZES) {
        for (auto level : {SimdPath::Level::PORTABLE, SimdPath::Level::SSE2, SimdPath::Level::AVX2,
                           SimdPath::Level::AVX512}) {
            // A level this CPU lacks gets no row; its median is then 0 and main leaves it out.
            if (!SimdPath::isSupported(level)) continue;
            const char* name = SimdPath::name(level);
            benchmark::RegisterBenchmark(nameOf("Ours", "Seal", size, name).c_str(), oursSeal, size, level);
            benchmark::RegisterBenchmark(nameOf("Ours", "Open", size, name).c_str(), oursOpen, size, level);
        }
        benchmark::RegisterBenchmark(nameOf("OpenSsl", "Seal", size).c_str(), openSslSeal, size);
        benchmark::RegisterBenchmark(nameOf("OpenSsl", "Open", size).c_str(), openSslOpen, size);
    }
}

// Keeps each run's time per iteration so main can print the ratios: with
// repetitions (the machine may be shared), their median.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> runs;
    // With repetitions the library also reports aggregate rows such as the mean. Only plain
    // iteration runs are kept, so those never enter the median.
    void ReportRuns(const std::vector<Run>& reported) override {
        for (const auto& run : reported)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                runs[run.run_name.str()].push_back(run.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(reported);
    }
    // 0 when the row did not run.
    double median(const std::string& name) const {
        const auto it = runs.find(name);
        if (it == runs.end() || it->second.empty()) return 0;
        // Sorts a copy, which leaves the stored runs in order of arrival. Five times give the
        // third, four give the average of the second and third.
        auto times = it->second;
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }
};

// Ours / OpenSSL at most, by packet size.
double goalFor(std::size_t size) { return size <= 256 ? 1.30 : size >= 32768 ? 1.10 : 1.30; }

} // namespace

int main(int argc, char** argv) {
    // Removes the flags the library knows from argv, so what the next line finds there is
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // OpenSSL picks its own best code; OPENSSL_ia32cap=":~0x10000" holds it to AVX2.
    const SimdPath::Level best = SimdPath::best();
    std::printf("\nours / OpenSSL time per packet (median of the repetitions); goal at the best level (%s):"
                " 1.30 up to 1 KiB, 1.10 at 32 KiB, * above it\n",
                SimdPath::name(best));
    for (std::size_t size : SIZES) {
        for (const char* op : {"Seal", "Open"}) {
            const double theirs = reporter.median(nameOf("OpenSsl", op, size));
            // A filter on the command line can leave the OpenSSL row out; there is then nothing to
            // divide by.
            if (theirs <= 0) continue;
            std::printf("  %-4s %6zu bytes, OpenSSL %8.0f ns:", op, size, theirs);
            for (auto level : {SimdPath::Level::PORTABLE, SimdPath::Level::SSE2, SimdPath::Level::AVX2,
                               SimdPath::Level::AVX512}) {
                const double ours = reporter.median(nameOf("Ours", op, size, SimdPath::name(level)));
                if (ours <= 0) continue;
                // For example, 330 ns against 250 ns is 1.32, above the 1.30 goal at 256 bytes.
                // The star appears only if this is also the best level; slower levels are printed
                // for information.
                const double ratio = ours / theirs;
                std::printf("  %s %.2f%s", SimdPath::name(level), ratio,
                            level == best && ratio > goalFor(size) ? "*" : "");
            }
            std::printf("\n");
        }
    }
    benchmark::Shutdown();
    return 0;
}
