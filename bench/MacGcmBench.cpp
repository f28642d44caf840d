// AES-GCM and the HMAC packet MACs as the transport drives them, one 32 KiB
// packet per call, each beside the same algorithm driven straight through
// OpenSSL's EVP API in the same run. The table printed last gives the ratio of
// our time per packet to EVP's: our only extra work should be the SSH framing.
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/jce/AES128Gcm.hpp"
#include "common/ssh/components/jce/AES256Gcm.hpp"
#include "common/ssh/components/jce/HmacMD5.hpp"
#include "common/ssh/components/jce/HmacMD596.hpp"
#include "common/ssh/components/jce/HmacMD5ETM.hpp"
#include "common/ssh/components/jce/HmacRipeMd160.hpp"
#include "common/ssh/components/jce/HmacRipeMd160ETM.hpp"
#include "common/ssh/components/jce/HmacSha1.hpp"
#include "common/ssh/components/jce/HmacSha196.hpp"
#include "common/ssh/components/jce/HmacSha1ETM.hpp"
#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/components/jce/HmacSha256ETM.hpp"
#include "common/ssh/components/jce/HmacSha256_96.hpp"
#include "common/ssh/components/jce/HmacSha256_at_ssh_dot_com.hpp"
#include "common/ssh/components/jce/HmacSha512.hpp"
#include "common/ssh/components/jce/HmacSha512ETM.hpp"
#include "common/ssh/components/jce/HmacSha512_96.hpp"

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::ssh::components::SshCipher;
using common::ssh::components::SshCipherFactory;
using common::ssh::components::SshHmac;
using common::ssh::components::SshHmacFactory;
namespace jce = common::ssh::components::jce;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t PACKET = 32 * 1024; // the packet bytes after the length field
// A tag verifies only under the nonce its packet was sealed with, so a receiver must take the ring
// in order and rewind its nonce after the last packet.
constexpr std::size_t RING = 16;          // sealed packets a receiver cycles through

// Repeatable bytes, so that sender and receiver, or ours and EVP, get equal keys and data from
// equal seeds. Each byte is taken modulo 256: seed 1 gives 1, 132, 7 (263 - 256) and so on.
Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 131);
    return out;
}

// Nothing in this file catches the exception, so a failing OpenSSL call stops the run instead of
// being timed as if it had worked.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// --- AES-GCM

// The raw form: one context keyed once; per packet the nonce, the length as
// associated data, the body in place and the tag.
class EvpGcm {
public:
    // Needs an iv of at least 12 bytes and keeps the first 12, the nonce length GCM uses by
    // default. The key is set up here once; packet() later changes only the nonce.
    EvpGcm(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, bool encrypt)
        : ctx_(EVP_CIPHER_CTX_new()), iv_(iv.begin(), iv.begin() + 12), encrypt_(encrypt) {
        check(EVP_CipherInit_ex2(ctx_, cipher, key.data(), iv_.data(), encrypt ? 1 : 0, nullptr) == 1, "gcm init");
    }
    ~EvpGcm() { EVP_CIPHER_CTX_free(ctx_); }
    // The object owns its context and frees it in the destructor, so a copy would free the same
    // context twice.
    EvpGcm(const EvpGcm&) = delete;
    EvpGcm& operator=(const EvpGcm&) = delete;

    // length covers the length field and the body; the tag follows them.
    bool packet(const uint8_t* in, uint8_t* out, std::size_t length) {
        int n = 0;
        // For a framed packet length is 32772, which leaves a body of 32768 bytes.
        const int body = static_cast<int>(length - 4);
        // The null cipher and key and the -1 keep the algorithm, key and direction from the
        // constructor; only the nonce is new. An update with a null output takes its input as
        // associated data, so the length field is authenticated but neither encrypted nor copied
        // to out.
        bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv_.data(), -1, nullptr) == 1 &&
                  EVP_CipherUpdate(ctx_, nullptr, &n, in, 4) == 1;
        // When opening, the expected tag has to be set before the final call, which compares it.
        // The cast is needed because the control call takes a plain void pointer.
        if (!encrypt_)
            ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in + length)) == 1;
        // GCM is a stream mode, so the update yields the whole body and the final call adds no
        // bytes. When opening, the final call fails if the tag does not match.
        ok = ok && EVP_CipherUpdate(ctx_, out + 4, &n, in + 4, body) == 1 &&
             EVP_CipherFinal_ex(ctx_, out + 4 + n, &n) == 1;
        // The tag exists only after the final call. It goes right behind the body, so out needs
        // length + 16 bytes when sealing.
        if (encrypt_) ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + length) == 1;
        // Steps the nonce for the next packet: bytes 4 to 11 are a big-endian counter, bytes 0 to
        // 3 stay fixed. The loop goes on only while a byte wraps to 0, so an ending of 01 ff
        // becomes 02 00.
        for (int i = 11; i >= 4 && ++iv_[static_cast<std::size_t>(i)] == 0; --i) {}
        return ok;
    }
    // Rewinds the counter without touching the context; the next packet() hands the nonce over,
    // and the key set in the constructor stays.
    void setIv(const Bytes& iv) { iv_.assign(iv.begin(), iv.begin() + 12); }

private:
    EVP_CIPHER_CTX* ctx_;
    Bytes iv_;
    bool encrypt_;
};

// One cipher in both forms. factory and evp must name the same algorithm, and keyLength must fit
// it, as both sides get the same key of that length.
struct GcmCase {
    const char* name;
    std::shared_ptr<const SshCipherFactory> factory;
    const EVP_CIPHER* (*evp)();
    std::size_t keyLength;
};

// Builds length field, body and 16 spare bytes for the tag, 32788 bytes in all. PACKET is 0x8000,
// so the field is 00 00 80 00; writing only its third byte works for a multiple of 256 below
// 65536.
Bytes framedPacket() {
    Bytes buffer = {0, 0, static_cast<uint8_t>(PACKET >> 8), 0};
    const Bytes body = pattern(PACKET, 7);
    buffer.insert(buffer.end(), body.begin(), body.end());
    buffer.resize(buffer.size() + 16);
    return buffer;
}

// RING packets sealed one after the other, each with its tag.
std::vector<Bytes> sealedRing(const GcmCase& c, const Bytes& key, const Bytes& iv) {
    // Our cipher seals the ring for both receivers, so the tag check in openEvp also shows that
    // ours and EVP agree on the packet layout and on how the nonce advances.
    const auto sender = c.factory->create();
    sender->init(SshCipher::ENCRYPT_MODE, iv, key);
    std::vector<Bytes> ring;
    for (std::size_t i = 0; i < RING; ++i) {
        Bytes packet = framedPacket();
        // The length leaves out the 16 bytes at the end, where the tag goes: 32788 - 16 = 32772.
        sender->transform(packet, 0, packet, 0, static_cast<int32_t>(packet.size() - 16));
        ring.push_back(std::move(packet));
    }
    return ring;
}

void sealOurs(benchmark::State& state, const GcmCase& c) {
    const Bytes key = pattern(c.keyLength, 1);
    const Bytes iv = pattern(16, 2);
    const auto cipher = c.factory->create();
    cipher->init(SshCipher::ENCRYPT_MODE, iv, key);
    Bytes buffer = framedPacket();
    const auto length = static_cast<int32_t>(buffer.size() - 16);
    for (auto _ : state) {
        // Seals in place, so from the second iteration on the body is the previous ciphertext.
        // That spares a copy per packet, which would otherwise be timed.
        cipher->transform(buffer, 0, buffer, 0, length);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Counts the body only, not the length field or the tag, as the other benchmarks do, so that
    // their rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
}

void sealEvp(benchmark::State& state, const GcmCase& c) {
    const Bytes key = pattern(c.keyLength, 1);
    const Bytes iv = pattern(16, 2);
    EvpGcm cipher(c.evp(), key, iv, true);
    Bytes buffer = framedPacket();
    const std::size_t length = buffer.size() - 16;
    for (auto _ : state) {
        check(cipher.packet(buffer.data(), buffer.data(), length), "seal");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
}

// The receiver opens RING packets into one destination, then starts over on
// the derived IV (ours by a fresh init, as the counter has moved on).
void openOurs(benchmark::State& state, const GcmCase& c) {
    const Bytes key = pattern(c.keyLength, 1);
    const Bytes iv = pattern(16, 2);
    const auto ring = sealedRing(c, key, iv);
    const auto cipher = c.factory->create();
    cipher->init(SshCipher::DECRYPT_MODE, iv, key);
    Bytes out(ring[0].size());
    // Here the length includes the tag, unlike in sealOurs and openEvp: transform() is given all
    // 32788 bytes when opening.
    const auto length = static_cast<int32_t>(out.size());
    std::size_t next = 0;
    for (auto _ : state) {
        cipher->transform(ring[next], 0, out, 0, length);
        benchmark::DoNotOptimize(out.data());
        // The nonce now stands at a 17th packet, under which ring[0] would not verify. The fresh
        // init is part of the timed loop, spread over 16 packets.
        if (++next == RING) {
            next = 0;
            cipher->init(SshCipher::DECRYPT_MODE, iv, key);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
}

void openEvp(benchmark::State& state, const GcmCase& c) {
    const Bytes key = pattern(c.keyLength, 1);
    const Bytes iv = pattern(16, 2);
    const auto ring = sealedRing(c, key, iv);
    EvpGcm cipher(c.evp(), key, iv, false);
    Bytes out(ring[0].size());
    const std::size_t length = out.size() - 16;
    std::size_t next = 0;
    for (auto _ : state) {
        check(cipher.packet(ring[next].data(), out.data(), length), "open");
        benchmark::DoNotOptimize(out.data());
        if (++next == RING) {
            next = 0;
            // Back to the nonce of ring[0]; without this the tag check of the next packet would
            // fail.
            cipher.setIv(iv);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
}

// --- MACs

struct MacCase {
    const char* name;
    std::shared_ptr<const SshHmacFactory> factory;
    const char* digest; // OpenSSL's name
    // How much of the 64-byte pattern key EVP is given, so at most 64. macOurs passes all 64 bytes
    // to init() instead.
    std::size_t keyBytes;
};

// Returns the factory already as a pointer to its const base, so that the table in main can name
// each type in one short expression.
template <class F>
std::shared_ptr<const SshHmacFactory> make() {
    return std::make_shared<F>();
}

void macOurs(benchmark::State& state, const MacCase& c) {
    const Bytes key = pattern(64, 3);
    const Bytes packet = pattern(4 + PACKET, 4);
    const auto mac = c.factory->create();
    mac->init(key);
    // Sized by the MAC's own length, which may be shorter than the digest.
    Bytes out(static_cast<std::size_t>(mac->getMacLength()));
    uint64_t sequence = 0;
    for (auto _ : state) {
        mac->generate(sequence++, packet, 0, packet.size(), out, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
}

// The raw form: EVP_MAC "HMAC" keyed once, re-initialised per packet over the
// same pad states, fed the sequence number and the packet.
void macEvp(benchmark::State& state, const MacCase& c) {
    const Bytes key = pattern(64, 3);
    const Bytes packet = pattern(4 + PACKET, 4);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
    // The digest is chosen in this first init only. A size of 0 lets OpenSSL measure the name as a
    // terminated string.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(c.digest), 0),
        OSSL_PARAM_construct_end()};
    check(EVP_MAC_init(ctx, key.data(), c.keyBytes, params) == 1, "mac init");
    uint8_t out[EVP_MAX_MD_SIZE];
    uint32_t sequence = 0;
    for (auto _ : state) {
        // The sequence number goes in as four big-endian bytes, so 258 is fed as 0, 0, 1, 2.
        const uint8_t seq[4] = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                                static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
        ++sequence;
        std::size_t n = 0;
        // A null key restarts the MAC with the key and digest of the first init. The result is the
        // full digest, so for the 96-bit methods no shortening is timed here.
        check(EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, seq, 4) == 1 &&
                  EVP_MAC_update(ctx, packet.data(), packet.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &n, sizeof out) == 1,
              "mac");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(hmac);
}

// --- The side-by-side table

// Collects cpu time per iteration under each "<case>/ours" and "<case>/evp".
class PairingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // A failed run has no usable time; skipping it leaves its side of the pair as it was.
            if (run.error_occurred || run.iterations == 0) continue;
            // With repetitions the "min" aggregate is kept; alone, the one run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
            std::string name = run.benchmark_name();
            // An aggregate's name carries its statistic at the end: "mac/hmac-md5/ours_min" is cut
            // back to "mac/hmac-md5/ours", so it lands on the same pair as a plain run.
            if (run.run_type == Run::RT_Aggregate) name = name.substr(0, name.rfind('_'));
            // The adjusted time is per iteration in the run's unit; dividing by the unit's
            // multiplier gives seconds: 5000 ns / 1e9 = 0.000005 s.
            const double perIteration =
                run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Splits at the last slash, as the case name holds one itself: "mac/hmac-md5/ours"
            // gives "mac/hmac-md5" and "ours". Any ending other than "ours" counts as EVP, and a
            // later run replaces an earlier value.
            const auto slash = name.rfind('/');
            const std::string which = name.substr(slash + 1);
            auto& pair = pairs_[name.substr(0, slash)];
            (which == "ours" ? pair.ours : pair.evp) = perIteration;
            // The map sorts by name, so the order in which cases first appear is kept apart for
            // the table.
            if (std::find(order_.begin(), order_.end(), name.substr(0, slash)) == order_.end())
                order_.push_back(name.substr(0, slash));
        }
    }

    void printTable() const {
        std::printf("\n%-44s %12s %12s %8s\n", "case (32 KiB packets)", "ours MB/s", "EVP MB/s", "ours/EVP");
        for (const auto& name : order_) {
            const auto& p = pairs_.at(name);
            // A side that did not run, for instance because of a filter, is still 0. Such a case
            // gets no row, which also avoids dividing by zero.
            if (p.ours <= 0 || p.evp <= 0) continue;
            // Seconds per packet; MB/s over the packet bytes.
            const double oursMBps = PACKET / p.ours / 1e6;
            // At 0.000005 s per packet this is 32768 / 0.000005 / 1e6, about 6554 MB/s. The last
            // column divides times, not rates, so a value above 1 means ours took longer.
            const double evpMBps = PACKET / p.evp / 1e6;
            std::printf("%-44s %12.0f %12.0f %8.3f\n", name.c_str(), oursMBps, evpMBps, p.ours / p.evp);
        }
    }

private:
    struct Pair {
        double ours = 0;
        double evp = 0;
    };
    std::map<std::string, Pair> pairs_;
    std::vector<std::string> order_;
};

} // namespace

int main(int argc, char** argv) {
    static const std::vector<GcmCase> gcms = {
        {"aes128-gcm@openssh.com", std::make_shared<jce::AES128Gcm::AES128GcmFactory>(), EVP_aes_128_gcm, 16},
        {"aes256-gcm@openssh.com", std::make_shared<jce::AES256Gcm::AES256GcmFactory>(), EVP_aes_256_gcm, 32},
    };
    // The shortened and etm variants repeat the digest of their base method, since the raw HMAC
    // they are compared with is the same.
    static const std::vector<MacCase> macs = {
        {"hmac-md5", make<jce::HmacMD5::HmacMD5Factory>(), "MD5", 16},
        {"hmac-md5-96", make<jce::HmacMD596::HmacMD596Factory>(), "MD5", 16},
        {"hmac-md5-etm@openssh.com", make<jce::HmacMD5ETM::HmacMD5ETMFactory>(), "MD5", 16},
        {"hmac-ripemd160", make<jce::HmacRipeMd160::HmacRipeMd160Factory>(), "RIPEMD160", 20},
        {"hmac-ripemd160-etm@openssh.com", make<jce::HmacRipeMd160ETM::HmacRipeMd160ETMFactory>(), "RIPEMD160", 20},
        {"hmac-sha1", make<jce::HmacSha1::HmacSha1Factory>(), "SHA1", 20},
        {"hmac-sha1-96", make<jce::HmacSha196::HmacSha196Factory>(), "SHA1", 20},
        {"hmac-sha1-etm@openssh.com", make<jce::HmacSha1ETM::HmacSha1ETMFactory>(), "SHA1", 20},
        {"hmac-sha2-256", make<jce::HmacSha256::HmacSha256Factory>(), "SHA2-256", 32},
        {"hmac-sha2-256-96", make<jce::HmacSha256_96::HmacSha256_96Factory>(), "SHA2-256", 32},
        {"hmac-sha256@ssh.com", make<jce::HmacSha256_at_ssh_dot_com::HmacSha256_at_ssh_dot_comFactory>(),
         "SHA2-256", 16},
        {"hmac-sha2-256-etm@openssh.com", make<jce::HmacSha256ETM::HmacSha256ETMFactory>(), "SHA2-256", 32},
        {"hmac-sha2-512", make<jce::HmacSha512::HmacSha512Factory>(), "SHA2-512", 64},
        {"hmac-sha2-512-96", make<jce::HmacSha512_96::HmacSha512_96Factory>(), "SHA2-512", 64},
        {"hmac-sha2-512-etm@openssh.com", make<jce::HmacSha512ETM::HmacSha512ETMFactory>(), "SHA2-512", 64},
    };
    // The machine is shared: the fastest repetition is the least disturbed one.
    const auto fastest = [](benchmark::internal::Benchmark* b) {
        // The name "min" must match the one ReportRuns looks for. The library computes such
        // statistics only when a benchmark is repeated.
        b->ComputeStatistics("min",
                             [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    };
    // Each "ours" is registered right before its "evp", so by default the two run close together.
    // The reporter pairs them by these endings, so both must share the part before the last slash.
    for (const auto& c : gcms) {
        const std::string base = std::string("gcm-seal/") + c.name;
        fastest(benchmark::RegisterBenchmark((base + "/ours").c_str(), sealOurs, c));
        fastest(benchmark::RegisterBenchmark((base + "/evp").c_str(), sealEvp, c));
        const std::string open = std::string("gcm-open/") + c.name;
        fastest(benchmark::RegisterBenchmark((open + "/ours").c_str(), openOurs, c));
        fastest(benchmark::RegisterBenchmark((open + "/evp").c_str(), openEvp, c));
    }
    for (const auto& c : macs) {
        const std::string base = std::string("mac/") + c.name;
        fastest(benchmark::RegisterBenchmark((base + "/ours").c_str(), macOurs, c));
        fastest(benchmark::RegisterBenchmark((base + "/evp").c_str(), macEvp, c));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PairingReporter reporter;
    // The reporter gathers the pairs while the benchmarks run, so the table can be printed only
    // after this returns.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printTable();
    benchmark::Shutdown();
    return 0;
}
