#include "common/ssh/components/jce/Poly1305Kernel.hpp"

#include <cstring>

#include "common/util/SecureBytes.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZENTROPE_POLY_X86 1
#include <immintrin.h>
#define ZENTROPE_AVX2 __attribute__((target("avx2")))
#define ZENTROPE_AVX512 __attribute__((target("avx512f")))
#endif

namespace common::ssh::components::jce {

namespace {

using Limbs = Poly1305Kernel::Limbs;
using Folded = Poly1305Kernel::Folded;
constexpr uint32_t MASK = Poly1305Kernel::LIMB_MASK;
constexpr std::size_t BLOCK = 16;
// Whole blocks from which the one-shot tag hands a message to a vector path.
constexpr std::size_t VECTOR_FROM_AVX2 = 32;
constexpr std::size_t VECTOR_FROM_AVX512 = 64;

inline uint32_t load32le(const uint8_t* p) noexcept {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t mul(uint32_t a, uint32_t b) noexcept { return static_cast<uint64_t>(a) * b; }

// Carries the five 64-bit column sums into limbs; the carry out of the top limb
// comes back times 5 (2^130 = 5), once more into limb 1.
inline void carry(Limbs& h, uint64_t d0, uint64_t d1, uint64_t d2, uint64_t d3, uint64_t d4) noexcept {
    d1 += d0 >> 26;
    d2 += d1 >> 26;
    d3 += d2 >> 26;
    d4 += d3 >> 26;
    const uint64_t h0 = (d0 & MASK) + (d4 >> 26) * 5;
    h[0] = static_cast<uint32_t>(h0 & MASK);
    h[1] = static_cast<uint32_t>((d1 & MASK) + (h0 >> 26));
    h[2] = static_cast<uint32_t>(d2 & MASK);
    h[3] = static_cast<uint32_t>(d3 & MASK);
    h[4] = static_cast<uint32_t>(d4 & MASK);
}

void absorbScalar(Limbs& h, const Limbs& r, const uint8_t* data, std::size_t blocks) noexcept {
    const Folded s = Poly1305Kernel::fold(r);
    for (std::size_t i = 0; i < blocks; ++i, data += BLOCK)
        Poly1305Kernel::absorbBlock(h, r, s, data, Poly1305Kernel::FULL_BLOCK_BIT);
}

// r, r^2, ..., r^count in powers[1..count]; powers[0] is left alone.
void powersOf(const Limbs& r, Limbs* powers, std::size_t count) noexcept {
    const Folded s = Poly1305Kernel::fold(r);
    powers[1] = r;
    for (std::size_t i = 2; i <= count; ++i) {
        powers[i] = powers[i - 1];
        Poly1305Kernel::multiply(powers[i], r, s);
    }
}

// ---- radix 2^64: h = h0 + 2^64 h1 + 2^128 h2, r = r0 + 2^64 r1 ----

__extension__ typedef unsigned __int128 u128;

inline uint64_t load64le(const uint8_t* p) noexcept {
    return static_cast<uint64_t>(load32le(p)) | static_cast<uint64_t>(load32le(p + 4)) << 32;
}

inline void store64le(uint8_t* p, uint64_t v) noexcept {
    for (std::size_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The clamp leaves r0 and r1 below 2^60 and r1 a multiple of 4, so 2^128 r1 =
// 2^130 (r1 / 4) = 5 r1 / 4 = s1 modulo p. h2 stays below 8 between blocks.
struct Poly64 {
    uint64_t h0 = 0, h1 = 0, h2 = 0;
    uint64_t r0, r1, s1;

    explicit Poly64(const uint8_t* key) noexcept
        : r0(load64le(key) & 0x0ffffffc0fffffffULL), r1(load64le(key + 8) & 0x0ffffffc0ffffffcULL),
          s1(r1 + (r1 >> 2)) {}

    // Adds each block (with topBit, 1 for a full block, as 2^128) and multiplies by r.
    void absorb(const uint8_t* data, std::size_t blocks, uint64_t topBit) noexcept {
        for (std::size_t i = 0; i < blocks; ++i, data += BLOCK) {
            u128 t = static_cast<u128>(h0) + load64le(data);
            h0 = static_cast<uint64_t>(t);
            t = (t >> 64) + h1 + load64le(data + 8);
            h1 = static_cast<uint64_t>(t);
            h2 += static_cast<uint64_t>(t >> 64) + topBit;
            const u128 d0 = static_cast<u128>(h0) * r0 + static_cast<u128>(h1) * s1;
            const u128 d1 = static_cast<u128>(h0) * r1 + static_cast<u128>(h1) * r0 + static_cast<u128>(h2 * s1) +
                            static_cast<uint64_t>(d0 >> 64);
            const uint64_t d2 = h2 * r0 + static_cast<uint64_t>(d1 >> 64);
            // Bits from 130 up come back times 5: 4 (d2 >> 2) + (d2 >> 2).
            const uint64_t c = (d2 & ~uint64_t{3}) + (d2 >> 2);
            t = static_cast<u128>(static_cast<uint64_t>(d0)) + c;
            h0 = static_cast<uint64_t>(t);
            t = (t >> 64) + static_cast<uint64_t>(d1);
            h1 = static_cast<uint64_t>(t);
            h2 = (d2 & 3) + static_cast<uint64_t>(t >> 64);
        }
    }

    // h from five 26-bit limbs (limb 1 up to 2^27).
    void take(const Limbs& h) noexcept {
        u128 t = static_cast<u128>(h[0]) + (static_cast<u128>(h[1]) << 26) + (static_cast<u128>(h[2]) << 52);
        h0 = static_cast<uint64_t>(t);
        t = (t >> 64) + (static_cast<u128>(h[3]) << 14) + (static_cast<u128>(h[4]) << 40);
        h1 = static_cast<uint64_t>(t);
        h2 = static_cast<uint64_t>(t >> 64);
    }

    // (h mod p) + s mod 2^128; h is below 2p here, so one subtraction of p, by mask.
    void finish(const uint8_t* s, uint8_t* out) noexcept {
        u128 t = static_cast<u128>(h0) + 5;
        const uint64_t g0 = static_cast<uint64_t>(t);
        t = (t >> 64) + h1;
        const uint64_t g1 = static_cast<uint64_t>(t);
        const uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
        const uint64_t useG = 0 - (g2 >> 2); // all ones when h + 5 reaches 2^130
        h0 = (h0 & ~useG) | (g0 & useG);
        h1 = (h1 & ~useG) | (g1 & useG);
        t = static_cast<u128>(h0) + load64le(s);
        store64le(out, static_cast<uint64_t>(t));
        store64le(out + 8, static_cast<uint64_t>((t >> 64) + h1 + load64le(s + 8)));
    }

    void wipe() noexcept { common::util::secureWipe(this, sizeof *this); }
};

#ifdef ZENTROPE_POLY_X86

// The vector paths hold one accumulator per 64-bit lane, limb i of every lane in
// register i. Lane L absorbs every LANES-th block and is multiplied by r^LANES per
// step; at the end lane L is multiplied by the power that block's place asks for
// and the lanes are summed. The bounds: limbs stay below 2^27 after a message is
// added, 5 r below 2^29, so every column sum of five products fits in 2^60.

// GCC 12 warns about its own _mm512_undefined_epi32 once it is inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The lane-parallel operations of each width, named for the macros below.
#define V256_ADD _mm256_add_epi64
#define V256_MUL _mm256_mul_epu32
#define V256_AND _mm256_and_si256
#define V256_OR _mm256_or_si256
#define V256_SRL _mm256_srli_epi64
#define V256_SLL _mm256_slli_epi64
#define V512_ADD _mm512_add_epi64
#define V512_MUL _mm512_mul_epu32
#define V512_AND _mm512_and_si512
#define V512_OR _mm512_or_si512
#define V512_SRL _mm512_srli_epi64
#define V512_SLL _mm512_slli_epi64

// d = h * r, column by column; s holds 5 r in limbs 1..4.
#define POLY_COLUMN(V, a0, b0, a1, b1, a2, b2, a3, b3, a4, b4) \
    V##_ADD(V##_ADD(V##_ADD(V##_MUL(a0, b0), V##_MUL(a1, b1)), V##_ADD(V##_MUL(a2, b2), V##_MUL(a3, b3))), V##_MUL(a4, b4))
#define POLY_MULTIPLY(V, h, r, s, d)                                                          \
    d[0] = POLY_COLUMN(V, h[0], r[0], h[1], s[4], h[2], s[3], h[3], s[2], h[4], s[1]);        \
    d[1] = POLY_COLUMN(V, h[0], r[1], h[1], r[0], h[2], s[4], h[3], s[3], h[4], s[2]);        \
    d[2] = POLY_COLUMN(V, h[0], r[2], h[1], r[1], h[2], r[0], h[3], s[4], h[4], s[3]);        \
    d[3] = POLY_COLUMN(V, h[0], r[3], h[1], r[2], h[2], r[1], h[3], r[0], h[4], s[4]);        \
    d[4] = POLY_COLUMN(V, h[0], r[4], h[1], r[3], h[2], r[2], h[3], r[1], h[4], r[0]);

// Two interleaved carry chains (0-1-2-3 and 3-4-0-1), short enough to keep the
// loop's dependency path brief; limbs 1 and 4 may end a little above 2^26.
#define POLY_CARRY_ONE(V, d, from, to, mask)  \
    c = V##_SRL(d[from], 26);                 \
    d[from] = V##_AND(d[from], mask);         \
    d[to] = V##_ADD(d[to], c);
#define POLY_CARRY(V, d, mask)                                     \
    {                                                              \
        auto c = V##_SRL(d[3], 26);                                \
        d[3] = V##_AND(d[3], mask);                                \
        d[4] = V##_ADD(d[4], c);                                   \
        POLY_CARRY_ONE(V, d, 0, 1, mask)                           \
        c = V##_SRL(d[4], 26);                                     \
        d[4] = V##_AND(d[4], mask);                                \
        d[0] = V##_ADD(d[0], V##_ADD(c, V##_SLL(c, 2)));           \
        POLY_CARRY_ONE(V, d, 1, 2, mask)                           \
        POLY_CARRY_ONE(V, d, 0, 1, mask)                           \
        POLY_CARRY_ONE(V, d, 2, 3, mask)                           \
        POLY_CARRY_ONE(V, d, 3, 4, mask)                           \
    }

// a = b + c, limb by limb, written out so the limbs stay in registers.
#define POLY_ADD(V, a, b, c)          \
    a[0] = V##_ADD(b[0], c[0]);       \
    a[1] = V##_ADD(b[1], c[1]);       \
    a[2] = V##_ADD(b[2], c[2]);       \
    a[3] = V##_ADD(b[3], c[3]);       \
    a[4] = V##_ADD(b[4], c[4]);

// Message limbs of the blocks whose low and high 8 bytes stand in lo and hi.
#define POLY_SPLIT(V, lo, hi, mask, top, m)                                       \
    m[0] = V##_AND(lo, mask);                                                     \
    m[1] = V##_AND(V##_SRL(lo, 26), mask);                                        \
    m[2] = V##_AND(V##_OR(V##_SRL(lo, 52), V##_SLL(hi, 12)), mask);               \
    m[3] = V##_AND(V##_SRL(hi, 14), mask);                                        \
    m[4] = V##_OR(V##_SRL(hi, 40), top);

// Sums the lanes' columns and carries them into h.
inline void collect(Limbs& h, const uint64_t* columns) noexcept {
    carry(h, columns[0], columns[1], columns[2], columns[3], columns[4]);
}

// ---- AVX2: 4 lanes ----

constexpr std::size_t AVX2_LANES = 4;
constexpr std::size_t AVX2_MIN_BLOCKS = 16; // below this the powers cost more than they save

// Blocks 0..3 at data; lane order is 0, 2, 1, 3 (unpack works within 128-bit halves).
ZENTROPE_AVX2 inline void loadAvx2(const uint8_t* data, __m256i* m) noexcept {
    const __m256i mask = _mm256_set1_epi64x(MASK);
    const __m256i top = _mm256_set1_epi64x(Poly1305Kernel::FULL_BLOCK_BIT);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
    const __m256i lo = _mm256_unpacklo_epi64(x, y);
    const __m256i hi = _mm256_unpackhi_epi64(x, y);
    POLY_SPLIT(V256, lo, hi, mask, top, m)
}

ZENTROPE_AVX2 void absorbAvx2(Limbs& h, const Limbs& r, const uint8_t* data, std::size_t blocks) noexcept {
    if (blocks < AVX2_MIN_BLOCKS) {
        absorbScalar(h, r, data, blocks);
        return;
    }
    Limbs powers[AVX2_LANES + 1];
    powersOf(r, powers, AVX2_LANES);
    const std::size_t lanePlace[AVX2_LANES] = {0, 2, 1, 3}; // block place held by each lane

    const __m256i mask = _mm256_set1_epi64x(MASK);
    __m256i step[5], stepFolded[5], last[5], lastFolded[5];
    for (std::size_t i = 0; i < 5; ++i) {
        step[i] = _mm256_set1_epi64x(powers[AVX2_LANES][i]);
        stepFolded[i] = _mm256_set1_epi64x(5ull * powers[AVX2_LANES][i]);
        alignas(32) uint64_t lane[AVX2_LANES], laneFolded[AVX2_LANES];
        for (std::size_t l = 0; l < AVX2_LANES; ++l) {
            lane[l] = powers[AVX2_LANES - lanePlace[l]][i];
            laneFolded[l] = 5ull * lane[l];
        }
        last[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane));
        lastFolded[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(laneFolded));
    }

    const std::size_t groups = blocks / AVX2_LANES;
    __m256i acc[5], m[5], d[5];
    const __m256i start[5] = {_mm256_setr_epi64x(h[0], 0, 0, 0), _mm256_setr_epi64x(h[1], 0, 0, 0),
                              _mm256_setr_epi64x(h[2], 0, 0, 0), _mm256_setr_epi64x(h[3], 0, 0, 0),
                              _mm256_setr_epi64x(h[4], 0, 0, 0)};
    loadAvx2(data, m);
    POLY_ADD(V256, acc, m, start)
    for (std::size_t g = 1; g < groups; ++g) {
        POLY_MULTIPLY(V256, acc, step, stepFolded, d)
        POLY_CARRY(V256, d, mask)
        loadAvx2(data + g * AVX2_LANES * BLOCK, m);
        POLY_ADD(V256, acc, d, m)
    }
    POLY_MULTIPLY(V256, acc, last, lastFolded, d)
    uint64_t columns[5];
    for (std::size_t i = 0; i < 5; ++i) {
        const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(d[i]), _mm256_extracti128_si256(d[i], 1));
        columns[i] = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                     static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
    }
    collect(h, columns);
    common::util::secureWipe(powers, sizeof powers);
    absorbScalar(h, r, data + groups * AVX2_LANES * BLOCK, blocks % AVX2_LANES);
}

// ---- AVX-512: 8 lanes ----

constexpr std::size_t AVX512_LANES = 8;
constexpr std::size_t AVX512_MIN_BLOCKS = 64;

// Blocks 0..7 at data; lane order is 0, 4, 1, 5, 2, 6, 3, 7.
ZENTROPE_AVX512 inline void loadAvx512(const uint8_t* data, __m512i* m) noexcept {
    const __m512i mask = _mm512_set1_epi64(MASK);
    const __m512i top = _mm512_set1_epi64(Poly1305Kernel::FULL_BLOCK_BIT);
    const __m512i x = _mm512_loadu_si512(data);
    const __m512i y = _mm512_loadu_si512(data + 64);
    const __m512i lo = _mm512_unpacklo_epi64(x, y);
    const __m512i hi = _mm512_unpackhi_epi64(x, y);
    POLY_SPLIT(V512, lo, hi, mask, top, m)
}

ZENTROPE_AVX512 void absorbAvx512(Limbs& h, const Limbs& r, const uint8_t* data, std::size_t blocks) noexcept {
    if (blocks < AVX512_MIN_BLOCKS) {
        absorbAvx2(h, r, data, blocks);
        return;
    }
    Limbs powers[AVX512_LANES + 1];
    powersOf(r, powers, AVX512_LANES);
    const std::size_t lanePlace[AVX512_LANES] = {0, 4, 1, 5, 2, 6, 3, 7};

    const __m512i mask = _mm512_set1_epi64(MASK);
    __m512i step[5], stepFolded[5], last[5], lastFolded[5];
    for (std::size_t i = 0; i < 5; ++i) {
        step[i] = _mm512_set1_epi64(powers[AVX512_LANES][i]);
        stepFolded[i] = _mm512_set1_epi64(5ll * powers[AVX512_LANES][i]);
        alignas(64) uint64_t lane[AVX512_LANES], laneFolded[AVX512_LANES];
        for (std::size_t l = 0; l < AVX512_LANES; ++l) {
            lane[l] = powers[AVX512_LANES - lanePlace[l]][i];
            laneFolded[l] = 5ull * lane[l];
        }
        last[i] = _mm512_load_si512(lane);
        lastFolded[i] = _mm512_load_si512(laneFolded);
    }

    const std::size_t groups = blocks / AVX512_LANES;
    __m512i acc[5], m[5], d[5];
    const __m512i start[5] = {_mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h[0]), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h[1]),
                              _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h[2]), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h[3]),
                              _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h[4])};
    loadAvx512(data, m);
    POLY_ADD(V512, acc, m, start)
    for (std::size_t g = 1; g < groups; ++g) {
        POLY_MULTIPLY(V512, acc, step, stepFolded, d)
        POLY_CARRY(V512, d, mask)
        loadAvx512(data + g * AVX512_LANES * BLOCK, m);
        POLY_ADD(V512, acc, d, m)
    }
    POLY_MULTIPLY(V512, acc, last, lastFolded, d)
    uint64_t columns[5];
    for (std::size_t i = 0; i < 5; ++i) columns[i] = static_cast<uint64_t>(_mm512_reduce_add_epi64(d[i]));
    collect(h, columns);
    common::util::secureWipe(powers, sizeof powers);
    absorbScalar(h, r, data + groups * AVX512_LANES * BLOCK, blocks % AVX512_LANES);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif // ZENTROPE_POLY_X86

} // namespace

void Poly1305Kernel::multiply(Limbs& h, const Limbs& r, const Folded& s) noexcept {
    const uint64_t d0 = mul(h[0], r[0]) + mul(h[1], s[3]) + mul(h[2], s[2]) + mul(h[3], s[1]) + mul(h[4], s[0]);
    const uint64_t d1 = mul(h[0], r[1]) + mul(h[1], r[0]) + mul(h[2], s[3]) + mul(h[3], s[2]) + mul(h[4], s[1]);
    const uint64_t d2 = mul(h[0], r[2]) + mul(h[1], r[1]) + mul(h[2], r[0]) + mul(h[3], s[3]) + mul(h[4], s[2]);
    const uint64_t d3 = mul(h[0], r[3]) + mul(h[1], r[2]) + mul(h[2], r[1]) + mul(h[3], r[0]) + mul(h[4], s[3]);
    const uint64_t d4 = mul(h[0], r[4]) + mul(h[1], r[3]) + mul(h[2], r[2]) + mul(h[3], r[1]) + mul(h[4], r[0]);
    carry(h, d0, d1, d2, d3, d4);
}

void Poly1305Kernel::absorbBlock(Limbs& h, const Limbs& r, const Folded& s, const uint8_t* block,
                                 uint32_t topBit) noexcept {
    const uint32_t t0 = load32le(block), t1 = load32le(block + 4), t2 = load32le(block + 8),
                   t3 = load32le(block + 12);
    h[0] += t0 & MASK;
    h[1] += ((t0 >> 26) | (t1 << 6)) & MASK;
    h[2] += ((t1 >> 20) | (t2 << 12)) & MASK;
    h[3] += ((t2 >> 14) | (t3 << 18)) & MASK;
    h[4] += (t3 >> 8) | topBit;
    multiply(h, r, s);
}

void Poly1305Kernel::tag(SimdPath::Level level, const uint8_t* key, const uint8_t* data, std::size_t length,
                         uint8_t* out) noexcept {
    Poly64 poly(key);
    std::size_t blocks = length / BLOCK;
    if (!SimdPath::isSupported(level)) level = SimdPath::best();
#ifdef ZENTROPE_POLY_X86
    const std::size_t vectorFrom = level == SimdPath::Level::AVX512 ? VECTOR_FROM_AVX512
                                   : level == SimdPath::Level::AVX2 ? VECTOR_FROM_AVX2
                                                                    : std::size_t(-1);
    if (blocks >= vectorFrom) {
        // The vector paths run in radix 2^26; the last blocks of a lane group and
        // the tail come back to radix 2^64.
        const uint32_t t0 = load32le(key), t1 = load32le(key + 4), t2 = load32le(key + 8), t3 = load32le(key + 12);
        const Limbs r = {t0 & 0x3ffffff, ((t0 >> 26) | (t1 << 6)) & 0x3ffff03, ((t1 >> 20) | (t2 << 12)) & 0x3ffc0ff,
                         ((t2 >> 14) | (t3 << 18)) & 0x3f03fff, (t3 >> 8) & 0x00fffff};
        Limbs h{};
        const std::size_t group = level == SimdPath::Level::AVX512 ? 8 : 4;
        const std::size_t vectorBlocks = blocks - blocks % group;
        absorb(level, h, r, data, vectorBlocks);
        poly.take(h);
        data += vectorBlocks * BLOCK;
        blocks -= vectorBlocks;
        common::util::secureWipe(h.data(), sizeof h);
    }
#endif
    poly.absorb(data, blocks, 1);
    if (const std::size_t rest = length % BLOCK; rest != 0) {
        uint8_t last[BLOCK] = {};
        std::memcpy(last, data + blocks * BLOCK, rest);
        last[rest] = 1;
        poly.absorb(last, 1, 0);
        common::util::secureWipe(last, sizeof last);
    }
    poly.finish(key + 16, out);
    poly.wipe();
}

void Poly1305Kernel::absorb(Limbs& h, const Limbs& r, const uint8_t* data, std::size_t blocks) noexcept {
    absorb(SimdPath::current(), h, r, data, blocks);
}

void Poly1305Kernel::absorb(SimdPath::Level level, Limbs& h, const Limbs& r, const uint8_t* data,
                            std::size_t blocks) noexcept {
    if (blocks == 0) return;
    if (!SimdPath::isSupported(level)) level = SimdPath::best(); // never an illegal instruction
#ifdef ZENTROPE_POLY_X86
    switch (level) {
        case SimdPath::Level::AVX512: absorbAvx512(h, r, data, blocks); return;
        case SimdPath::Level::AVX2: absorbAvx2(h, r, data, blocks); return;
        case SimdPath::Level::SSE2: // no gain over the scalar step at two lanes
        case SimdPath::Level::PORTABLE: break;
    }
#endif
    absorbScalar(h, r, data, blocks);
}

} // namespace common::ssh::components::jce
