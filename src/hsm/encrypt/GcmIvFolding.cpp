/*
 * Replaces a long GCM IV by a 16-byte one that starts the cipher at the same counter block.
 * foldGcmIv derives the hash subkey H from the AES key, runs GHASH forward over the long IV, then
 * solves the short GHASH of a 16-byte IV backwards with a field inverse. The arithmetic works on
 * two 64-bit halves, with load and store converting from and to bytes. Nothing is kept between
 * calls.
 */
#include "hsm/encrypt/GcmIvFolding.hpp"

#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SecureBytes.hpp"

#include <openssl/evp.h>

#include <string>

namespace hsm::encrypt {
namespace {

using common::util::IllegalStateException;

// An element of GF(2^128) in GCM's bit order: the first bit of the block is
// the coefficient of x^0.
struct Element {
    // hi holds the first eight bytes, so the coefficient of x^0 is its top bit and multiplying by
    // x is a shift to the right. Addition, and subtraction too, is XOR.
    uint64_t hi = 0, lo = 0;
    Element operator^(const Element& o) const { return {hi ^ o.hi, lo ^ o.lo}; }
};

// Big-endian: block[0] ends in the top byte of hi, block[8] in that of lo. store reverses this
// exactly.
Element load(const uint8_t* block) {
    Element e;
    for (int i = 0; i < 8; ++i) e.hi = e.hi << 8 | block[i];
    for (int i = 8; i < 16; ++i) e.lo = e.lo << 8 | block[i];
    return e;
}

std::array<uint8_t, 16> store(const Element& e) {
    std::array<uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(e.hi >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(e.lo >> (56 - 8 * i));
    return out;
}

// SP 800-38D algorithm 1, with masks instead of branches on the bits.
Element multiply(const Element& x, const Element& y) {
    // v holds y·x^i in round i and is added to z when x has that coefficient; 0 - bit is all ones
    // for 1 and zero for 0.
    Element z, v = y;
    for (int i = 0; i < 128; ++i) {
        const uint64_t bit = (i < 64 ? x.hi >> (63 - i) : x.lo >> (127 - i)) & 1;
        z.hi ^= v.hi & (0 - bit);
        z.lo ^= v.lo & (0 - bit);
        // Read before the shift loses it: this is the x^127 coefficient, which becomes x^128 = 1 +
        // x + x^2 + x^7, the bits 11100001 at the top of hi. lo is shifted first because it needs
        // the old low bit of hi.
        const uint64_t carry = v.lo & 1;
        v.lo = v.lo >> 1 | v.hi << 63;
        v.hi = v.hi >> 1 ^ (0xe100000000000000ULL & (0 - carry));
    }
    return z;
}

// a^(2^128 - 2), the inverse of a non-zero element (zero stays zero).
Element inverse(const Element& a) {
    Element result{0x8000000000000000ULL, 0}; // one
    // Square and multiply over an exponent whose bits are all set except bit 0. With three bits,
    // exponent 6, the result goes a, a^3, a^6.
    for (int i = 127; i >= 0; --i) {
        result = multiply(result, result);
        if (i != 0) result = multiply(result, a);
    }
    return result;
}

// H is the AES encryption of an all-zero block, as GCM defines it.
Element hashSubkey(std::span<const uint8_t> key) {
    const EVP_CIPHER* ecb = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb()
                          : key.size() == 32 ? EVP_aes_256_ecb() : nullptr;
    if (ecb == nullptr) throw IllegalStateException("AES-GCM: invalid key length " + std::to_string(key.size()));
    common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    uint8_t zero[16] = {}, h[16];
    int n = 0;
    if (!ctx || !EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, key.data(), nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) || !EVP_EncryptUpdate(ctx.get(), h, &n, zero, 16) || n != 16)
        common::util::throwOpenSslError<IllegalStateException>("AES-GCM hash subkey");
    const Element subkey = load(h);
    common::util::secureWipe(h, sizeof h);
    return subkey;
}

} // namespace

std::array<uint8_t, 16> foldGcmIv(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
    if (iv.size() == 12 || iv.empty())
        throw common::util::IllegalArgumentException("No GHASH-made counter block for an IV of " +
                                                     std::to_string(iv.size()) + " bytes");
    const Element h = hashSubkey(key);
    // J0 = GHASH(IV || zero padding || 0^64 || [bits of IV]_64).
    Element j0;
    // Each block starts zeroed, which pads the last one: 130 bytes make nine blocks, the ninth
    // with 2 bytes of IV and 14 zeros.
    for (std::size_t i = 0; i < iv.size(); i += 16) {
        uint8_t block[16] = {};
        for (std::size_t k = 0; k < 16 && i + k < iv.size(); ++k) block[k] = iv[i + k];
        j0 = multiply(j0 ^ load(block), h);
    }
    // The length counts bits, not bytes: 130 bytes enter as 1040.
    j0 = multiply(j0 ^ Element{0, static_cast<uint64_t>(iv.size()) * 8}, h);
    // A 16-byte IV' gives IV'·H² ⊕ L·H with L = [128]_64; solve for IV'.
    const Element hh = multiply(h, h);
    // XOR with L·H removes the length term, leaving IV'·H², and the inverse of H² then isolates
    // IV'.
    const Element folded = multiply(j0 ^ multiply(Element{0, 128}, h), inverse(hh));
    return store(folded);
}

} // namespace hsm::encrypt
