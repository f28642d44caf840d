/*
 * Generates the ChaCha20 key stream and XORs it over data, in vector registers where the CPU has
 * them and in plain C++ otherwise. xorKeyStream picks a path by level; the vector paths hand their
 * batch function to runBatches, which walks whole batches, sends a longer tail through a buffer
 * and leaves a last single block to the portable code. head runs the same rounds over lanes taken
 * from two states, so one pass yields the first blocks of both streams. Of the sixteen state words
 * only the counter in words 12 and 13 moves; block, head and the batch functions leave even that
 * alone.
 */
#include "common/ssh/components/jce/ChaCha20Kernel.hpp"

#include <algorithm>
#include <cstring>

#include "common/util/SecureBytes.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The vector code relies on the per-function target attribute of GCC and Clang, so it is built for
// x86-64 with those compilers alone; elsewhere the portable path does the work.
#define ZENTROPE_CHACHA_X86 1
#include <immintrin.h>
// Compiles single functions for AVX2 while the rest of the file stays at the build's baseline.
// Such a function may run only after the level has been checked, as the public methods at the end
// of the file do.
#define ZENTROPE_AVX2 __attribute__((target("avx2")))
#define ZENTROPE_AVX512 __attribute__((target("avx512f")))
#endif

namespace common::ssh::components::jce {

namespace {

using common::util::secureWipe;
using State = ChaCha20Kernel::State;

constexpr std::size_t BLOCK = 64;

// Writes byte by byte, so the result is little-endian whatever the host's byte order: 0x01020304
// becomes 04 03 02 01.
inline void store32le(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The cast has to come before the shift, because shifting a 32-bit word by 32 is undefined.
inline uint64_t counterOf(const State& s) noexcept { return s[12] | static_cast<uint64_t>(s[13]) << 32; }

inline void setCounter(State& s, uint64_t counter) noexcept {
    s[12] = static_cast<uint32_t>(counter);
    s[13] = static_cast<uint32_t>(counter >> 32);
}

// Rounds up without adding to length first, so it cannot overflow: 65 gives 1 + 1 = 2 and 128
// gives 2 + 0 = 2.
inline std::size_t blocksBegun(std::size_t length) noexcept { return length / BLOCK + (length % BLOCK != 0); }

// A partial last block still uses up its counter value. For 70 bytes, 64 come from one block and 6
// from the next, and the counter moves on by 2; the other 58 bytes of that second block are
// dropped, and a later call starts on a fresh one.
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
    // Key stream XORed with the ciphertext gives the plaintext back, so it must not be left on the
    // stack.
    secureWipe(stream, sizeof stream);
}

#ifdef ZENTROPE_CHACHA_X86

// The vector paths keep word i of every block in lane-parallel register xi; the
// block in lane b has counter + b, with the carry into word 13 worked out per lane.
#define CHACHA_QUARTER(ADD, XOR, R16, R12, R8, R7, a, b, c, d) \
    a = ADD(a, b); d = R16(XOR(d, a));                        \
    c = ADD(c, d); b = R12(XOR(b, c));                        \
    a = ADD(a, b); d = R8(XOR(d, a));                         \
    c = ADD(c, d); b = R7(XOR(b, c));

// Four quarter rounds down the columns, then four along the diagonals; ten repetitions make the
// twenty rounds. The macro names x0 to x15 directly, so it works only where registers of those
// names are in scope.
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

// The 64-bit counters of consecutive blocks, split into one register of low words and one of high
// words. For a counter of 0xffffffff, lane 0 gets low 0xffffffff and high 0, and lane 1 gets low 0
// and high 1.
template <std::size_t LANES>
struct LaneCounters {
    // The aligned loads used on these arrays fault on a misaligned address; 64 bytes satisfies the
    // widest of them.
    alignas(64) uint32_t low[LANES];
    alignas(64) uint32_t high[LANES];
    explicit LaneCounters(uint64_t counter) noexcept {
        for (std::size_t b = 0; b < LANES; ++b) {
            const uint64_t c = counter + b;
            low[b] = static_cast<uint32_t>(c);
            high[b] = static_cast<uint32_t>(c >> 32);
        }
    }
    // Gives one lane a counter outside the consecutive run, as the head functions need for lane 0,
    // which belongs to another state.
    void set(std::size_t lane, uint64_t counter) noexcept {
        low[lane] = static_cast<uint32_t>(counter);
        high[lane] = static_cast<uint32_t>(counter >> 32);
    }
};

// ---- SSE2: 4 blocks ----

#define SSE_ADD(a, b) _mm_add_epi32(a, b)
#define SSE_XOR(a, b) _mm_xor_si128(a, b)
// SSE2 has no rotate instruction, so the bits shifted out at the top are fetched by a second shift
// and joined on.
#define SSE_ROTL(v, n) _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - (n)))
#define SSE_R16(v) SSE_ROTL(v, 16)
#define SSE_R12(v) SSE_ROTL(v, 12)
#define SSE_R8(v) SSE_ROTL(v, 8)
#define SSE_R7(v) SSE_ROTL(v, 7)
#define SSE_QR(a, b, c, d) CHACHA_QUARTER(SSE_ADD, SSE_XOR, SSE_R16, SSE_R12, SSE_R8, SSE_R7, a, b, c, d)

// Loads and stores are the unaligned kind, since packet data may begin at any address.
inline void xorStore128(uint8_t* out, const uint8_t* in, __m128i stream) noexcept {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(data, stream));
}

// Twenty rounds on the lanes' initial words, the initial words added back, and
// the blocks stored (XOR in when XOR): lane b is block b of out.
template <bool XOR>
inline void roundsSse2(const __m128i* init, uint8_t* out, const uint8_t* in) noexcept {
    // The rounds work on copies, because init is needed again for the addition after them.
    __m128i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3], x4 = init[4], x5 = init[5], x6 = init[6],
            x7 = init[7], x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11], x12 = init[12],
            x13 = init[13], x14 = init[14], x15 = init[15];
    for (int i = 0; i < 10; ++i) { CHACHA_DOUBLE_ROUND(SSE_QR) }
    // The rounds alone can be run backwards; adding the initial words is what stops known key
    // stream from leading back to the key.
    x0 = SSE_ADD(x0, init[0]); x1 = SSE_ADD(x1, init[1]); x2 = SSE_ADD(x2, init[2]); x3 = SSE_ADD(x3, init[3]);
    x4 = SSE_ADD(x4, init[4]); x5 = SSE_ADD(x5, init[5]); x6 = SSE_ADD(x6, init[6]); x7 = SSE_ADD(x7, init[7]);
    x8 = SSE_ADD(x8, init[8]); x9 = SSE_ADD(x9, init[9]); x10 = SSE_ADD(x10, init[10]);
    x11 = SSE_ADD(x11, init[11]); x12 = SSE_ADD(x12, init[12]); x13 = SSE_ADD(x13, init[13]);
    x14 = SSE_ADD(x14, init[14]); x15 = SSE_ADD(x15, init[15]);
    // After these transposes x0 holds words 0 to 3 of block 0, x4 its words 4 to 7, and so on, so
    // block b is gathered from registers b, 4 + b, 8 + b and 12 + b.
    CHACHA_TRANSPOSE4(_mm, x0, x1, x2, x3)
    CHACHA_TRANSPOSE4(_mm, x4, x5, x6, x7)
    CHACHA_TRANSPOSE4(_mm, x8, x9, x10, x11)
    CHACHA_TRANSPOSE4(_mm, x12, x13, x14, x15)
    const __m128i rows[4][4] = {{x0, x4, x8, x12}, {x1, x5, x9, x13}, {x2, x6, x10, x14}, {x3, x7, x11, x15}};
    // x86 stores words little-endian, the order the key stream calls for, so no byte swap is
    // needed.
    for (std::size_t b = 0; b < 4; ++b)
        for (std::size_t q = 0; q < 4; ++q) {
            // Quarter q of block b starts at 64b + 16q: block 2, quarter 3 goes to byte 176.
            uint8_t* o = out + b * BLOCK + q * 16;
            // The choice is made at compile time, so the head variant, whose in is null, contains
            // no code that touches in.
            if constexpr (XOR) xorStore128(o, in + b * BLOCK + q * 16, rows[b][q]);
            else _mm_storeu_si128(reinterpret_cast<__m128i*>(o), rows[b][q]);
        }
}

// Processes exactly 256 bytes with the block counters counter to counter + 3. Words 12 and 13 of s
// are ignored in favour of the argument, which lets runBatches step the counter without writing
// the state for each batch.
void batchSse2(const State& s, uint64_t counter, uint8_t* out, const uint8_t* in) noexcept {
    const LaneCounters<4> lanes(counter);
    __m128i init[16];
    for (int i = 0; i < 16; ++i) init[i] = _mm_set1_epi32(static_cast<int>(s[i]));
    init[12] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.low));
    init[13] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.high));
    roundsSse2<true>(init, out, in);
}

// Lane 0 computes the block of first, lanes 1 to 3 consecutive blocks of second.
void headSse2(const State& first, const State& second, uint8_t* out) noexcept {
    // Starting one below second's counter gives lane 1 exactly that counter. For a counter of 0
    // the start wraps to 2^64 - 1 and lane 1 wraps back to 0; the odd value left in lane 0 is
    // replaced by first's counter on the next line.
    LaneCounters<4> lanes(counterOf(second) - 1);
    lanes.set(0, counterOf(first));
    __m128i init[16];
    for (int i = 0; i < 16; ++i) {
        const int f = static_cast<int>(first[i]), n = static_cast<int>(second[i]);
        // setr lists lanes from the lowest up, so f lands in lane 0, which is stored first.
        init[i] = _mm_setr_epi32(f, n, n, n);
    }
    init[12] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.low));
    init[13] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.high));
    // Without XOR the bare key stream is stored and the null input is not read.
    roundsSse2<false>(init, out, nullptr);
}

// Runs whole batches, then one batch through a buffer for a tail of more than
// one block; a last single block takes the portable path, which on one block
// beats a vector one.
template <std::size_t BLOCKS, class Batch>
inline void runBatches(State& s, uint8_t* out, const uint8_t* in, std::size_t length, Batch batch) noexcept {
    // With 4-block batches, 600 bytes run as two batches of 256; the remaining 88 exceed one block
    // and go through the buffer. The counter moves by 8 + 2 = 10, the same as the portable path
    // would give.
    constexpr std::size_t BYTES = BLOCKS * BLOCK;
    uint64_t counter = counterOf(s);
    for (; length >= BYTES; length -= BYTES, in += BYTES, out += BYTES, counter += BLOCKS)
        batch(s, counter, out, in);
    if (length > BLOCK) {
        // A batch function reads and writes a full batch whatever the tail's length. The buffer
        // supplies the missing bytes as zeros, and copying back only length bytes keeps the
        // caller's memory past the end untouched.
        alignas(64) uint8_t buffer[BYTES];
        std::memcpy(buffer, in, length);
        std::memset(buffer + length, 0, BYTES - length);
        batch(s, counter, buffer, buffer);
        std::memcpy(out, buffer, length);
        // The buffer held plaintext before or after the batch, depending on the direction.
        secureWipe(buffer, sizeof buffer);
        // Counts the blocks the data used, not those the batch computed: a tail of 100 bytes moves
        // the counter by 2 even when 16 blocks were run.
        counter += blocksBegun(length);
        length = 0;
    }
    // Must come before the portable call, which reads the counter from s and moves it on itself.
    setCounter(s, counter);
    if (length > 0) xorPortable(s, out, in, length);
}

void xorSse2(State& s, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    runBatches<4>(s, out, in, length, batchSse2);
}

// ---- AVX2: 8 blocks ----

#define AVX2_ADD(a, b) _mm256_add_epi32(a, b)
#define AVX2_XOR(a, b) _mm256_xor_si256(a, b)
#define AVX2_ROTL(v, n) _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - (n)))
// rot16 and rot8 are not macro parameters; they are locals that must exist wherever AVX2_QR is
// expanded.
#define AVX2_R16(v) _mm256_shuffle_epi8(v, rot16)
#define AVX2_R12(v) AVX2_ROTL(v, 12)
#define AVX2_R8(v) _mm256_shuffle_epi8(v, rot8)
#define AVX2_R7(v) AVX2_ROTL(v, 7)
#define AVX2_QR(a, b, c, d) CHACHA_QUARTER(AVX2_ADD, AVX2_XOR, AVX2_R16, AVX2_R12, AVX2_R8, AVX2_R7, a, b, c, d)

ZENTROPE_AVX2 inline void xorStore256(uint8_t* out, const uint8_t* in, __m256i stream) noexcept {
    const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(data, stream));
}

// Same scheme as roundsSse2 with eight lanes. The unpack instructions stay within each 128-bit
// half, so the transposes leave two blocks in each group of registers and a further step has to
// separate them.
template <bool XOR>
ZENTROPE_AVX2 inline void roundsAvx2(const __m256i* init, uint8_t* out, const uint8_t* in) noexcept {
    // Byte shuffles rotate by 16 and 8 faster than two shifts and an or.
    const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                           5, 10, 11, 8, 9, 14, 15, 12, 13);
    // Each word takes its bytes in the order 3, 0, 1, 2, so the top byte moves to the bottom:
    // 0x11223344 becomes 0x22334411, a left rotation by 8.
    const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5,
                                          6, 11, 8, 9, 10, 15, 12, 13, 14);
    __m256i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3], x4 = init[4], x5 = init[5], x6 = init[6],
            x7 = init[7], x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11], x12 = init[12],
            x13 = init[13], x14 = init[14], x15 = init[15];
    for (int i = 0; i < 10; ++i) { CHACHA_DOUBLE_ROUND(AVX2_QR) }
    x0 = AVX2_ADD(x0, init[0]); x1 = AVX2_ADD(x1, init[1]); x2 = AVX2_ADD(x2, init[2]);
    x3 = AVX2_ADD(x3, init[3]); x4 = AVX2_ADD(x4, init[4]); x5 = AVX2_ADD(x5, init[5]);
    x6 = AVX2_ADD(x6, init[6]); x7 = AVX2_ADD(x7, init[7]); x8 = AVX2_ADD(x8, init[8]);
    x9 = AVX2_ADD(x9, init[9]); x10 = AVX2_ADD(x10, init[10]); x11 = AVX2_ADD(x11, init[11]);
    x12 = AVX2_ADD(x12, init[12]); x13 = AVX2_ADD(x13, init[13]); x14 = AVX2_ADD(x14, init[14]);
    x15 = AVX2_ADD(x15, init[15]);
    CHACHA_TRANSPOSE4(_mm256, x0, x1, x2, x3)
    CHACHA_TRANSPOSE4(_mm256, x4, x5, x6, x7)
    CHACHA_TRANSPOSE4(_mm256, x8, x9, x10, x11)
    CHACHA_TRANSPOSE4(_mm256, x12, x13, x14, x15)
    // Register j now holds block j in its low half and block 4 + j in its high half.
    const __m256i rows[4][4] = {{x0, x4, x8, x12}, {x1, x5, x9, x13}, {x2, x6, x10, x14}, {x3, x7, x11, x15}};
    for (std::size_t j = 0; j < 4; ++j) {
        const __m256i* r = rows[j];
        // 0x20 joins the low halves of two registers and 0x31 the high halves. So q[0] and q[1]
        // are the two 32-byte halves of block j, q[2] and q[3] those of block 4 + j.
        const __m256i q[4] = {_mm256_permute2x128_si256(r[0], r[1], 0x20), _mm256_permute2x128_si256(r[2], r[3], 0x20),
                              _mm256_permute2x128_si256(r[0], r[1], 0x31), _mm256_permute2x128_si256(r[2], r[3], 0x31)};
        // For j = 1 the offsets are 64, 96, 320 and 352: blocks 1 and 5.
        const std::size_t at[4] = {j * BLOCK, j * BLOCK + 32, (4 + j) * BLOCK, (4 + j) * BLOCK + 32};
        for (std::size_t k = 0; k < 4; ++k) {
            if constexpr (XOR) xorStore256(out + at[k], in + at[k], q[k]);
            else _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at[k]), q[k]);
        }
    }
}

// Processes exactly 512 bytes; as in batchSse2, the counter argument replaces words 12 and 13 of
// s.
ZENTROPE_AVX2 void batchAvx2(const State& s, uint64_t counter, uint8_t* out, const uint8_t* in) noexcept {
    const LaneCounters<8> lanes(counter);
    __m256i init[16];
    for (int i = 0; i < 16; ++i) init[i] = _mm256_set1_epi32(static_cast<int>(s[i]));
    init[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.low));
    init[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.high));
    roundsAvx2<true>(init, out, in);
}

// Lane 0 is the block of first and lanes 1 to 7 are blocks of second, with the same counter
// arithmetic as headSse2.
ZENTROPE_AVX2 void headAvx2(const State& first, const State& second, uint8_t* out) noexcept {
    LaneCounters<8> lanes(counterOf(second) - 1);
    lanes.set(0, counterOf(first));
    __m256i init[16];
    // Bit 0 of the blend mask takes lane 0 from first; the clear bits leave the other lanes to
    // second.
    for (int i = 0; i < 16; ++i)
        init[i] = _mm256_blend_epi32(_mm256_set1_epi32(static_cast<int>(second[i])),
                                     _mm256_set1_epi32(static_cast<int>(first[i])), 0x01);
    init[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.low));
    init[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.high));
    roundsAvx2<false>(init, out, nullptr);
}

ZENTROPE_AVX2 void xorAvx2(State& s, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    runBatches<8>(s, out, in, length, batchAvx2);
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
// AVX-512F rotates 32-bit lanes in one instruction, so neither shift pairs nor shuffle tables are
// needed.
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

// Same scheme as roundsSse2 with sixteen lanes. Each group of four registers ends up holding four
// blocks, one per 128-bit lane, which the shuffles at the end pull apart.
template <bool XOR>
ZENTROPE_AVX512 inline void roundsAvx512(const __m512i* init, uint8_t* out, const uint8_t* in) noexcept {
    __m512i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3], x4 = init[4], x5 = init[5], x6 = init[6],
            x7 = init[7], x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11], x12 = init[12],
            x13 = init[13], x14 = init[14], x15 = init[15];
    for (int i = 0; i < 10; ++i) { CHACHA_DOUBLE_ROUND(AVX512_QR) }
    x0 = AVX512_ADD(x0, init[0]); x1 = AVX512_ADD(x1, init[1]); x2 = AVX512_ADD(x2, init[2]);
    x3 = AVX512_ADD(x3, init[3]); x4 = AVX512_ADD(x4, init[4]); x5 = AVX512_ADD(x5, init[5]);
    x6 = AVX512_ADD(x6, init[6]); x7 = AVX512_ADD(x7, init[7]); x8 = AVX512_ADD(x8, init[8]);
    x9 = AVX512_ADD(x9, init[9]); x10 = AVX512_ADD(x10, init[10]); x11 = AVX512_ADD(x11, init[11]);
    x12 = AVX512_ADD(x12, init[12]); x13 = AVX512_ADD(x13, init[13]); x14 = AVX512_ADD(x14, init[14]);
    x15 = AVX512_ADD(x15, init[15]);
    CHACHA_TRANSPOSE4(_mm512, x0, x1, x2, x3)
    CHACHA_TRANSPOSE4(_mm512, x4, x5, x6, x7)
    CHACHA_TRANSPOSE4(_mm512, x8, x9, x10, x11)
    CHACHA_TRANSPOSE4(_mm512, x12, x13, x14, x15)
    // Register j holds, in 128-bit lane k, a quarter of block 4k + j; transposing
    // the lanes of four such registers gives four whole blocks.
    const __m512i rows[4][4] = {{x0, x4, x8, x12}, {x1, x5, x9, x13}, {x2, x6, x10, x14}, {x3, x7, x11, x15}};
    for (std::size_t j = 0; j < 4; ++j) {
        const __m512i* r = rows[j];
        // In the notes below, a to d are the registers r[0] to r[3] and the digit is the 128-bit
        // lane.
        const __m512i t0 = _mm512_shuffle_i32x4(r[0], r[1], 0x44); // a0 a1 b0 b1
        const __m512i t1 = _mm512_shuffle_i32x4(r[0], r[1], 0xee); // a2 a3 b2 b3
        const __m512i t2 = _mm512_shuffle_i32x4(r[2], r[3], 0x44); // c0 c1 d0 d1
        const __m512i t3 = _mm512_shuffle_i32x4(r[2], r[3], 0xee); // c2 c3 d2 d3
        // 0x88 keeps lanes 0 and 2 of both inputs, 0xdd lanes 1 and 3. From t0 and t2 they make a0
        // b0 c0 d0, which is block j, and a1 b1 c1 d1, which is block 4 + j.
        const __m512i q[4] = {_mm512_shuffle_i32x4(t0, t2, 0x88), _mm512_shuffle_i32x4(t0, t2, 0xdd),
                              _mm512_shuffle_i32x4(t1, t3, 0x88), _mm512_shuffle_i32x4(t1, t3, 0xdd)};
        for (std::size_t k = 0; k < 4; ++k) {
            // For j = 2 and k = 3 this is block 14, at byte 896.
            const std::size_t at = (4 * k + j) * BLOCK;
            if constexpr (XOR) xorStore512(out + at, in + at, q[k]);
            else _mm512_storeu_si512(out + at, q[k]);
        }
    }
}

// Processes exactly 1024 bytes; the counter argument replaces words 12 and 13 of s.
ZENTROPE_AVX512 void batchAvx512(const State& s, uint64_t counter, uint8_t* out, const uint8_t* in) noexcept {
    const LaneCounters<16> lanes(counter);
    __m512i init[16];
    for (int i = 0; i < 16; ++i) init[i] = _mm512_set1_epi32(static_cast<int>(s[i]));
    init[12] = _mm512_load_si512(lanes.low);
    init[13] = _mm512_load_si512(lanes.high);
    roundsAvx512<true>(init, out, in);
}

// Lane 0 is the block of first and lanes 1 to 15 are blocks of second; the set bit in the blend
// mask picks first.
ZENTROPE_AVX512 void headAvx512(const State& first, const State& second, uint8_t* out) noexcept {
    LaneCounters<16> lanes(counterOf(second) - 1);
    lanes.set(0, counterOf(first));
    __m512i init[16];
    for (int i = 0; i < 16; ++i)
        init[i] = _mm512_mask_blend_epi32(0x0001, _mm512_set1_epi32(static_cast<int>(second[i])),
                                          _mm512_set1_epi32(static_cast<int>(first[i])));
    init[12] = _mm512_load_si512(lanes.low);
    init[13] = _mm512_load_si512(lanes.high);
    roundsAvx512<false>(init, out, nullptr);
}

ZENTROPE_AVX512 void xorAvx512(State& s, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    runBatches<16>(s, out, in, length, batchAvx512);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif // ZENTROPE_CHACHA_X86

} // namespace

void ChaCha20Kernel::block(const State& state, uint8_t* out) noexcept {
    uint32_t x[16];
    // Works on a copy, as the unchanged state is added back at the end.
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
    // Subtracting x from the finished block would give back the state, key included, so x is
    // wiped.
    secureWipe(x, sizeof x);
}

// Falls back in the same way as head, so the count describes what head writes for that level. A
// change to the lanes of a head function has to be made here too.
std::size_t ChaCha20Kernel::headBlocks(SimdPath::Level level) noexcept {
    if (!SimdPath::isSupported(level)) level = SimdPath::best();
    switch (level) {
        case SimdPath::Level::AVX512: return 16;
        case SimdPath::Level::AVX2: return 8;
        case SimdPath::Level::SSE2: return 4;
        case SimdPath::Level::PORTABLE: break;
    }
    return 2; // one block each: more would only be paid for by long packets
}

// out needs room for headBlocks(level) blocks of 64 bytes, 1024 bytes at the widest level.
void ChaCha20Kernel::head(SimdPath::Level level, const State& first, const State& second, uint8_t* out) noexcept {
    if (!SimdPath::isSupported(level)) level = SimdPath::best();
#ifdef ZENTROPE_CHACHA_X86
    switch (level) {
        case SimdPath::Level::AVX512: headAvx512(first, second, out); return;
        case SimdPath::Level::AVX2: headAvx2(first, second, out); return;
        case SimdPath::Level::SSE2: headSse2(first, second, out); return;
        case SimdPath::Level::PORTABLE: break;
    }
#endif
    // The portable head keeps the vector layout: first's block at byte 0, second's at byte 64.
    block(first, out);
    block(second, out + BLOCK);
}

void ChaCha20Kernel::xorKeyStream(State& state, uint8_t* out, const uint8_t* in, std::size_t length) noexcept {
    xorKeyStream(SimdPath::current(), state, out, in, length);
}

void ChaCha20Kernel::xorKeyStream(SimdPath::Level level, State& state, uint8_t* out, const uint8_t* in,
                                  std::size_t length) noexcept {
    // No block is begun for empty data, so the counter stays where it is.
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
    // Reached at the portable level, and at each level in a build without the vector code.
    xorPortable(state, out, in, length);
}

} // namespace common::ssh::components::jce
