#include "common/ssh/components/jce/ChaCha20Kernel.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZENTROPE_CHACHA_X86 1
#include <immintrin.h>
#define ZENTROPE_AVX2 __attribute__((target("avx2")))
#define ZENTROPE_AVX512 __attribute__((target("avx512f")))
#endif

namespace common::ssh::components::jce {

namespace {

using State = ChaCha20Kernel::State;

constexpr std::size_t BLOCK = 64;

inline void store32le(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint64_t counterOf(const State& s) noexcept { return s[12] | static_cast<uint64_t>(s[13]) << 32; }

inline void setCounter(State& s, uint64_t counter) noexcept {
    s[12] = static_cast<uint32_t>(counter);
    s[13] = static_cast<uint32_t>(counter >> 32);
}

inline std::size_t blocksBegun(std::size_t length) noexcept { return length / BLOCK + (length % BLOCK != 0); }

void xorPortable(State& s, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    uint8_t stream[BLOCK];
    while (length > 0) {
        ChaCha20Kernel::block(s, stream);
        setCounter(s, counterOf(s) + 1);
        const std::size_t n = std::min(length, BLOCK);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ stream[i]);
        out += n;
        in += n;
        length -= n;
    }
    OPENSSL_cleanse(stream, sizeof stream);
}

#ifdef ZENTROPE_CHACHA_X86

// The vector paths keep word i of every block in lane-parallel register xi; the
// block in lane b has counter + b, with the carry into word 13 worked out per lane.
#define CHACHA_QUARTER(ADD, XOR, R16, R12, R8, R7, a, b, c, d) \
    a = ADD(a, b); d = R16(XOR(d, a));                        \
    c = ADD(c, d); b = R12(XOR(b, c));                        \
    a = ADD(a, b); d = R8(XOR(d, a));                         \
    c = ADD(c, d); b = R7(XOR(b, c));

#define CHACHA_DOUBLE_ROUND(QR)                                                   \
    QR(x0, x4, x8, x12) QR(x1, x5, x9, x13) QR(x2, x6, x10, x14) QR(x3, x7, x11, x15) \
    QR(x0, x5, x10, x15) QR(x1, x6, x11, x12) QR(x2, x7, x8, x13) QR(x3, x4, x9, x14)

// Within each 128-bit lane: four registers of one word each across four blocks
// become four registers of four words each of one block (a: block 0, ..., d: 3).
#define CHACHA_TRANSPOSE4(P, a, b, c, d)                          \
    {                                                             \
        const auto t0 = P##_unpacklo_epi32(a, b);                 \
        const auto t1 = P##_unpackhi_epi32(a, b);                 \
        const auto t2 = P##_unpacklo_epi32(c, d);                 \
        const auto t3 = P##_unpackhi_epi32(c, d);                 \
        a = P##_unpacklo_epi64(t0, t2);                           \
        b = P##_unpackhi_epi64(t0, t2);                           \
        c = P##_unpacklo_epi64(t1, t3);                           \
        d = P##_unpackhi_epi64(t1, t3);                           \
    }

template <std::size_t LANES>
struct LaneCounters {
    alignas(64) uint32_t low[LANES];
    alignas(64) uint32_t high[LANES];
    explicit LaneCounters(uint64_t counter) noexcept {
        for (std::size_t b = 0; b < LANES; ++b) {
            const uint64_t c = counter + b;
            low[b] = static_cast<uint32_t>(c);
            high[b] = static_cast<uint32_t>(c >> 32);
        }
    }
};

// ---- SSE2: 4 blocks ----

#define SSE_ADD(a, b) _mm_add_epi32(a, b)
#define SSE_XOR(a, b) _mm_xor_si128(a, b)
#define SSE_ROTL(v, n) _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - (n)))
#define SSE_R16(v) SSE_ROTL(v, 16)
#define SSE_R12(v) SSE_ROTL(v, 12)
#define SSE_R8(v) SSE_ROTL(v, 8)
#define SSE_R7(v) SSE_ROTL(v, 7)
#define SSE_QR(a, b, c, d) CHACHA_QUARTER(SSE_ADD, SSE_XOR, SSE_R16, SSE_R12, SSE_R8, SSE_R7, a, b, c, d)

inline void xorStore128(uint8_t* out, const uint8_t* in, __m128i stream) noexcept {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(data, stream));
}

void batchSse2(const State& s, uint64_t counter, uint8_t* out, const uint8_t* in) noexcept {
    const LaneCounters<4> lanes(counter);
    const __m128i c12 = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.low));
    const __m128i c13 = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.high));
    const auto word = [&s](int i) { return _mm_set1_epi32(static_cast<int>(s[i])); };
    __m128i x0 = word(0), x1 = word(1), x2 = word(2), x3 = word(3), x4 = word(4), x5 = word(5), x6 = word(6),
            x7 = word(7), x8 = word(8), x9 = word(9), x10 = word(10), x11 = word(11), x12 = c12, x13 = c13,
            x14 = word(14), x15 = word(15);
    for (int i = 0; i < 10; ++i) { CHACHA_DOUBLE_ROUND(SSE_QR) }
    x0 = SSE_ADD(x0, word(0)); x1 = SSE_ADD(x1, word(1)); x2 = SSE_ADD(x2, word(2)); x3 = SSE_ADD(x3, word(3));
    x4 = SSE_ADD(x4, word(4)); x5 = SSE_ADD(x5, word(5)); x6 = SSE_ADD(x6, word(6)); x7 = SSE_ADD(x7, word(7));
    x8 = SSE_ADD(x8, word(8)); x9 = SSE_ADD(x9, word(9)); x10 = SSE_ADD(x10, word(10)); x11 = SSE_ADD(x11, word(11));
    x12 = SSE_ADD(x12, c12); x13 = SSE_ADD(x13, c13); x14 = SSE_ADD(x14, word(14)); x15 = SSE_ADD(x15, word(15));
    CHACHA_TRANSPOSE4(_mm, x0, x1, x2, x3)
    CHACHA_TRANSPOSE4(_mm, x4, x5, x6, x7)
    CHACHA_TRANSPOSE4(_mm, x8, x9, x10, x11)
    CHACHA_TRANSPOSE4(_mm, x12, x13, x14, x15)
    const __m128i rows[4][4] = {{x0, x4, x8, x12}, {x1, x5, x9, x13}, {x2, x6, x10, x14}, {x3, x7, x11, x15}};
    for (std::size_t b = 0; b < 4; ++b)
        for (std::size_t q = 0; q < 4; ++q) xorStore128(out + b * BLOCK + q * 16, in + b * BLOCK + q * 16, rows[b][q]);
}

// Runs whole batches, then one batch through a buffer for a tail of more than
// half a batch; a shorter tail goes to the narrower path.
template <std::size_t BLOCKS, class Batch, class Narrower>
inline void runBatches(State& s, uint8_t* out, const uint8_t* in, std::size_t length, Batch batch,
                       Narrower narrower) noexcept {
    constexpr std::size_t BYTES = BLOCKS * BLOCK;
    uint64_t counter = counterOf(s);
    for (; length >= BYTES; length -= BYTES, in += BYTES, out += BYTES, counter += BLOCKS)
        batch(s, counter, out, in);
    if (length > BYTES / 2) {
        alignas(64) uint8_t buffer[BYTES];
        std::memcpy(buffer, in, length);
        std::memset(buffer + length, 0, BYTES - length);
        batch(s, counter, buffer, buffer);
        std::memcpy(out, buffer, length);
        OPENSSL_cleanse(buffer, sizeof buffer);
        counter += blocksBegun(length);
        length = 0;
    }
    setCounter(s, counter);
    if (length > 0) narrower(s, out, in, length);
}

// One block at a time, a row of the state per register: for the short streams
// (packet length, Poly1305 key) and the last block or two of longer ones.
void xorRowsSse2(State& s, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + 4));
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + 8));
    uint64_t counter = counterOf(s);
    for (; length > 0; ++counter) {
        const __m128i d0 = _mm_set_epi32(static_cast<int>(s[15]), static_cast<int>(s[14]),
                                         static_cast<int>(counter >> 32), static_cast<int>(counter));
        __m128i a = a0, b = b0, c = c0, d = d0;
        for (int i = 0; i < 10; ++i) {
            SSE_QR(a, b, c, d)
            // Diagonals into columns: rotate rows b, c, d by 1, 2, 3 words.
            b = _mm_shuffle_epi32(b, 0x39);
            c = _mm_shuffle_epi32(c, 0x4e);
            d = _mm_shuffle_epi32(d, 0x93);
            SSE_QR(a, b, c, d)
            b = _mm_shuffle_epi32(b, 0x93);
            c = _mm_shuffle_epi32(c, 0x4e);
            d = _mm_shuffle_epi32(d, 0x39);
        }
        const __m128i rows[4] = {_mm_add_epi32(a, a0), _mm_add_epi32(b, b0), _mm_add_epi32(c, c0),
                                 _mm_add_epi32(d, d0)};
        if (length >= BLOCK) {
            for (std::size_t q = 0; q < 4; ++q) xorStore128(out + 16 * q, in + 16 * q, rows[q]);
            out += BLOCK;
            in += BLOCK;
            length -= BLOCK;
        } else {
            alignas(16) uint8_t stream[BLOCK];
            for (std::size_t q = 0; q < 4; ++q) _mm_store_si128(reinterpret_cast<__m128i*>(stream + 16 * q), rows[q]);
            for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(in[i] ^ stream[i]);
            OPENSSL_cleanse(stream, sizeof stream);
            length = 0;
        }
    }
    setCounter(s, counter);
}

void xorSse2(State& s, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    runBatches<4>(s, out, in, length, batchSse2, xorRowsSse2);
}

// ---- AVX2: 8 blocks ----

#define AVX2_ADD(a, b) _mm256_add_epi32(a, b)
#define AVX2_XOR(a, b) _mm256_xor_si256(a, b)
#define AVX2_ROTL(v, n) _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - (n)))
#define AVX2_R16(v) _mm256_shuffle_epi8(v, rot16)
#define AVX2_R12(v) AVX2_ROTL(v, 12)
#define AVX2_R8(v) _mm256_shuffle_epi8(v, rot8)
#define AVX2_R7(v) AVX2_ROTL(v, 7)
#define AVX2_QR(a, b, c, d) CHACHA_QUARTER(AVX2_ADD, AVX2_XOR, AVX2_R16, AVX2_R12, AVX2_R8, AVX2_R7, a, b, c, d)

ZENTROPE_AVX2 inline void xorStore256(uint8_t* out, const uint8_t* in, __m256i stream) noexcept {
    const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(data, stream));
}

ZENTROPE_AVX2 void batchAvx2(const State& s, uint64_t counter, uint8_t* out, const uint8_t* in) noexcept {
    // Byte shuffles rotate by 16 and 8 faster than two shifts and an or.
    const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                           5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5,
                                          6, 11, 8, 9, 10, 15, 12, 13, 14);
    const LaneCounters<8> lanes(counter);
    const __m256i c12 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.low));
    const __m256i c13 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.high));
    const auto word = [&s](int i) ZENTROPE_AVX2 { return _mm256_set1_epi32(static_cast<int>(s[i])); };
    __m256i x0 = word(0), x1 = word(1), x2 = word(2), x3 = word(3), x4 = word(4), x5 = word(5), x6 = word(6),
            x7 = word(7), x8 = word(8), x9 = word(9), x10 = word(10), x11 = word(11), x12 = c12, x13 = c13,
            x14 = word(14), x15 = word(15);
    for (int i = 0; i < 10; ++i) { CHACHA_DOUBLE_ROUND(AVX2_QR) }
    x0 = AVX2_ADD(x0, word(0)); x1 = AVX2_ADD(x1, word(1)); x2 = AVX2_ADD(x2, word(2)); x3 = AVX2_ADD(x3, word(3));
    x4 = AVX2_ADD(x4, word(4)); x5 = AVX2_ADD(x5, word(5)); x6 = AVX2_ADD(x6, word(6)); x7 = AVX2_ADD(x7, word(7));
    x8 = AVX2_ADD(x8, word(8)); x9 = AVX2_ADD(x9, word(9)); x10 = AVX2_ADD(x10, word(10));
    x11 = AVX2_ADD(x11, word(11)); x12 = AVX2_ADD(x12, c12); x13 = AVX2_ADD(x13, c13);
    x14 = AVX2_ADD(x14, word(14)); x15 = AVX2_ADD(x15, word(15));
    CHACHA_TRANSPOSE4(_mm256, x0, x1, x2, x3)
    CHACHA_TRANSPOSE4(_mm256, x4, x5, x6, x7)
    CHACHA_TRANSPOSE4(_mm256, x8, x9, x10, x11)
    CHACHA_TRANSPOSE4(_mm256, x12, x13, x14, x15)
    // Register j now holds block j in its low half and block 4 + j in its high half.
    const __m256i rows[4][4] = {{x0, x4, x8, x12}, {x1, x5, x9, x13}, {x2, x6, x10, x14}, {x3, x7, x11, x15}};
    for (std::size_t j = 0; j < 4; ++j) {
        const __m256i* r = rows[j];
        uint8_t* lo = out + j * BLOCK;
        const uint8_t* loIn = in + j * BLOCK;
        xorStore256(lo, loIn, _mm256_permute2x128_si256(r[0], r[1], 0x20));
        xorStore256(lo + 32, loIn + 32, _mm256_permute2x128_si256(r[2], r[3], 0x20));
        xorStore256(lo + 4 * BLOCK, loIn + 4 * BLOCK, _mm256_permute2x128_si256(r[0], r[1], 0x31));
        xorStore256(lo + 4 * BLOCK + 32, loIn + 4 * BLOCK + 32, _mm256_permute2x128_si256(r[2], r[3], 0x31));
    }
}

ZENTROPE_AVX2 void xorAvx2(State& s, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    runBatches<8>(s, out, in, length, batchAvx2, xorSse2);
}

// ---- AVX-512: 16 blocks ----

// GCC 12 warns about its own _mm512_undefined_epi32 once it is inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define AVX512_ADD(a, b) _mm512_add_epi32(a, b)
#define AVX512_XOR(a, b) _mm512_xor_si512(a, b)
#define AVX512_R16(v) _mm512_rol_epi32(v, 16)
#define AVX512_R12(v) _mm512_rol_epi32(v, 12)
#define AVX512_R8(v) _mm512_rol_epi32(v, 8)
#define AVX512_R7(v) _mm512_rol_epi32(v, 7)
#define AVX512_QR(a, b, c, d) \
    CHACHA_QUARTER(AVX512_ADD, AVX512_XOR, AVX512_R16, AVX512_R12, AVX512_R8, AVX512_R7, a, b, c, d)

ZENTROPE_AVX512 inline void xorStore512(uint8_t* out, const uint8_t* in, __m512i stream) noexcept {
    const __m512i data = _mm512_loadu_si512(in);
    _mm512_storeu_si512(out, _mm512_xor_si512(data, stream));
}

ZENTROPE_AVX512 void batchAvx512(const State& s, uint64_t counter, uint8_t* out, const uint8_t* in) noexcept {
    const LaneCounters<16> lanes(counter);
    const __m512i c12 = _mm512_load_si512(lanes.low);
    const __m512i c13 = _mm512_load_si512(lanes.high);
    const auto word = [&s](int i) ZENTROPE_AVX512 { return _mm512_set1_epi32(static_cast<int>(s[i])); };
    __m512i x0 = word(0), x1 = word(1), x2 = word(2), x3 = word(3), x4 = word(4), x5 = word(5), x6 = word(6),
            x7 = word(7), x8 = word(8), x9 = word(9), x10 = word(10), x11 = word(11), x12 = c12, x13 = c13,
            x14 = word(14), x15 = word(15);
    for (int i = 0; i < 10; ++i) { CHACHA_DOUBLE_ROUND(AVX512_QR) }
    x0 = AVX512_ADD(x0, word(0)); x1 = AVX512_ADD(x1, word(1)); x2 = AVX512_ADD(x2, word(2));
    x3 = AVX512_ADD(x3, word(3)); x4 = AVX512_ADD(x4, word(4)); x5 = AVX512_ADD(x5, word(5));
    x6 = AVX512_ADD(x6, word(6)); x7 = AVX512_ADD(x7, word(7)); x8 = AVX512_ADD(x8, word(8));
    x9 = AVX512_ADD(x9, word(9)); x10 = AVX512_ADD(x10, word(10)); x11 = AVX512_ADD(x11, word(11));
    x12 = AVX512_ADD(x12, c12); x13 = AVX512_ADD(x13, c13); x14 = AVX512_ADD(x14, word(14));
    x15 = AVX512_ADD(x15, word(15));
    CHACHA_TRANSPOSE4(_mm512, x0, x1, x2, x3)
    CHACHA_TRANSPOSE4(_mm512, x4, x5, x6, x7)
    CHACHA_TRANSPOSE4(_mm512, x8, x9, x10, x11)
    CHACHA_TRANSPOSE4(_mm512, x12, x13, x14, x15)
    // Register j holds, in 128-bit lane k, a quarter of block 4k + j; transposing
    // the lanes of four such registers gives four whole blocks.
    const __m512i rows[4][4] = {{x0, x4, x8, x12}, {x1, x5, x9, x13}, {x2, x6, x10, x14}, {x3, x7, x11, x15}};
    for (std::size_t j = 0; j < 4; ++j) {
        const __m512i* r = rows[j];
        const __m512i t0 = _mm512_shuffle_i32x4(r[0], r[1], 0x44); // a0 a1 b0 b1
        const __m512i t1 = _mm512_shuffle_i32x4(r[0], r[1], 0xee); // a2 a3 b2 b3
        const __m512i t2 = _mm512_shuffle_i32x4(r[2], r[3], 0x44); // c0 c1 d0 d1
        const __m512i t3 = _mm512_shuffle_i32x4(r[2], r[3], 0xee); // c2 c3 d2 d3
        const std::size_t at = j * BLOCK;
        xorStore512(out + at, in + at, _mm512_shuffle_i32x4(t0, t2, 0x88));                               // k = 0
        xorStore512(out + at + 4 * BLOCK, in + at + 4 * BLOCK, _mm512_shuffle_i32x4(t0, t2, 0xdd));       // k = 1
        xorStore512(out + at + 8 * BLOCK, in + at + 8 * BLOCK, _mm512_shuffle_i32x4(t1, t3, 0x88));       // k = 2
        xorStore512(out + at + 12 * BLOCK, in + at + 12 * BLOCK, _mm512_shuffle_i32x4(t1, t3, 0xdd));     // k = 3
    }
}

ZENTROPE_AVX512 void xorAvx512(State& s, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    runBatches<16>(s, out, in, length, batchAvx512, xorAvx2);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif // ZENTROPE_CHACHA_X86

} // namespace

void ChaCha20Kernel::block(const State& state, uint8_t* out) noexcept {
    uint32_t x[16];
    std::memcpy(x, state.data(), sizeof x);
    for (int i = 0; i < 10; ++i) {
        quarterRound(x, 0, 4, 8, 12);
        quarterRound(x, 1, 5, 9, 13);
        quarterRound(x, 2, 6, 10, 14);
        quarterRound(x, 3, 7, 11, 15);
        quarterRound(x, 0, 5, 10, 15);
        quarterRound(x, 1, 6, 11, 12);
        quarterRound(x, 2, 7, 8, 13);
        quarterRound(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) store32le(out + 4 * i, x[i] + state[i]);
    OPENSSL_cleanse(x, sizeof x);
}

void ChaCha20Kernel::xorKeyStream(State& state, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    xorKeyStream(SimdPath::current(), state, out, in, length);
}

void ChaCha20Kernel::xorKeyStream(SimdPath::Level level, State& state, uint8_t* out, const uint8_t* in,
                                  std::size_t length) noexcept {
    if (length == 0) return;
    if (!SimdPath::isSupported(level)) level = SimdPath::best(); // never an illegal instruction
#ifdef ZENTROPE_CHACHA_X86
    switch (level) {
        case SimdPath::Level::AVX512: xorAvx512(state, out, in, length); return;
        case SimdPath::Level::AVX2: xorAvx2(state, out, in, length); return;
        case SimdPath::Level::SSE2: xorSse2(state, out, in, length); return;
        case SimdPath::Level::PORTABLE: break;
    }
#endif
    xorPortable(state, out, in, length);
}

} // namespace common::ssh::components::jce
