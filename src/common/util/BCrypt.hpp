#pragma once
// One Blowfish state with bcrypt's expensive key schedule (EksBlowfish), and the
// steps it is built from. Made fresh for each bcrypt hash; the state is wiped when
// the object goes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace common::util {

class BCrypt {
public:
    BCrypt() = default;
    BCrypt(const BCrypt&) = delete;
    BCrypt& operator=(const BCrypt&) = delete;
    ~BCrypt();

    // Loads Blowfish's initial P-array and S-boxes.
    void init_key();
    // The salted expansion: the key into the P-array, the data mixed into every block.
    void ekskey(std::span<const uint8_t> data, std::span<const uint8_t> key);
    // The plain expansion with the first length bytes of key (length >= 1).
    void key(std::span<const uint8_t> key, std::size_t length);
    // Encrypts the block lr[off], lr[off + 1] in place.
    void encipher(uint32_t* lr, std::size_t off) const noexcept;
    // ECB over blocks consecutive two-word blocks from word 0.
    void blf_enc(uint32_t* data, int blocks) const noexcept;
    // The next big-endian word of data read as an endless cycle of its first length
    // bytes; offset is advanced (mod length).
    static uint32_t streamtoword(std::span<const uint8_t> data, std::size_t& offset, std::size_t length) noexcept;

    // Two bcrypt hashes of one password digest under two salt digests, worked in
    // step: Blowfish is one long chain of dependent table lookups, and running two
    // independent chains side by side lets the processor overlap them.
    // out[i] equals BCryptKDF::bcrypt_hash(sha2pass, sha2salt[i]).
    using Digest64 = std::array<uint8_t, 64>;
    using Hash32 = std::array<uint8_t, 32>;
    static void hashPair(std::span<const uint8_t, 64> sha2pass, const std::array<Digest64, 2>& sha2salt,
                         std::array<Hash32, 2>& out);

private:
    void encipher(uint32_t& left, uint32_t& right) const noexcept;
    uint32_t f(uint32_t x) const noexcept {
        return ((s_[x >> 24] + s_[256 + ((x >> 16) & 0xff)]) ^ s_[512 + ((x >> 8) & 0xff)]) + s_[768 + (x & 0xff)];
    }

    std::array<uint32_t, 18> p_{};
    std::array<uint32_t, 1024> s_{};
};

} // namespace common::util
