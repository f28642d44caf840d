#pragma once
// OpenSSL as the judge of our ChaCha20 and Poly1305 (tests only).
//
// ChaCha20 nonce mapping. OpenSSH's ChaCha (and ours) lays the state out as the
// original ChaCha did: word 12 and 13 a 64-bit block counter, words 14 and 15 a
// 64-bit nonce (the sequence number's 8 big-endian bytes, read as two
// little-endian words). OpenSSL's EVP_chacha20 takes a 16-byte IV that it loads
// as words 12..15, little-endian, and carries word 12 into word 13, so the same
// stream comes from the IV
//     LE32(counter low) || LE32(counter high) || nonce[0..8).
// For the SSH cipher the counter high word is always 0.
#include "common/util/OpenSslHandles.hpp"

#include <openssl/evp.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::components::jce::oracle {

inline std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::array<uint8_t, 16> chachaIv(uint64_t counter, std::span<const uint8_t> nonce8) {
    std::array<uint8_t, 16> iv{};
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i)); // words 12, 13
    std::copy(nonce8.begin(), nonce8.end(), iv.begin() + 8);                      // words 14, 15
    return iv;
}

// data XOR the ChaCha20 stream of key (32 bytes) and nonce8 from block counter on.
inline std::vector<uint8_t> chacha20(std::span<const uint8_t> key, uint64_t counter, std::span<const uint8_t> nonce8,
                                     std::span<const uint8_t> data) {
    const auto iv = chachaIv(counter, nonce8);
    const common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> out(data.size() + 64);
    int n = 0, tail = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
    EXPECT_TRUE(ok) << "EVP_chacha20";
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

inline std::vector<uint8_t> poly1305(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    const common::util::EvpMacPtr mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    const common::util::EvpMacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    std::vector<uint8_t> tag(16);
    std::size_t n = 0;
    const bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) == 1 &&
                    EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1 &&
                    EVP_MAC_final(ctx.get(), tag.data(), &n, tag.size()) == 1 && n == 16;
    EXPECT_TRUE(ok) << "EVP_MAC POLY1305";
    return tag;
}

inline std::array<uint8_t, 8> bigEndian64(uint64_t v) {
    std::array<uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return out;
}

// A whole packet as OpenSSH's chacha20-poly1305@openssh.com sends it: the length
// under K_1 (key bytes 32..63) at counter 0, the packet under K_2 (bytes 0..31)
// from counter 1, and the Poly1305 tag, keyed by K_2's block 0, over both.
inline std::vector<uint8_t> sealOpenSsh(std::span<const uint8_t> key64, uint64_t sequence,
                                        std::span<const uint8_t> packet) {
    const auto mainKey = key64.first(32);
    const auto headerKey = key64.subspan(32, 32);
    const auto nonce = bigEndian64(sequence);
    const uint32_t p = static_cast<uint32_t>(packet.size());
    const std::array<uint8_t, 4> length = {static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
                                           static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
    auto wire = chacha20(headerKey, 0, nonce, length);
    const auto body = chacha20(mainKey, 1, nonce, packet);
    wire.insert(wire.end(), body.begin(), body.end());
    const auto polyKey = chacha20(mainKey, 0, nonce, std::vector<uint8_t>(32, 0));
    const auto tag = poly1305(polyKey, wire);
    wire.insert(wire.end(), tag.begin(), tag.end());
    return wire;
}

} // namespace common::ssh::components::jce::oracle
