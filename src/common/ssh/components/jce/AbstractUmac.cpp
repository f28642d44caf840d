#include "common/ssh/components/jce/AbstractUmac.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/ssh/SshException.hpp"
#include "common/util/Arrays.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SecureBytes.hpp"

namespace common::ssh::components::jce {

namespace {

using common::ssh::SshException;
using common::util::ALWAYS_LIBRARY_TEXT;
using common::util::EvpCipherCtxPtr;
using common::util::EvpCipherPtr;
using common::util::SecureBytes;
using common::util::secureWipe;
using common::util::takeOpenSslError;

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t P64 = 0xFFFFFFFFFFFFFFC5ULL;      // 2^64 - 59
constexpr uint64_t P64_OFFSET = 59;                   // 2^64 - p64
constexpr uint64_t P64_MAX_WORD = 0xFFFFFFFF00000000; // 2^64 - 2^32
constexpr uint64_t P128_LOW = 0xFFFFFFFFFFFFFF61ULL;  // 2^128 - 159, high half all ones
constexpr uint64_t P128_OFFSET = 159;
constexpr uint64_t P128_MAX_HIGH = 0xFFFFFFFF00000000; // 2^128 - 2^96, high half
constexpr uint64_t P36 = 0xFFFFFFFFBULL;               // 2^36 - 5
constexpr uint64_t KEY_MASK = 0x01FFFFFF01FFFFFFULL;   // each half of the 128-bit mask too

constexpr std::size_t CHUNK = 1024;            // L1 chunk
constexpr uint64_t P64_WORDS = (1u << 17) / 8; // first-layer words hashed under p64

struct U128 {
    uint64_t high;
    uint64_t low;
};

uint32_t loadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t loadBE64(const uint8_t* p) { return uint64_t(loadBE32(p)) << 32 | loadBE32(p + 4); }

// NH reads the chunk after swapping each 4-byte group, i.e. as little-endian words.
uint32_t loadLE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

void storeBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void storeBE64(uint8_t* p, uint64_t v) {
    storeBE32(p, uint32_t(v >> 32));
    storeBE32(p + 4, uint32_t(v));
}

// Fetched once and kept: fetching walks OpenSSL's method store under its lock.
// Never freed, since a static destructor could run after OpenSSL's clean-up.
const EVP_CIPHER* aes128Ecb() {
    static std::atomic<EVP_CIPHER*> cached{nullptr};
    if (EVP_CIPHER* cipher = cached.load(std::memory_order_acquire)) return cipher;
    EvpCipherPtr fetched(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
    if (!fetched) return nullptr; // not kept: a provider loaded later may offer it
    EVP_CIPHER* expected = nullptr;
    if (!cached.compare_exchange_strong(expected, fetched.get(), std::memory_order_acq_rel))
        return expected; // another thread was first: ours is freed
    return fetched.release();
}

// An AES-128 encryptor under key, without padding. SshException (JCE_ERROR)
// with the library's message when OpenSSL refuses.
EvpCipherCtxPtr newAesEncryptor(const uint8_t* key) {
    const EVP_CIPHER* aes = aes128Ecb();
    if (!aes)
        throw SshException(takeOpenSslError("EVP_CIPHER_fetch AES-128-ECB", ALWAYS_LIBRARY_TEXT),
                           SshException::JCE_ERROR);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw SshException(takeOpenSslError("EVP_CIPHER_CTX_new", ALWAYS_LIBRARY_TEXT), SshException::JCE_ERROR);
    if (EVP_EncryptInit_ex2(ctx.get(), aes, key, nullptr, nullptr) != 1)
        throw SshException(takeOpenSslError("EVP_EncryptInit_ex2", ALWAYS_LIBRARY_TEXT), SshException::JCE_ERROR);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// ECB over whole blocks; false when the library refuses (its error queue is left).
bool encryptBlocks(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, std::size_t length) {
    int written = 0;
    return EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(length)) == 1 &&
           static_cast<std::size_t>(written) == length;
}

// KDF(K, index, length): AES under K of (index, i) for i = 1, 2, ..., each as an
// 8-byte big-endian number, concatenated and cut.
SecureBytes kdf(EVP_CIPHER_CTX* ctx, uint64_t index, std::size_t length) {
    const std::size_t blocks = (length + 15) / 16;
    std::vector<uint8_t> counters(blocks * 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        storeBE64(counters.data() + 16 * i, index);
        storeBE64(counters.data() + 16 * i + 8, i + 1);
    }
    SecureBytes out(blocks * 16);
    if (!encryptBlocks(ctx, counters.data(), out.data(), out.size()))
        throw SshException(takeOpenSslError("EVP_EncryptUpdate", ALWAYS_LIBRARY_TEXT), SshException::JCE_ERROR);
    out.resize(length);
    return out;
}

// One 32-byte NH step for N iterations at once; iteration i reads the key 4 words
// (16 bytes) further on (the Toeplitz shift of UHASH).
template <int N>
inline void nhBlock(const uint32_t* key, const uint8_t* m, uint64_t* y) {
    const uint32_t m0 = loadLE32(m), m1 = loadLE32(m + 4), m2 = loadLE32(m + 8), m3 = loadLE32(m + 12);
    const uint32_t m4 = loadLE32(m + 16), m5 = loadLE32(m + 20), m6 = loadLE32(m + 24), m7 = loadLE32(m + 28);
    for (int i = 0; i < N; ++i) {
        const uint32_t* k = key + 4 * i;
        y[i] += uint64_t(uint32_t(m0 + k[0])) * uint32_t(m4 + k[4]) +
                uint64_t(uint32_t(m1 + k[1])) * uint32_t(m5 + k[5]) +
                uint64_t(uint32_t(m2 + k[2])) * uint32_t(m6 + k[6]) +
                uint64_t(uint32_t(m3 + k[3])) * uint32_t(m7 + k[7]);
    }
}

// NH of one chunk of at most 1024 bytes, zero-padded to a positive multiple of
// 32, plus the chunk's length in bits, modulo 2^64.
template <int N>
void nhChunk(const uint32_t* key, const uint8_t* m, std::size_t length, uint64_t* y) {
    for (int i = 0; i < N; ++i) y[i] = uint64_t(length) * 8;
    const std::size_t full = length / 32;
    for (std::size_t b = 0; b < full; ++b) nhBlock<N>(key + 8 * b, m + 32 * b, y);
    const std::size_t rest = length % 32;
    if (rest != 0 || length == 0) {
        uint8_t last[32] = {};
        if (rest != 0) std::memcpy(last, m + 32 * full, rest);
        nhBlock<N>(key + 8 * full, last, y);
        secureWipe(last, sizeof last); // packet bytes
    }
}

// (k*y + m) mod p64 for k below 2^57 and y below p64.
uint64_t polyStep64(uint64_t y, uint64_t k, uint64_t m) {
    const u128 t = u128(k) * y + m;                      // below 2^122
    const u128 s = u128(uint64_t(t >> 64)) * P64_OFFSET + uint64_t(t); // 2^64 = 59 (mod p64)
    uint64_t r = uint64_t(s) + uint64_t(s >> 64) * P64_OFFSET;         // no wrap: see the bounds above
    r -= r >= P64 ? P64 : 0;
    return r;
}

uint64_t poly64(uint64_t y, uint64_t k, uint64_t m) {
    if (m >= P64_MAX_WORD) { // out of the word range: marker, then the word minus the offset
        y = polyStep64(y, k, P64 - 1);
        return polyStep64(y, k, m - P64_OFFSET);
    }
    return polyStep64(y, k, m);
}

// (k*y + m) mod p128 for k below 2^121 and y below p128.
U128 polyStep128(U128 y, U128 k, U128 m) {
    const u128 p00 = u128(y.low) * k.low, p01 = u128(y.low) * k.high;
    const u128 p10 = u128(y.high) * k.low, p11 = u128(y.high) * k.high;
    uint64_t r0 = uint64_t(p00);
    u128 acc = (p00 >> 64) + uint64_t(p01) + uint64_t(p10);
    uint64_t r1 = uint64_t(acc);
    acc = (acc >> 64) + (p01 >> 64) + (p10 >> 64) + uint64_t(p11);
    uint64_t r2 = uint64_t(acc);
    uint64_t r3 = uint64_t(acc >> 64) + uint64_t(p11 >> 64); // the product is below 2^249

    acc = u128(r0) + m.low;
    r0 = uint64_t(acc);
    acc = (acc >> 64) + r1 + m.high;
    r1 = uint64_t(acc);
    acc = (acc >> 64) + r2;
    r2 = uint64_t(acc);
    r3 += uint64_t(acc >> 64);

    // 2^128 = 159 (mod p128): fold the high half in, then the small carry twice.
    acc = u128(r2) * P128_OFFSET + r0;
    r0 = uint64_t(acc);
    acc = (acc >> 64) + u128(r3) * P128_OFFSET + r1;
    r1 = uint64_t(acc);
    for (int fold = 0; fold < 2; ++fold) {
        const uint64_t carry = uint64_t(acc >> 64);
        acc = u128(carry) * P128_OFFSET + r0;
        r0 = uint64_t(acc);
        acc = (acc >> 64) + r1;
        r1 = uint64_t(acc);
    }
    if (r1 == ~uint64_t(0) && r0 >= P128_LOW) { // at least p128: subtract it once
        r1 = 0;
        r0 -= P128_LOW;
    }
    return {r1, r0};
}

U128 poly128(U128 y, U128 k, U128 m) {
    if (m.high >= P128_MAX_HIGH) {
        y = polyStep128(y, k, {~uint64_t(0), P128_LOW - 1});
        const uint64_t low = m.low - P128_OFFSET;
        return polyStep128(y, k, {m.high - (m.low < P128_OFFSET ? 1 : 0), low});
    }
    return polyStep128(y, k, m);
}

// L2-HASH fed one first-layer word at a time: POLY over p64 for the first 2^17
// bytes, then POLY over p128 on the p64 result followed by the rest, in 16-byte
// words, closed with 0x80 and zero padding.
class L2Hash {
public:
    L2Hash() = default;
    L2Hash(uint64_t k64, const std::array<uint64_t, 2>& k128) : k64_(k64), k128_{k128[0], k128[1]} {}

    void absorb(uint64_t word) {
        if (words_ < P64_WORDS) {
            y64_ = poly64(y64_, k64_, word);
        } else {
            if (words_ == P64_WORDS) y128_ = poly128({0, 1}, k128_, {0, y64_});
            if (halfPending_) {
                y128_ = poly128(y128_, k128_, {half_, word});
                halfPending_ = false;
            } else {
                half_ = word;
                halfPending_ = true;
            }
        }
        ++words_;
    }

    U128 result() {
        if (words_ <= P64_WORDS) return {0, y64_};
        const U128 last = halfPending_ ? U128{half_, uint64_t(0x80) << 56} : U128{uint64_t(0x80) << 56, 0};
        return poly128(y128_, k128_, last);
    }

private:
    uint64_t k64_ = 0;
    U128 k128_{0, 0};
    uint64_t y64_ = 1;
    U128 y128_{0, 1};
    uint64_t half_ = 0;
    bool halfPending_ = false;
    uint64_t words_ = 0;
};

// L3-HASH: the eight 16-bit words of the input times the key words (already
// reduced mod p36), summed mod p36, cut to 32 bits and XORed with the second key.
uint32_t l3Hash(const std::array<uint64_t, 8>& k1, uint32_t k2, U128 in) {
    uint64_t y = 0; // below 8 * 2^16 * 2^36
    for (int j = 0; j < 4; ++j) y += ((in.high >> (48 - 16 * j)) & 0xFFFF) * k1[j];
    for (int j = 0; j < 4; ++j) y += ((in.low >> (48 - 16 * j)) & 0xFFFF) * k1[4 + j];
    return uint32_t(y % P36) ^ k2;
}

[[noreturn]] void throwGenerateFailed(std::exception_ptr cause) {
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(common::util::IllegalStateException("UMAC generate failed"));
    }
}

void checkRange(std::size_t size, std::size_t offset, std::size_t length, const char* what) {
    if (offset > size || length > size - offset)
        throw std::out_of_range(std::string(what) + " range " + std::to_string(offset) + "+" +
                                std::to_string(length) + " exceeds array of " + std::to_string(size) + " bytes");
}

} // namespace

AbstractUmac::AbstractUmac(int32_t tagLength, int32_t priority)
    : tagLength_(tagLength), priority_(priority), iterations_(tagLength / 4) {
    if (tagLength != 4 && tagLength != 8 && tagLength != 12 && tagLength != 16)
        throw std::invalid_argument("UMAC tag length must be 4, 8, 12 or 16");
}

AbstractUmac::~AbstractUmac() { wipe(); }

void AbstractUmac::wipe() noexcept {
    secureWipe(&keys_, sizeof keys_);
    secureWipe(padBlock_.data(), padBlock_.size());
    padCached_ = false;
    padNonce_ = 0;
    pdfCipher_.reset();
}

void AbstractUmac::init(std::span<const uint8_t> key) {
    wipe(); // an earlier key and its cached pad must not survive a re-key
    uint8_t k[KEY_LENGTH] = {};
    std::copy_n(key.begin(), std::min<std::size_t>(key.size(), KEY_LENGTH), k);
    try {
        const EvpCipherCtxPtr aes = newAesEncryptor(k);
        const std::size_t n = static_cast<std::size_t>(iterations_);
        const SecureBytes l1 = kdf(aes.get(), 1, 1024 + 16 * (n - 1));
        const SecureBytes l2 = kdf(aes.get(), 2, 24 * n);
        const SecureBytes l3a = kdf(aes.get(), 3, 64 * n);
        const SecureBytes l3b = kdf(aes.get(), 4, 4 * n);
        const SecureBytes pdfKey = kdf(aes.get(), 0, 16);

        for (std::size_t w = 0; w < l1.size() / 4; ++w) keys_.l1[w] = loadBE32(l1.data() + 4 * w);
        for (std::size_t i = 0; i < n; ++i) {
            keys_.l2k64[i] = loadBE64(l2.data() + 24 * i) & KEY_MASK;
            keys_.l2k128[i] = {loadBE64(l2.data() + 24 * i + 8) & KEY_MASK,
                               loadBE64(l2.data() + 24 * i + 16) & KEY_MASK};
            for (std::size_t j = 0; j < 8; ++j) keys_.l3k1[i][j] = loadBE64(l3a.data() + 64 * i + 8 * j) % P36;
            keys_.l3k2[i] = loadBE32(l3b.data() + 4 * i);
        }
        pdfCipher_ = newAesEncryptor(pdfKey.data());
    } catch (const SshException& e) {
        secureWipe(k, sizeof k);
        wipe();
        throw SshException(std::string(e.what()), SshException::INTERNAL_ERROR, std::current_exception());
    }
    secureWipe(k, sizeof k);
}

template <int N>
void AbstractUmac::uhash(const Subkeys& keys, const uint8_t* message, std::size_t length, uint8_t* out) {
    uint64_t nh[N];
    U128 l2[N];
    if (length <= CHUNK) { // one chunk: the second layer is skipped
        nhChunk<N>(keys.l1.data(), message, length, nh);
        for (int i = 0; i < N; ++i) l2[i] = {0, nh[i]};
    } else {
        L2Hash poly[N];
        for (int i = 0; i < N; ++i) poly[i] = L2Hash(keys.l2k64[i], keys.l2k128[i]);
        for (std::size_t at = 0; at < length; at += CHUNK) {
            nhChunk<N>(keys.l1.data(), message + at, std::min(CHUNK, length - at), nh);
            for (int i = 0; i < N; ++i) poly[i].absorb(nh[i]);
        }
        for (int i = 0; i < N; ++i) l2[i] = poly[i].result();
        secureWipe(poly, sizeof poly);
    }
    for (int i = 0; i < N; ++i) storeBE32(out + 4 * i, l3Hash(keys.l3k1[i], keys.l3k2[i], l2[i]));
    secureWipe(nh, sizeof nh);
    secureWipe(l2, sizeof l2);
}

void AbstractUmac::pdf(uint64_t nonce, uint8_t* pad) {
    uint64_t index = 0;
    if (tagLength_ <= 8) { // 4 or 2 tags per AES block: the low nonce bits pick one
        index = nonce % uint64_t(16 / tagLength_);
        nonce -= index;
    }
    if (!padCached_ || padNonce_ != nonce) {
        uint8_t block[16] = {};
        storeBE64(block, nonce);
        padCached_ = false;
        if (!encryptBlocks(pdfCipher_.get(), block, padBlock_.data(), sizeof block))
            throw SshException(takeOpenSslError("EVP_EncryptUpdate", ALWAYS_LIBRARY_TEXT), SshException::JCE_ERROR);
        padNonce_ = nonce;
        padCached_ = true;
    }
    std::memcpy(pad, padBlock_.data() + index * tagLength_, tagLength_);
}

void AbstractUmac::computeTag(uint64_t nonce, const uint8_t* message, std::size_t length, uint8_t* tag) {
    try {
        if (!pdfCipher_) throw common::util::IllegalStateException("UMAC used before init");
        uint8_t pad[MAX_TAG];
        pdf(nonce, pad);
        switch (iterations_) {
        case 1: uhash<1>(keys_, message, length, tag); break;
        case 2: uhash<2>(keys_, message, length, tag); break;
        case 3: uhash<3>(keys_, message, length, tag); break;
        default: uhash<4>(keys_, message, length, tag); break;
        }
        for (int32_t i = 0; i < tagLength_; ++i) tag[i] ^= pad[i];
        secureWipe(pad, sizeof pad);
    } catch (...) {
        throwGenerateFailed(std::current_exception());
    }
}

void AbstractUmac::generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                            std::size_t length, std::span<uint8_t> output, std::size_t outputOffset) {
    checkRange(data.size(), offset, length, "UMAC data");
    checkRange(output.size(), outputOffset, static_cast<std::size_t>(tagLength_), "UMAC output");
    uint8_t tag[MAX_TAG];
    computeTag(sequenceNo, data.data() + offset, length, tag);
    std::memcpy(output.data() + outputOffset, tag, tagLength_);
}

bool AbstractUmac::verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                          std::size_t length, std::span<const uint8_t> mac, std::size_t macOffset) {
    checkRange(mac.size(), macOffset, static_cast<std::size_t>(tagLength_), "UMAC tag");
    checkRange(data.size(), offset, length, "UMAC data");
    uint8_t expected[MAX_TAG];
    computeTag(sequenceNo, data.data() + offset, length, expected);
    const bool equal = common::util::Arrays::areEqual(std::span<const uint8_t>(expected, tagLength_),
                                                      mac.subspan(macOffset, tagLength_));
    secureWipe(expected, sizeof expected);
    return equal;
}

} // namespace common::ssh::components::jce
