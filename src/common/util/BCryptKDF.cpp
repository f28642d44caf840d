/*
 * Derives key bytes from a password and salt by running many bcrypt hashes per 32-byte output
 * block. The password is hashed once with SHA-512; each block then gets its own salt digest and
 * chain of rounds, whose hashes are XORed together. Finished blocks are interleaved across the
 * result rather than laid end to end. Digests and intermediate hashes sit in Wiped holders, so
 * they are cleared on exceptions too.
 */
#include "common/util/BCryptKDF.hpp"

#include "common/util/BCrypt.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace common::util {

namespace {

constexpr int32_t MAX_KEY_LENGTH = 1024;
constexpr std::size_t BLOCK = 32;
constexpr int KEY_EXPANSIONS = 64;
constexpr int TEXT_ENCRYPTIONS = 64;
// Exactly 32 characters, filling BLOCK; the terminating NUL is not part of the text.
constexpr char MAGIC[] = "OxychromaticBlowfishSwatDynamite";

// One SHA-512 object, reset before each hash, as the derivation uses it.
class Sha512 {
public:
    Sha512() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_) throw IllegalStateException("EVP_MD_CTX_new failed");
    }
    void begin() {
        // Initialising again discards the previous hash's state, which lets one context serve the
        // whole derivation.
        if (EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) != 1)
            throw IllegalStateException("SHA-512 is not available");
    }
    void update(std::span<const uint8_t> bytes) {
        if (!bytes.empty() && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
            throw IllegalStateException("SHA-512 update failed");
    }
    void finish(std::array<uint8_t, 64>& out) {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != out.size())
            throw IllegalStateException("SHA-512 final failed");
    }

private:
    EvpMdCtxPtr ctx_;
};

// Wipes a fixed-size secret when it goes out of scope.
template <class A>
struct Wiped {
    A value{};
    // sizeof counts bytes, so arrays of words and nested arrays are wiped whole.
    ~Wiped() { secureWipe(value.data(), sizeof value); }
};

} // namespace

std::array<uint8_t, 32> BCryptKDF::bcrypt_hash(std::span<const uint8_t, 64> sha2pass,
                                               std::span<const uint8_t, 64> sha2salt) {
    const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(MAGIC), BLOCK);
    BCrypt state;
    state.init_key();
    state.ekskey(sha2salt, sha2pass);
    // Order matters: each pass expands with the salt digest first, then the password digest, and
    // every expansion builds on the state left by the last.
    for (int i = 0; i < KEY_EXPANSIONS; ++i) {
        state.key(sha2salt, sha2salt.size());
        state.key(sha2pass, sha2pass.size());
    }
    Wiped<std::array<uint32_t, 8>> cdata;
    std::size_t cell = 0;
    for (auto& word : cdata.value) word = BCrypt::streamtoword(text, cell, text.size());
    // Eight words make four 64-bit blocks, encrypted in place 64 times over.
    for (int i = 0; i < TEXT_ENCRYPTIONS; ++i) state.blf_enc(cdata.value.data(), 4);
    std::array<uint8_t, 32> out{};
    for (std::size_t i = 0; i < cdata.value.size(); ++i) {
        const uint32_t w = cdata.value[i];
        // Words were read big-endian but go out little-endian: 0x11223344 is stored as 44 33 22
        // 11.
        out[4 * i] = static_cast<uint8_t>(w);
        out[4 * i + 1] = static_cast<uint8_t>(w >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(w >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(w >> 24);
    }
    return out;
}

SecureBytes BCryptKDF::bcrypt_pbkdf(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                    int32_t keyLength, int32_t rounds) {
    if (keyLength < 0) throw IllegalArgumentException("Negative key length " + std::to_string(keyLength));
    if (rounds < 1) throw IllegalArgumentException("Not enough rounds.");
    if (password.empty() || salt.empty() || keyLength == 0 || keyLength > MAX_KEY_LENGTH)
        throw IllegalArgumentException("Invalid pass, salt or key.");
    SecureBytes result(static_cast<std::size_t>(keyLength), 0);

    const std::size_t origKeyLength = result.size();
    // Number of blocks, rounded up, and also the gap between bytes of one block in the result. For
    // 48 bytes, stride is 2 and amt 24: block 1 fills 0, 2, ... 46 and block 2 fills 1, 3, ... 47.
    const std::size_t stride = (origKeyLength + BLOCK - 1) / BLOCK;
    std::size_t amt = (origKeyLength + stride - 1) / stride;
    std::size_t left = origKeyLength;

    Sha512 sha;
    Wiped<std::array<uint8_t, 64>> sha2pass;
    sha.begin();
    sha.update(password);
    sha.finish(sha2pass.value);

    // Blocks are independent: they are worked two at a time, each with its own
    // chain of rounds, and stored in the order of their counts.
    const uint32_t blocks = static_cast<uint32_t>(stride);
    for (uint32_t count = 1; count <= blocks && left > 0; count += 2) {
        // An odd last block runs alone: with three blocks, 1 and 2 are paired and 3 has one lane.
        const int lanes = count + 1 <= blocks ? 2 : 1;
        Wiped<std::array<BCrypt::Digest64, 2>> salt2;
        Wiped<std::array<BCrypt::Hash32, 2>> tmp, out;
        for (int n = 0; n < lanes; ++n) {
            const uint32_t c = count + static_cast<uint32_t>(n);
            // The block count, from 1, is appended to the salt big-endian; it is what makes the
            // blocks differ.
            const uint8_t countBytes[4] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                                           static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
            sha.begin();
            sha.update(salt);
            sha.update(countBytes);
            sha.finish(salt2.value[n]);
        }
        for (int32_t r = 1; r <= rounds; ++r) {
            // From round 2 on, the salt digest is SHA-512 of the same lane's previous hash, so a
            // lane's rounds cannot be reordered.
            if (r > 1)
                for (int n = 0; n < lanes; ++n) {
                    sha.begin();
                    sha.update(tmp.value[n]);
                    sha.finish(salt2.value[n]);
                }
            if (lanes == 2) {
                BCrypt::hashPair(sha2pass.value, salt2.value, tmp.value);
            } else {
                tmp.value[0] = bcrypt_hash(sha2pass.value, salt2.value[0]);
            }
            for (int n = 0; n < lanes; ++n) {
                // Round 1 seeds the output; later rounds are XORed in.
                if (r == 1) out.value[n] = tmp.value[n];
                else
                    for (std::size_t j = 0; j < BLOCK; ++j) out.value[n][j] ^= tmp.value[n][j];
            }
        }
        for (int n = 0; n < lanes && left > 0; ++n) {
            const uint32_t c = count + static_cast<uint32_t>(n);
            amt = std::min(amt, left);
            std::size_t stored = 0;
            for (std::size_t i = 0; i < amt; ++i) {
                const std::size_t dest = i * stride + (c - 1);
                // Short last rows end here. For 97 bytes, stride is 4 and amt 25: block 2 would
                // put its 25th byte at 24 * 4 + 1 = 97, so it stores only 24.
                if (dest >= origKeyLength) break;
                result[dest] = out.value[n][i];
                ++stored;
            }
            // Subtracts the bytes really stored, not amt, so later blocks still get their share.
            left -= stored;
        }
    }
    return result;
}

} // namespace common::util
