/*
 * Turns a kind into ready-keyed cipher and MAC objects, all initialised from the same constant
 * byte patterns, so that two sides built for one kind start from equal state and can read each
 * other's packets. The table of suites states beside each kind the framing, padding multiple and
 * trailer length that go with it. The factories give a new object on each call, because ciphers
 * carry state from packet to packet and must not be shared between codecs. keyedCodec joins the
 * two factories: it puts one cipher and one MAC into a new codec for one direction and leaves the
 * other direction as it was.
 */
#pragma once
// The keyed packet formats as tests and the codec fuzz target use them: fixed
// keys, the cipher and MAC pairs of each format, and two codecs keyed alike in
// opposite directions. Test code only.
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/jce/AES128Cbc.hpp"
#include "common/ssh/components/jce/AES128Ctr.hpp"
#include "common/ssh/components/jce/AES256Gcm.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/HmacSha1.hpp"
#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/components/jce/HmacSha512ETM.hpp"
#include "common/ssh/components/jce/Umac64OpenSshEtm.hpp"
#include "orvanta/ssh/PacketCodec.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace keyed_test {

using common::ssh::components::SshCipher;
using common::ssh::components::SshHmac;
using orvanta::ssh::PacketCodec;
using orvanta::ssh::PacketDirection;
using orvanta::ssh::PacketFormat;

// Both factories switch on this without a default case. A new value needs a case in each of them,
// or their init call runs on an empty pointer.
enum class Kind { CTR_HMAC_SHA256, GCM_256, CTR_HMAC_SHA512_ETM, CTR_UMAC64_ETM, CHACHA20_POLY1305, CBC_HMAC_SHA1 };

// The lengths are written by hand, not asked of the cipher or MAC, so a change to what the
// factories build for a kind must be made in its row too.
struct Suite {
    const char* name;
    Kind kind;
    PacketFormat format;
    int32_t block;     // padding multiple
    int32_t macLength; // MAC or tag after each packet
};

// For the GCM and ChaCha20-Poly1305 rows the trailer length is the cipher's own 16-byte tag, since
// makeMac gives nothing for them.
inline const Suite SUITES[] = {
    {"aes128-ctr with hmac-sha2-256", Kind::CTR_HMAC_SHA256, PacketFormat::ORIGINAL, 16, 32},
    {"aes256-gcm@openssh.com", Kind::GCM_256, PacketFormat::ORIGINAL, 16, 16},
    {"aes128-ctr with hmac-sha2-512-etm@openssh.com", Kind::CTR_HMAC_SHA512_ETM, PacketFormat::ENCRYPT_THEN_MAC, 16, 64},
    {"aes128-ctr with umac-64-etm@openssh.com", Kind::CTR_UMAC64_ETM, PacketFormat::ENCRYPT_THEN_MAC, 16, 8},
    {"chacha20-poly1305@openssh.com", Kind::CHACHA20_POLY1305, PacketFormat::CHACHA20_POLY1305, 8, 16},
    {"aes128-cbc with hmac-sha1", Kind::CBC_HMAC_SHA1, PacketFormat::ORIGINAL, 16, 20},
};

// Fixed keys: enough bytes for every cipher and MAC above.
inline std::vector<uint8_t> pattern(std::size_t size, uint8_t first, uint8_t step) {
    std::vector<uint8_t> bytes(size);
    // The cast keeps the low byte, so long patterns wrap: with first 0x40 and step 5, index 38
    // gives 64 + 190 = 254 and index 39 gives 259, stored as 3.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i * step);
    return bytes;
}
inline const std::vector<uint8_t>& cipherKey() {
    // Built on the first call and shared by reference afterwards. ChaCha20-Poly1305 in its OpenSSH
    // form needs the full 64 bytes, two keys of 32.
    static const auto key = pattern(64, 0x01, 7);
    return key;
}
inline const std::vector<uint8_t>& cipherIv() {
    static const auto iv = pattern(16, 0xC0, 3);
    return iv;
}
inline const std::vector<uint8_t>& macKey() {
    static const auto key = pattern(64, 0x40, 5);
    return key;
}

// Reproducible padding, so packets can be built byte for byte elsewhere.
inline void fixedPadding(std::span<uint8_t> bytes) {
    // Counts up from 0xA0 afresh on each call, so 11 bytes of padding are 0xA0 to 0xAA in
    // whichever packet they stand.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
}

inline std::unique_ptr<SshCipher> makeCipher(Kind kind, int32_t mode) {
    namespace jce = common::ssh::components::jce;
    std::unique_ptr<SshCipher> cipher;
    switch (kind) {
    // These three kinds differ in their MAC alone, so they share one cipher class.
    case Kind::CTR_HMAC_SHA256:
    case Kind::CTR_HMAC_SHA512_ETM:
    case Kind::CTR_UMAC64_ETM:
        cipher = std::make_unique<jce::AES128Ctr>();
        break;
    case Kind::GCM_256:
        cipher = std::make_unique<jce::AES256Gcm>();
        break;
    case Kind::CHACHA20_POLY1305:
        cipher = std::make_unique<jce::ChaCha20Poly1305>();
        break;
    case Kind::CBC_HMAC_SHA1:
        cipher = std::make_unique<jce::AES128Cbc>();
        break;
    }
    // Key and IV do not depend on the mode, which is what lets a decrypting object follow an
    // encrypting one of the same kind.
    cipher->init(mode, cipherIv(), cipherKey());
    return cipher;
}

inline std::unique_ptr<SshHmac> makeMac(Kind kind) {
    namespace jce = common::ssh::components::jce;
    std::unique_ptr<SshHmac> mac;
    switch (kind) {
    case Kind::CTR_HMAC_SHA256:
        mac = std::make_unique<jce::HmacSha256>();
        break;
    case Kind::CTR_HMAC_SHA512_ETM:
        mac = std::make_unique<jce::HmacSha512ETM>();
        break;
    case Kind::CTR_UMAC64_ETM:
        mac = std::make_unique<jce::Umac64OpenSshEtm>();
        break;
    case Kind::CBC_HMAC_SHA1:
        mac = std::make_unique<jce::HmacSha1>();
        break;
    case Kind::GCM_256:
    case Kind::CHACHA20_POLY1305:
        // Returning here also skips the init call below, which needs a MAC object.
        return nullptr; // the cipher's own tag
    }
    mac->init(macKey());
    return mac;
}

// A codec whose given direction is keyed for the suite.
inline std::unique_ptr<PacketCodec> keyedCodec(Kind kind, PacketDirection direction,
                                               int32_t maximum = 131328) {
    // The fixed padding replaces the random source: the same payloads sent in the same order give
    // the same bytes from each codec built here for a kind.
    auto codec = std::make_unique<PacketCodec>(maximum, fixedPadding);
    // The cipher mode follows from the direction: outgoing encrypts, incoming decrypts. A round
    // trip therefore takes two codecs, one for each direction.
    codec->installKeys(direction,
                       makeCipher(kind, direction == PacketDirection::OUTGOING ? SshCipher::ENCRYPT_MODE
                                                                               : SshCipher::DECRYPT_MODE),
                       makeMac(kind));
    return codec;
}

} // namespace keyed_test
