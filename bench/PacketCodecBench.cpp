// What one 32 KiB packet costs through the transport's packet codec, for each
// keyed format, against the same cipher and MAC objects driven straight over
// the same bytes ("direct") and against OpenSSL's EVP doing the same job
// ("evp"). The table printed last gives codec/direct, which is what the
// transport adds (goal: at most 1.10 on every row), and codec/EVP, reported
// only.
//
// The machine may be shared, and its load moves within seconds: timing the
// sides one after the other would give each a different machine. So each
// operation of a row runs in rounds (--rounds=N, 1500 unless given), a round
// being one block of 16 packets per side, timed by the thread's cpu clock, in
// an order that turns each round; the table gives each side's median time and
// the median of the rounds' ratios.
//
// Every side of an encode row starts where a message has just written its
// payload: each packet copies the payload into the buffer first, alike on
// every side. Every side of a decode row reads the same ring of packets as
// they came off the wire; the receiver is re-keyed when the ring starts over,
// with the clock stopped. Before anything is timed, main checks that the three
// sides write the same bytes and accept each other's packets.
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/jce/AES128Ctr.hpp"
#include "common/ssh/components/jce/AES128Gcm.hpp"
#include "common/ssh/components/jce/AES256Gcm.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/components/jce/HmacSha256ETM.hpp"
#include "common/ssh/components/jce/Umac64OpenSshEtm.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/UnsignedInteger64.hpp"
#include "orvanta/ssh/PacketCodec.hpp"

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

using common::ssh::components::SshCipher;
using common::ssh::components::SshCipherFactory;
using common::ssh::components::SshHmac;
using common::ssh::components::SshHmacFactory;
using common::util::ByteBuffer;
using common::util::UnsignedInteger64;
using orvanta::ssh::PacketCodec;
using orvanta::ssh::PacketDirection;
namespace jce = common::ssh::components::jce;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t PAYLOAD = 32768;
constexpr std::size_t RING = 16;   // packets a receiver goes through before it is re-keyed
constexpr std::size_t PIECE = 1448; // a TCP segment's payload on a 1500-byte MTU
constexpr std::size_t MAXIMUM_WHOLE = std::numeric_limits<std::size_t>::max(); // the packet in one piece
constexpr std::size_t TAG = 16;
constexpr int32_t MAXIMUM_PACKET_LENGTH = 131328; // the transport's default
constexpr std::size_t SOCKET_BUFFER = 69632;      // the socket connection's read and write buffers
constexpr int DEFAULT_ROUNDS = 1500;               // per operation of a row, unless --rounds=N

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 131);
    return out;
}

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

void writeInt(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// How the packet is laid out and protected.
enum class Layout {
    ORIGINAL,         // MAC over the plaintext packet, then the whole packet encrypted
    ORIGINAL_AEAD,    // the original format with AES-GCM: length as associated data, tag after
    ENCRYPT_THEN_MAC, // length in the clear, the rest encrypted, MAC over what is sent
    CHACHA20_POLY1305,
};

struct Row {
    std::string name;
    std::shared_ptr<const SshCipherFactory> cipher;
    std::shared_ptr<const SshHmacFactory> mac; // none with an authenticated cipher
    Layout layout;
    const char* evpCipher; // OpenSSL's name of the cipher
    const char* evpDigest; // HMAC's digest; none where OpenSSL has no such MAC (UMAC: ours on both sides)
    double goal;           // codec/direct at most
};

// The keys both ends of a row use, and the packet geometry they imply.
struct Keying {
    Bytes cipherKey = pattern(64, 1);
    Bytes iv = pattern(16, 2);
    Bytes macKey = pattern(64, 3);
    std::size_t block = 0;   // padding multiple
    std::size_t total = 0;   // length field, padding length, payload, padding
    std::size_t macLength = 0;

    explicit Keying(const Row& row) {
        const auto cipher = row.cipher->create();
        block = static_cast<std::size_t>(cipher->getBlockSize());
        // The whole packet a multiple of the block in the original format; only
        // what follows the length field in the others.
        const std::size_t covered = row.layout == Layout::ORIGINAL ? PAYLOAD + 9 : PAYLOAD + 5;
        const std::size_t padding = 4 + (block - covered % block) % block;
        total = 5 + PAYLOAD + padding;
        macLength = row.mac ? static_cast<std::size_t>(row.mac->create()->getMacLength()) : TAG;
    }
    std::size_t wireLength() const { return total + macLength; }
};

// The header, the payload and a fixed padding, as an encoder would lay them out.
void frame(const Keying& k, const Bytes& payload, uint8_t* packet) {
    writeInt(packet, static_cast<uint32_t>(k.total - 4));
    packet[4] = static_cast<uint8_t>(k.total - 5 - PAYLOAD);
    std::memcpy(packet + 5, payload.data(), PAYLOAD);
    std::memset(packet + 5 + PAYLOAD, 0x5a, k.total - 5 - PAYLOAD);
}

// ---- direct: our cipher and MAC objects, the calls each format needs, nothing else

class Direct {
public:
    Direct(const Row& row, const Keying& k, int32_t mode) : row_(row), k_(k), mode_(mode) { rekey(); }

    void rekey() {
        cipher_ = row_.cipher->create();
        cipher_->init(mode_, k_.iv, k_.cipherKey);
        if (row_.mac) {
            mac_ = row_.mac->create();
            mac_->init(k_.macKey);
        }
    }

    // packet holds the framed plaintext and room for the MAC or tag after it.
    void seal(std::span<uint8_t> packet, uint32_t sequence) {
        const std::size_t total = k_.total;
        switch (row_.layout) {
        case Layout::ORIGINAL:
            mac_->generate(sequence, packet, 0, total, packet, total);
            cipher_->transform(packet, 0, packet, 0, static_cast<int32_t>(total));
            break;
        case Layout::ORIGINAL_AEAD:
            cipher_->transform(packet, 0, packet, 0, static_cast<int32_t>(total));
            break;
        case Layout::ENCRYPT_THEN_MAC:
            cipher_->transform(packet, 4, packet, 4, static_cast<int32_t>(total - 4));
            mac_->generate(sequence, packet, 0, total, packet, total);
            break;
        case Layout::CHACHA20_POLY1305: {
            const auto length = cipher_->writePacketLength(static_cast<int32_t>(total - 4), UnsignedInteger64(sequence));
            std::copy(length.begin(), length.end(), packet.begin());
            cipher_->transform(packet, 4, packet, 4, static_cast<int32_t>(total - 4 + TAG));
            break;
        }
        }
    }

    // Checks and decrypts a packet from the wire into out; false when its MAC
    // is wrong (a bad tag throws, from the cipher).
    bool open(std::span<const uint8_t> wire, std::span<uint8_t> out, uint32_t sequence) {
        const std::size_t total = k_.total;
        switch (row_.layout) {
        case Layout::ORIGINAL:
            cipher_->transform(wire, 0, out, 0, static_cast<int32_t>(total));
            return mac_->verify(sequence, out, 0, total, wire, total);
        case Layout::ORIGINAL_AEAD:
            cipher_->transform(wire, 0, out, 0, static_cast<int32_t>(total + TAG));
            return true;
        case Layout::ENCRYPT_THEN_MAC:
            if (!mac_->verify(sequence, wire, 0, total, wire, total)) return false;
            cipher_->transform(wire, 4, out, 4, static_cast<int32_t>(total - 4));
            return true;
        case Layout::CHACHA20_POLY1305: {
            const int32_t length = cipher_->readPacketLength(wire.first(4), UnsignedInteger64(sequence));
            cipher_->transform(wire, 4, out, 4, length + static_cast<int32_t>(TAG));
            return true;
        }
        }
        return false;
    }

private:
    const Row& row_;
    const Keying& k_;
    int32_t mode_;
    std::unique_ptr<SshCipher> cipher_;
    std::unique_ptr<SshHmac> mac_;
};

// ---- evp: the same job through OpenSSL alone

class Evp {
public:
    Evp(const Row& row, const Keying& k, int32_t mode)
        : row_(row), k_(k), encrypt_(mode == SshCipher::ENCRYPT_MODE), cipher_(EVP_CIPHER_CTX_new()) {
        check(cipher_ != nullptr, "EVP_CIPHER_CTX_new");
        algorithm_.reset(EVP_CIPHER_fetch(nullptr, row.evpCipher, nullptr));
        check(algorithm_ != nullptr, std::string("no cipher ") + row.evpCipher);
        if (row.layout == Layout::CHACHA20_POLY1305) {
            lengthCipher_.reset(EVP_CIPHER_CTX_new());
            poly1305_.reset(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
            check(lengthCipher_ && poly1305_, "ChaCha20-Poly1305 from EVP");
            mac_.reset(EVP_MAC_CTX_new(poly1305_.get()));
        } else if (row.evpDigest) {
            hmac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
            check(hmac_ != nullptr, "EVP_MAC HMAC");
            mac_.reset(EVP_MAC_CTX_new(hmac_.get()));
        } else if (row.mac) {
            umac_ = row.mac->create();
        }
        rekey();
    }

    void rekey() {
        gcmIv_.assign(k_.iv.begin(), k_.iv.begin() + 12);
        switch (row_.layout) {
        case Layout::ORIGINAL:
        case Layout::ENCRYPT_THEN_MAC:
            check(EVP_CipherInit_ex2(cipher_.get(), algorithm_.get(), k_.cipherKey.data(), k_.iv.data(),
                                     encrypt_ ? 1 : 0, nullptr) == 1,
                  "cipher init");
            break;
        case Layout::ORIGINAL_AEAD:
            check(EVP_CipherInit_ex2(cipher_.get(), algorithm_.get(), k_.cipherKey.data(), gcmIv_.data(),
                                     encrypt_ ? 1 : 0, nullptr) == 1,
                  "gcm init");
            break;
        case Layout::CHACHA20_POLY1305:
            break; // keyed per packet: the nonce is the sequence number
        }
        if (hmac_) {
            char digest[32];
            std::snprintf(digest, sizeof digest, "%s", row_.evpDigest);
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                         OSSL_PARAM_construct_end()};
            const auto keyLength = static_cast<std::size_t>(row_.mac->create()->getMacSize());
            check(EVP_MAC_init(mac_.get(), k_.macKey.data(), keyLength, params) == 1, "hmac init");
        } else if (umac_) {
            umac_ = row_.mac->create();
            umac_->init(k_.macKey);
        }
    }

    void seal(std::span<uint8_t> packet, uint32_t sequence) {
        uint8_t* p = packet.data();
        const std::size_t total = k_.total;
        switch (row_.layout) {
        case Layout::ORIGINAL:
            mac(sequence, p, total, p + total);
            update(p, p, total);
            break;
        case Layout::ORIGINAL_AEAD:
            gcm(p, p, total);
            break;
        case Layout::ENCRYPT_THEN_MAC:
            update(p + 4, p + 4, total - 4);
            mac(sequence, p, total, p + total);
            break;
        case Layout::CHACHA20_POLY1305:
            chacha(p, p, sequence);
            break;
        }
    }

    bool open(std::span<const uint8_t> wire, std::span<uint8_t> out, uint32_t sequence) {
        const uint8_t* w = wire.data();
        uint8_t* o = out.data();
        const std::size_t total = k_.total;
        uint8_t expected[EVP_MAX_MD_SIZE];
        switch (row_.layout) {
        case Layout::ORIGINAL:
            update(w, o, total);
            mac(sequence, o, total, expected);
            return CRYPTO_memcmp(expected, w + total, k_.macLength) == 0;
        case Layout::ORIGINAL_AEAD:
            return gcm(w, o, total);
        case Layout::ENCRYPT_THEN_MAC:
            mac(sequence, w, total, expected);
            if (CRYPTO_memcmp(expected, w + total, k_.macLength) != 0) return false;
            update(w + 4, o + 4, total - 4);
            return true;
        case Layout::CHACHA20_POLY1305:
            return chacha(w, o, sequence);
        }
        return false;
    }

private:
    void update(const uint8_t* in, uint8_t* out, std::size_t n) {
        int written = 0;
        check(EVP_CipherUpdate(cipher_.get(), out, &written, in, static_cast<int>(n)) == 1, "cipher update");
    }

    // The MAC of the sequence number and n bytes, into out.
    void mac(uint32_t sequence, const uint8_t* data, std::size_t n, uint8_t* out) {
        if (umac_) {
            umac_->generate(sequence, std::span<const uint8_t>(data, n), 0, n,
                            std::span<uint8_t>(out, k_.macLength), 0);
            return;
        }
        uint8_t seq[4];
        writeInt(seq, sequence);
        std::size_t written = 0;
        check(EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_.get(), seq, 4) == 1 &&
                  EVP_MAC_update(mac_.get(), data, n) == 1 &&
                  EVP_MAC_final(mac_.get(), out, &written, EVP_MAX_MD_SIZE) == 1,
              "hmac");
    }

    // One GCM packet: the nonce, the length as associated data, the body, the
    // tag written or checked; the invocation counter moves on.
    bool gcm(const uint8_t* in, uint8_t* out, std::size_t total) {
        int n = 0;
        bool ok = EVP_CipherInit_ex2(cipher_.get(), nullptr, nullptr, gcmIv_.data(), -1, nullptr) == 1 &&
                  EVP_CipherUpdate(cipher_.get(), nullptr, &n, in, 4) == 1;
        if (!encrypt_)
            ok = ok && EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_AEAD_SET_TAG, TAG,
                                           const_cast<uint8_t*>(in + total)) == 1;
        ok = ok && EVP_CipherUpdate(cipher_.get(), out + 4, &n, in + 4, static_cast<int>(total - 4)) == 1 &&
             EVP_CipherFinal_ex(cipher_.get(), out + 4 + n, &n) == 1;
        if (encrypt_) {
            std::memmove(out, in, 4);
            ok = ok && EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_AEAD_GET_TAG, TAG, out + total) == 1;
        }
        for (int i = 11; i >= 4 && ++gcmIv_[static_cast<std::size_t>(i)] == 0; --i) {}
        return ok;
    }

    // OpenSSH's construction from EVP's ChaCha20 and Poly1305: its 64-bit
    // counter and 64-bit nonce are EVP's 32-bit counter and 96-bit nonce with
    // the counter's high word zero.
    void chachaStart(EVP_CIPHER_CTX* ctx, const uint8_t* key, uint32_t counter, uint32_t sequence) {
        uint8_t iv[16] = {static_cast<uint8_t>(counter), 0, 0, 0};
        writeInt(iv + 12, sequence);
        check(EVP_CipherInit_ex2(ctx, algorithm_.get(), key, iv, 1, nullptr) == 1, "chacha20 init");
    }

    bool chacha(const uint8_t* in, uint8_t* out, uint32_t sequence) {
        const std::size_t body = k_.total - 4;
        static const uint8_t zeros[32] = {};
        uint8_t polyKey[32];
        int n = 0;
        chachaStart(cipher_.get(), k_.cipherKey.data(), 0, sequence);
        check(EVP_CipherUpdate(cipher_.get(), polyKey, &n, zeros, 32) == 1, "poly1305 key");
        const uint8_t* sealed = encrypt_ ? out : in; // the tag covers the bytes as sent
        if (encrypt_) {
            chachaStart(lengthCipher_.get(), k_.cipherKey.data() + 32, 0, sequence);
            check(EVP_CipherUpdate(lengthCipher_.get(), out, &n, in, 4) == 1, "length");
        }
        uint8_t tag[TAG];
        std::size_t written = 0;
        auto authenticate = [&] {
            check(EVP_MAC_init(mac_.get(), polyKey, sizeof polyKey, nullptr) == 1 &&
                      EVP_MAC_update(mac_.get(), sealed, 4 + body) == 1 &&
                      EVP_MAC_final(mac_.get(), tag, &written, TAG) == 1,
                  "poly1305");
        };
        if (!encrypt_) {
            authenticate();
            if (CRYPTO_memcmp(tag, in + 4 + body, TAG) != 0) return false;
        }
        chachaStart(cipher_.get(), k_.cipherKey.data(), 1, sequence);
        check(EVP_CipherUpdate(cipher_.get(), out + 4, &n, in + 4, static_cast<int>(body)) == 1, "chacha20");
        if (encrypt_) {
            authenticate();
            std::memcpy(out + 4 + body, tag, TAG);
        }
        OPENSSL_cleanse(polyKey, sizeof polyKey);
        return true;
    }

    const Row& row_;
    const Keying& k_;
    bool encrypt_;
    common::util::EvpCipherCtxPtr cipher_;
    common::util::EvpCipherPtr algorithm_;
    common::util::EvpCipherCtxPtr lengthCipher_;
    common::util::EvpMacPtr hmac_;
    common::util::EvpMacPtr poly1305_;
    common::util::EvpMacCtxPtr mac_;
    std::unique_ptr<SshHmac> umac_;
    Bytes gcmIv_;
};

// ---- codec: the transport's packet codec with the direction's objects installed

class Codec {
public:
    // Padding from the transport's own secure source, as on a connection.
    Codec(const Row& row, const Keying& k, int32_t mode)
        : Codec(row, k, mode, std::make_unique<PacketCodec>(MAXIMUM_PACKET_LENGTH)) {}
    Codec(const Row& row, const Keying& k, int32_t mode, PacketCodec::PaddingSource padding)
        : Codec(row, k, mode, std::make_unique<PacketCodec>(MAXIMUM_PACKET_LENGTH, std::move(padding))) {}

    // New objects, keyed as at NEWKEYS, and the sequence number back at 0.
    void rekey() {
        auto cipher = row_.cipher->create();
        cipher->init(mode_, k_.iv, k_.cipherKey);
        std::unique_ptr<SshHmac> mac;
        if (row_.mac) {
            mac = row_.mac->create();
            mac->init(k_.macKey);
        }
        const bool incoming = mode_ == SshCipher::DECRYPT_MODE;
        codec_->installKeys(incoming ? PacketDirection::INCOMING : PacketDirection::OUTGOING, std::move(cipher),
                            std::move(mac));
        if (incoming) codec_->setIncomingSequence(0);
        else codec_->setOutgoingSequence(0);
    }

    PacketCodec& codec() { return *codec_; }

private:
    Codec(const Row& row, const Keying& k, int32_t mode, std::unique_ptr<PacketCodec> codec)
        : row_(row), k_(k), mode_(mode), codec_(std::move(codec)) {
        rekey();
    }

    const Row& row_;
    const Keying& k_;
    int32_t mode_;
    std::unique_ptr<PacketCodec> codec_;
};

// ---- the sides, run in rounds

// RING packets sealed one after the other from sequence number 0, by our objects.
std::vector<Bytes> wireRing(const Row& row, const Keying& k) {
    Direct sender(row, k, SshCipher::ENCRYPT_MODE);
    const Bytes payload = pattern(PAYLOAD, 9);
    std::vector<Bytes> ring;
    for (uint32_t i = 0; i < RING; ++i) {
        Bytes packet(k.wireLength());
        frame(k, payload, packet.data());
        sender.seal(packet, i);
        ring.push_back(std::move(packet));
    }
    return ring;
}

// One side of a row: a block of RING packets, false when one failed; then,
// with the clock stopped, what the next block needs (a receiver re-keyed).
struct Side {
    std::function<bool()> block;
    std::function<void()> afterBlock = [] {};
};

// Every side of an encode row starts where a message has just written its
// payload: each packet copies the payload into the buffer first, alike on every side.
template <class Sender>
Side sealSide(const Row& row, const Keying& k, const Bytes& payload) {
    auto sender = std::make_shared<Sender>(row, k, SshCipher::ENCRYPT_MODE);
    auto packet = std::make_shared<Bytes>(k.wireLength());
    auto sequence = std::make_shared<uint32_t>(0);
    return {[&k, &payload, sender, packet, sequence] {
        for (std::size_t i = 0; i < RING; ++i) {
            frame(k, payload, packet->data());
            sender->seal(*packet, (*sequence)++);
            benchmark::DoNotOptimize(packet->data());
            benchmark::ClobberMemory();
        }
        return true;
    }};
}

// The payload as a message leaves it in the write buffer, then the packet in its place.
Side encodeSide(const Row& row, const Keying& k, const Bytes& payload) {
    auto sender = std::make_shared<Codec>(row, k, SshCipher::ENCRYPT_MODE);
    auto buffer = std::make_shared<ByteBuffer>(SOCKET_BUFFER);
    return {[&payload, sender, buffer] {
        for (std::size_t i = 0; i < RING; ++i) {
            buffer->clear();
            buffer->put(payload);
            buffer->flip();
            benchmark::DoNotOptimize(sender->codec().encode(*buffer));
            benchmark::ClobberMemory();
        }
        return true;
    }};
}

// The receivers of a row share one ring of packets as they came off the wire,
// each in a read buffer of its own as the socket left it; a block reads the
// ring once, and the receiver is re-keyed after it.
template <class Receiver>
Side openSide(const Row& row, const Keying& k, const std::vector<ByteBuffer>& ring) {
    auto receiver = std::make_shared<Receiver>(row, k, SshCipher::DECRYPT_MODE);
    auto out = std::make_shared<Bytes>(k.wireLength());
    return {[&k, &ring, receiver, out] {
                for (std::size_t i = 0; i < RING; ++i) {
                    if (!receiver->open(ring[i].array().first(k.wireLength()), *out, static_cast<uint32_t>(i)))
                        return false;
                    benchmark::DoNotOptimize(out->data());
                    benchmark::ClobberMemory();
                }
                return true;
            },
            [receiver] { receiver->rekey(); }};
}

// The codec is offered each packet whole, or PIECE bytes more at a time as if
// from the network (the buffer's limit moving on, as a read appending would
// move it).
Side decodeSide(const Row& row, const Keying& k, std::vector<ByteBuffer>& ring, std::size_t piece) {
    auto receiver = std::make_shared<Codec>(row, k, SshCipher::DECRYPT_MODE);
    return {[&k, &ring, receiver, piece] {
                PacketCodec& codec = receiver->codec();
                const std::size_t wire = k.wireLength();
                for (std::size_t i = 0; i < RING; ++i) {
                    ByteBuffer& input = ring[i];
                    input.position(0);
                    std::optional<orvanta::ssh::DecodedPacket> packet;
                    for (std::size_t end = 0; !packet && end < wire;) {
                        end += std::min(piece, wire - end);
                        input.limit(end);
                        while (!packet && codec.canDecode(input)) packet = codec.decode(input);
                    }
                    if (!packet || packet->payload.size() != PAYLOAD) return false;
                    benchmark::DoNotOptimize(packet->payload.data());
                }
                return true;
            },
            [receiver] { receiver->rekey(); }};
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What reading the clock around a block costs by itself: taken off every block.
double clockCost() {
    std::vector<double> costs(1000);
    for (auto& cost : costs) {
        const double start = threadSeconds();
        cost = threadSeconds() - start;
    }
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    return costs[costs.size() / 2];
}

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

constexpr std::size_t WARM_UP = 8; // rounds run before any is counted

// Each iteration is one round: every side one block, timed by the thread's
// cpu clock, in an order that turns by one each round, so that what the
// machine does to one side in a round it does to its neighbours too. The
// counters: each side's median time per packet, and the median of the rounds'
// ratios of each pair of sides.
void pairedBench(benchmark::State& state, std::array<Side, 3> sides) {
    const double clock = clockCost();
    std::array<std::vector<double>, 3> seconds;
    std::vector<double> codecDirect, codecEvp, directEvp;
    std::size_t round = 0;
    for (auto _ : state) {
        std::array<double, 3> taken{};
        for (std::size_t turn = 0; turn < sides.size(); ++turn) {
            const std::size_t side = (round + turn) % sides.size();
            const double start = threadSeconds();
            const bool ok = sides[side].block();
            taken[side] = std::max(threadSeconds() - start - clock, 1e-9);
            if (!ok) {
                state.SkipWithError(side == 0 ? "the packet did not decode" : "MAC refused");
                return;
            }
            sides[side].afterBlock();
        }
        if (++round <= WARM_UP) continue;
        for (std::size_t side = 0; side < sides.size(); ++side) seconds[side].push_back(taken[side] / RING);
        codecDirect.push_back(taken[0] / taken[1]);
        codecEvp.push_back(taken[0] / taken[2]);
        directEvp.push_back(taken[1] / taken[2]);
    }
    if (codecDirect.empty()) {
        state.SkipWithError("no round past the warm-up");
        return;
    }
    state.counters["codec_us"] = median(seconds[0]) * 1e6;
    state.counters["direct_us"] = median(seconds[1]) * 1e6;
    state.counters["evp_us"] = median(seconds[2]) * 1e6;
    state.counters["codec/direct"] = median(codecDirect);
    state.counters["codec/evp"] = median(codecEvp);
    state.counters["direct/evp"] = median(directEvp);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sides.size() * RING * PAYLOAD));
}

void encodeRounds(benchmark::State& state, const Row& row) {
    const Keying k(row);
    const Bytes payload = pattern(PAYLOAD, 9);
    pairedBench(state,
                {encodeSide(row, k, payload), sealSide<Direct>(row, k, payload), sealSide<Evp>(row, k, payload)});
}

void decodeRounds(benchmark::State& state, const Row& row, std::size_t piece) {
    const Keying k(row);
    std::vector<ByteBuffer> ring;
    for (const auto& packet : wireRing(row, k)) {
        ring.emplace_back(SOCKET_BUFFER);
        ring.back().put(packet);
        ring.back().flip();
    }
    pairedBench(state,
                {decodeSide(row, k, ring, piece), openSide<Direct>(row, k, ring), openSide<Evp>(row, k, ring)});
}

// Before anything is timed: the direct and EVP senders write the same bytes,
// and each receiver accepts the other's packets.
void checkAgreement(const Row& row) {
    const Keying k(row);
    const auto ring = wireRing(row, k);
    Evp evpSender(row, k, SshCipher::ENCRYPT_MODE);
    Evp evpReceiver(row, k, SshCipher::DECRYPT_MODE);
    Direct direct(row, k, SshCipher::DECRYPT_MODE);
    const Bytes payload = pattern(PAYLOAD, 9);
    Bytes packet(k.wireLength()), out(k.wireLength());
    for (uint32_t i = 0; i < RING; ++i) {
        frame(k, payload, packet.data());
        evpSender.seal(packet, i);
        check(packet == ring[i], row.name + ": EVP writes other bytes than our objects");
        check(evpReceiver.open(ring[i], out, i), row.name + ": EVP refuses our packet");
        check(direct.open(packet, out, i), row.name + ": our objects refuse EVP's packet");
        check(std::equal(out.begin() + 5, out.begin() + 5 + PAYLOAD, payload.begin()),
              row.name + ": the payload does not come back");
    }
    // The codec with the same padding writes the ring, and reads it back.
    Codec codecSender(row, k, SshCipher::ENCRYPT_MODE, [](std::span<uint8_t> padding) {
        std::fill(padding.begin(), padding.end(), uint8_t{0x5a});
    });
    Codec codecReceiver(row, k, SshCipher::DECRYPT_MODE);
    ByteBuffer buffer(SOCKET_BUFFER);
    for (uint32_t i = 0; i < RING; ++i) {
        buffer.clear();
        buffer.put(payload);
        buffer.flip();
        codecSender.codec().encode(buffer);
        const auto written = buffer.array().first(buffer.position());
        check(std::equal(written.begin(), written.end(), ring[i].begin(), ring[i].end()),
              row.name + ": the codec writes other bytes than our objects");
        buffer.flip();
        const auto packet = codecReceiver.codec().decode(buffer);
        check(packet && packet->payload == payload, row.name + ": the codec does not read its packet back");
    }
}

// ---- the table

// Keeps the counters of each "<row>/<operation>"; with repetitions, their medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, as the library's own reporter does by default.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
            auto& kept = counters_[run.run_name.function_name];
            for (const auto& [name, counter] : run.counters) kept[name] = counter.value;
        }
    }

    void printTable(const std::vector<Row>& rows) const {
        std::printf("\n%-44s %-12s %9s %9s %9s %13s %10s %10s\n", "row (32768-byte payload)", "operation",
                    "codec us", "direct us", "EVP us", "codec/direct", "codec/EVP", "direct/EVP");
        std::printf("(us: cpu time per packet, each side's median over the rounds; ratios: the median of the"
                    " rounds' ratios; * codec/direct above its goal, 1.10)\n");
        for (const auto& row : rows)
            for (const char* op : {"encode", "decode", "decode-1448"}) {
                const auto it = counters_.find(row.name + "/" + op);
                if (it == counters_.end()) continue; // filtered out, or failed
                const auto value = [&](const char* name) {
                    const auto found = it->second.find(name);
                    return found == it->second.end() ? 0.0 : found->second;
                };
                std::printf("%-44s %-12s %9s %9s %9s %13s %10s %10s%s\n", row.name.c_str(), op,
                            micros(value("codec_us")).c_str(), micros(value("direct_us")).c_str(),
                            micros(value("evp_us")).c_str(), ratio(value("codec/direct"), row.goal).c_str(),
                            ratio(value("codec/evp"), 0).c_str(), ratio(value("direct/evp"), 0).c_str(),
                            row.evpDigest || !row.mac ? "" : "  (EVP has no UMAC: ours in the EVP column)");
            }
    }

private:
    static std::string micros(double us) {
        if (us <= 0) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", us);
        return text;
    }
    // With a goal, a star marks a ratio above it.
    static std::string ratio(double value, double goal) {
        if (value <= 0) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.3f%s", value, goal > 0 ? (value <= goal ? " " : "*") : "");
        return text;
    }

    std::map<std::string, std::map<std::string, double>> counters_;
};

std::vector<Row> rows() {
    using jce::AES128Ctr;
    const auto ctr = std::make_shared<AES128Ctr::AES128CtrFactory>();
    return {
        {"aes128-ctr hmac-sha2-256", ctr, std::make_shared<jce::HmacSha256::HmacSha256Factory>(), Layout::ORIGINAL,
         "AES-128-CTR", "SHA2-256", 1.10},
        {"aes128-ctr hmac-sha2-256-etm@openssh.com", ctr,
         std::make_shared<jce::HmacSha256ETM::HmacSha256ETMFactory>(), Layout::ENCRYPT_THEN_MAC, "AES-128-CTR",
         "SHA2-256", 1.10},
        {"aes128-ctr umac-64-etm@openssh.com", ctr,
         std::make_shared<jce::Umac64OpenSshEtm::Umac64OpenSshEtmFactory>(), Layout::ENCRYPT_THEN_MAC,
         "AES-128-CTR", nullptr, 1.10},
        {"aes128-gcm@openssh.com", std::make_shared<jce::AES128Gcm::AES128GcmFactory>(), nullptr,
         Layout::ORIGINAL_AEAD, "AES-128-GCM", nullptr, 1.10},
        {"aes256-gcm@openssh.com", std::make_shared<jce::AES256Gcm::AES256GcmFactory>(), nullptr,
         Layout::ORIGINAL_AEAD, "AES-256-GCM", nullptr, 1.10},
        {"chacha20-poly1305@openssh.com", std::make_shared<jce::ChaCha20Poly1305::ChaCha20Poly1305Factory>(),
         nullptr, Layout::CHACHA20_POLY1305, "ChaCha20", nullptr, 1.10},
    };
}

} // namespace

// The 1, 5 and 15 minute load averages, printed with the table: other work shares the machine.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int main(int argc, char** argv) {
    static const std::vector<Row> all = rows();
    for (const auto& row : all) checkAgreement(row);

    // --rounds=N, taken off before the library reads the rest.
    int rounds = DEFAULT_ROUNDS;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(std::atoi(argv[i] + 9), 1);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    const auto paired = [rounds](benchmark::internal::Benchmark* b) {
        b->Iterations(static_cast<benchmark::IterationCount>(WARM_UP) + rounds)->ReportAggregatesOnly(true);
    };
    for (const auto& row : all) {
        paired(benchmark::RegisterBenchmark((row.name + "/encode").c_str(), encodeRounds, row));
        paired(benchmark::RegisterBenchmark((row.name + "/decode").c_str(), decodeRounds, row, MAXIMUM_WHOLE));
        if (&row == &all.front())
            paired(benchmark::RegisterBenchmark((row.name + "/decode-1448").c_str(), decodeRounds, row, PIECE));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    const std::string loadBefore = loadAverage();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printTable(all);
    std::printf("load average at the start: %s, at the end: %s\n", loadBefore.c_str(), loadAverage().c_str());
    benchmark::Shutdown();
    return 0;
}
