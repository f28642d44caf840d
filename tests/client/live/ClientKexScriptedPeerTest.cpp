// Bad server values in each key-exchange family, from the scripted peer of
// tests/peers: every message before the first NEWKEYS is plaintext, so the
// peer sends them as the test writes them here. Each row ends with the
// DISCONNECT that the peer reads, no NEWKEYS, and the client's build failing
// at once with the method's text.
#include "client/SshClient.hpp"

#include "ClientPeerSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/DiffieHellmanGroups.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"
#include "peers/ScriptedPeer.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using common::ssh::components::DiffieHellmanGroups;
using common::util::BigInteger;
using peer_test::ProcessLogFile;
using testsupport::ScriptedPeer;
using Step = ScriptedPeer::Step;
using transport_test::operator+;
using transport_test::putUint32;
using transport_test::sshString;

// The identification line goes out as raw text ahead of the packets, so it carries its own CR LF.
const std::string LINE = "SSH-2.0-Scripted_1.0\r\n";

// An SSH string: a 32-bit length, then the bytes. Bytes(8, 1) comes out as 12 bytes, the length 8
// and eight bytes of value 1.
Bytes bytesString(const Bytes& bytes) {
    Bytes out;
    putUint32(out, bytes.size());
    return out + bytes;
}
// The body is sized for the longest possible result and then cut to the count actually written.
// Two's complement puts a zero byte before a positive number whose top bit is set, as a DH prime's
// is; without it the number would read as negative.
Bytes mpint(const BigInteger& n) {
    Bytes body(n.maxTwosComplementLength());
    body.resize(n.writeTwosComplement(body));
    return bytesString(body);
}
// Works on a copy, so the shared group prime passed in stays as it is. The copy is handed to adopt
// and not freed here.
BigInteger plus(const BigInteger& n, long delta) {
    BIGNUM* r = BN_dup(n.get());
    // The BN word functions take an unsigned word, so a negative delta is subtracted by its
    // magnitude: plus(p14, -1) subtracts 1.
    if (delta >= 0) BN_add_word(r, static_cast<BN_ULONG>(delta));
    else BN_sub_word(r, static_cast<BN_ULONG>(-delta));
    return BigInteger::adopt(r);
}

// A server KEXINIT offering the one method.
Bytes serverKexInit(const std::string& kex) {
    // Braces make this one byte of value 20, the KEXINIT number; parentheses would make twenty
    // zero bytes.
    Bytes out{20};
    // The 16-byte cookie. The client puts no condition on its content, so a fixed filler does.
    out.insert(out.end(), 16, 0x5a);
    // Ten name-lists in the protocol's fixed order: key exchange, host key, then cipher, MAC,
    // compression and language, each for both directions. With one name per list the negotiation
    // can only settle on the row's method or fail.
    out = out + sshString(kex) + sshString("ssh-ed25519") + sshString("aes128-ctr") + sshString("aes128-ctr") +
          sshString("hmac-sha2-256") + sshString("hmac-sha2-256") + sshString("none") + sshString("none") +
          sshString("") + sshString("");
    // No guessed key-exchange packet follows, so the client takes the next packet as the answer to
    // its own.
    out.push_back(0);
    putUint32(out, 0);
    return out;
}

// A public key blob the client decodes (its DEBUG lines do), of a key made here.
Bytes keyBlob(const char* type) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    std::size_t n = 0;
    // The call without a buffer only reports the length; the second one fills the bytes. For
    // Ed25519 that is 32, so the blob is 4 + 11 + 4 + 32 = 51 bytes.
    EVP_PKEY_get_raw_public_key(key, nullptr, &n);
    Bytes raw(n);
    EVP_PKEY_get_raw_public_key(key, raw.data(), &n);
    EVP_PKEY_free(key);
    return sshString("ssh-ed25519") + bytesString(raw);
}
// An ssh-rsa blob with a fresh modulus of the given size. The exponent comes before the modulus,
// as the format wants it.
Bytes rsaBlob(unsigned bits) {
    EVP_PKEY* key = EVP_RSA_gen(bits);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // With a null pointer to start from, OpenSSL allocates each number. Both go to adopt below, so
    // only the key is freed here.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    const Bytes out = sshString("ssh-rsa") + mpint(BigInteger::adopt(e)) + mpint(BigInteger::adopt(n));
    EVP_PKEY_free(key);
    return out;
}
// A fresh P-256 public point, optionally damaged, then cut or padded to the given length.
// Uncompressed it has 65 bytes: 0x04, 32 of X and 32 of Y.
Bytes ecPoint(bool onCurve, std::size_t length) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
    Bytes point(n);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), n, &n);
    EVP_PKEY_free(key);
    // Flipping the lowest bit of Y leaves the length and the leading byte right, so only the curve
    // equation fails. This comes before the resize: a length below 65 would cut the flipped byte
    // away.
    if (!onCurve) point.back() ^= 1;
    point.resize(length, 0x11);
    return point;
}

// Host key, f, signature. The signature has the right shape but is 64 bytes of value 1, made with
// no key; the rows expect the refusal to be over f.
Bytes kexdhReply(const BigInteger& f) {
    return Bytes{31} + bytesString(keyBlob("ED25519")) + mpint(f) + bytesString(sshString("ssh-ed25519") + bytesString(Bytes(64, 1)));
}
// Number 31 again, as in kexdhReply: these numbers are reused by each method, and the negotiated
// one decides how the client reads them.
Bytes gexGroup(const BigInteger& p, const BigInteger& g) { return Bytes{31} + mpint(p) + mpint(g); }
// The group exchange's reply has the same fields as the fixed group's, so only the message number
// changes.
Bytes gexReply(const BigInteger& f) {
    Bytes out = kexdhReply(f);
    out[0] = 33;
    return out;
}
Bytes ecdhReply(const Bytes& point) {
    return Bytes{31} + bytesString(keyBlob("ED25519")) + bytesString(point) + bytesString(Bytes(8, 1));
}
Bytes rsaPubkey(const Bytes& transientKey) { return Bytes{30} + bytesString(keyBlob("ED25519")) + bytesString(transientKey); }

// Reads type, reason, text length and text; the language tag behind them is ignored. Anything but
// a DISCONNECT gives {0, ""}, which equals no row's expectation. "Key exchange failed" arrives as
// 1, then 3, then 19, then the 19 characters.
std::pair<uint32_t, std::string> disconnectOf(const Bytes& payload) {
    if (payload.size() < 9 || payload[0] != 1) return {0, ""};
    const uint32_t reason = transport_test::uint32At(payload, 1);
    const uint32_t length = transport_test::uint32At(payload, 5);
    // The size is at least 9 here, so the subtraction cannot wrap. A length that runs past the
    // payload keeps the reason and drops the text.
    if (payload.size() - 9 < length) return {reason, ""};
    return {reason, std::string(payload.begin() + 9, payload.begin() + 9 + length)};
}

// One bad server value and what must come of it. Text and cause are compared whole, except in the
// ecdh rows, where they are prefixes.
struct BadValue {
    const char* name;
    std::string kex;
    std::vector<Step> exchange; // after the KEXINITs
    std::string text;           // the build's failure
    std::string cause;          // its cause's text, empty without one
    uint32_t reason;            // of the DISCONNECT
    std::string disconnectText;
    friend void PrintTo(const BadValue& c, std::ostream* os) { *os << c.name; }
};

const std::string APPLICATION_ERROR = "The application encountered an error";
const std::string KEXDH_REPLY = "Failed to read SSH_MSG_KEXDH_REPLY from message buffer";
// Ends in a space because the rows append the refused f in hex.
const std::string INVALID_F = "Key exchange detected invalid f value ";

// Builds the packets at once, with fresh keys. The lambdas capture by reference, which holds
// because they are called before this function returns.
std::vector<BadValue> rows() {
    const BigInteger& p14 = DiffieHellmanGroups::MODP_2048();
    const std::string group14 = "diffie-hellman-group14-sha256", gex = "diffie-hellman-group-exchange-sha256";
    // The two packets awaited are the client's KEXINIT and its own public value.
    const auto fixed = [&](const BigInteger& f) {
        return std::vector<Step>{ScriptedPeer::awaitPackets(2), ScriptedPeer::packet(kexdhReply(f))};
    };
    const auto group = [&](const BigInteger& p, const BigInteger& g) {
        return std::vector<Step>{ScriptedPeer::awaitPackets(2), ScriptedPeer::packet(gexGroup(p, g))};
    };
    // The group itself is good here, so the client gets as far as f. The counts run from the start
    // of the connection: KEXINIT and group request make 2, the client's public value makes 3.
    const auto gexF = [&](const BigInteger& f) {
        return std::vector<Step>{ScriptedPeer::awaitPackets(2), ScriptedPeer::packet(gexGroup(p14, BigInteger(2))),
                                 ScriptedPeer::awaitPackets(3), ScriptedPeer::packet(gexReply(f))};
    };
    const auto ecdh = [&](const Bytes& point) {
        return std::vector<Step>{ScriptedPeer::awaitPackets(2), ScriptedPeer::packet(ecdhReply(point))};
    };
    // Waits for the KEXINIT alone: in this family the server sends first, and waiting for a second
    // packet would stall both sides.
    const auto rsa = [&](const Bytes& message) {
        return std::vector<Step>{ScriptedPeer::awaitPackets(1), ScriptedPeer::packet(message)};
    };
    BIGNUM* big = BN_new();
    // Bits count from 0, so setting bit 8192 gives a number of 8193 bits, one above the maximum.
    // The 1 added next makes it odd.
    BN_set_bit(big, 8192);
    BN_add_word(big, 1);
    const BigInteger above = BigInteger::adopt(big); // 8193 bits: only its size matters here
    // The f rows sit at the edges of the accepted range: 1, p - 1 and p. The 512-bit RSA key has a
    // 64-byte modulus, less than the 66 bytes OAEP with SHA-256 needs for itself, so no secret
    // fits.
    return {
        {"FixedFOne", group14, fixed(BigInteger(1)), KEXDH_REPLY, INVALID_F + "1", 2, APPLICATION_ERROR},
        {"FixedFPMinusOne", group14, fixed(plus(p14, -1)), KEXDH_REPLY, INVALID_F + plus(p14, -1).toHex(), 2,
         APPLICATION_ERROR},
        {"FixedFP", group14, fixed(p14), KEXDH_REPLY, INVALID_F + p14.toHex(), 2, APPLICATION_ERROR},
        {"GexFOne", gex, gexF(BigInteger(1)), KEXDH_REPLY, INVALID_F + "1", 2, APPLICATION_ERROR},
        {"GexFPMinusOne", gex, gexF(plus(p14, -1)), KEXDH_REPLY, INVALID_F + plus(p14, -1).toHex(), 2,
         APPLICATION_ERROR},
        {"GexFP", gex, gexF(p14), KEXDH_REPLY, INVALID_F + p14.toHex(), 2, APPLICATION_ERROR},
        {"Gex1024BitGroup", gex, group(DiffieHellmanGroups::MODP_1024(), BigInteger(2)),
         "Minimum DH p value not provided [1024]", "", 2, APPLICATION_ERROR},
        {"GexPrimeAboveTheMaximum", gex, group(above, BigInteger(2)),
         "Server sent a prime larger than our configuration can handle! p=8193, max=8192", "", 2, APPLICATION_ERROR},
        {"GexGOne", gex, group(p14, BigInteger(1)), "Invalid DH g value [1]", "", 2, APPLICATION_ERROR},
        {"GexGZero", gex, group(p14, BigInteger(0)), "Invalid DH g value [0]", "", 2, APPLICATION_ERROR},
        {"EcdhOffTheCurve", "ecdh-sha2-nistp256", ecdh(ecPoint(false, 65)), "Invalid EC public key encoding", "Invalid EC public key encoding", 2, APPLICATION_ERROR},
        {"EcdhWrongLength", "ecdh-sha2-nistp256", ecdh(ecPoint(true, 64)), "The server's EC point has 64 bytes, not 65",
         "The server's EC point has 64 bytes, not 65", 2, APPLICATION_ERROR},
        {"Rsa512BitTransientKey", "rsa2048-sha256", rsa(rsaPubkey(rsaBlob(512))),
         "Failed to write SSH_MSG_KEXRSA_SECRET to message buffer", "", 2, APPLICATION_ERROR},
        {"RsaEd25519TransientKey", "rsa1024-sha1", rsa(rsaPubkey(keyBlob("ED25519"))),
         "Failed to write SSH_MSG_KEXRSA_SECRET to message buffer", "", 2, APPLICATION_ERROR},
        {"RsaDoneBeforePublicKey", "rsa2048-sha256", rsa(Bytes{32} + bytesString(Bytes(8, 1))),
         "Key exchange failed [id=32]", "", 3, "Key exchange failed"},
    };
}

class ClientKexBadServerValues : public testing::TestWithParam<BadValue> {};

TEST_P(ClientKexBadServerValues, EndWithTheMethodsTextAndNoNewKeys) {
    const auto& c = GetParam();
    testsupport::ScratchDirectory dir;
    // Declared after the directory, so it is destroyed before the directory is.
    ProcessLogFile log{dir / "process.log"};
    std::vector<Step> steps{ScriptedPeer::text(LINE), ScriptedPeer::packet(serverKexInit(c.kex))};
    steps.insert(steps.end(), c.exchange.begin(), c.exchange.end());
    // Keeps the peer reading after the bad value, so the DISCONNECT is in its report.
    steps.push_back(ScriptedPeer::awaitClose());
    ScriptedPeer peer(steps, 5);
    ASSERT_EQ(peer.start(), "");

    // The timeout is twice the 30 seconds allowed below, so a client that merely waited for it
    // would fail the test.
    auto builder = client::SshClient::SshClientBuilder::create().withTarget("127.0.0.1", peer.port()).withConnectTimeout(60s);
    std::string failure, cause;
    const auto started = std::chrono::steady_clock::now();
    try {
        builder.build();
        ADD_FAILURE() << "the client was built";
    } catch (const std::exception& e) {
        failure = e.what();
        if (const auto nested = common::util::causeOf(e)) cause = common::util::messageOf(nested).value_or("");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // The EC refusals end with the library's own words.
    if (c.kex.rfind("ecdh", 0) == 0) {
        EXPECT_EQ(failure.rfind(c.text, 0), 0u) << failure;
        EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << cause;
    } else {
        EXPECT_EQ(failure, c.text);
        EXPECT_EQ(cause, c.cause);
    }

    const auto report = peer.finish();
    ASSERT_TRUE(report.present) << peer.log();
    // An ASSERT, because front() and back() below are undefined on an empty list.
    ASSERT_FALSE(report.packets.empty()) << log.text();
    EXPECT_EQ(report.packets.front().payload.at(0), 20);
    for (const auto& p : report.packets) EXPECT_NE(p.payload.at(0), 21) << "NEWKEYS sent";
    // Compares the last packet, so the DISCONNECT must also be the end of what the client sent.
    EXPECT_EQ(disconnectOf(report.packets.back().payload), std::make_pair(c.reason, c.disconnectText)) << log.text();
    if (c.kex.rfind("rsa", 0) == 0) {
        EXPECT_EQ(report.packets.size(), 2u); // the client speaks only after the server's key
    }
    EXPECT_TRUE(report.closed);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ClientKexBadServerValues, testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
