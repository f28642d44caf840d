// The Curve25519 exchange: what enters H and K, checked against a hash made
// here over OpenSSL, and the replies it refuses.
#include "client/components/Curve25519SHA256Client.hpp"
#include "client/components/Curve25519SHA256LibSshClient.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/Curve25519.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using client::components::Curve25519SHA256Client;
using common::ssh::components::jce::Curve25519;

// Writes n as four bytes, highest first: shifts of 24, 16, 8 and 0 turn 300 into 0, 0, 1, 44. The
// cast drops the bits above the low 32, so n must fit an SSH uint32.
void putUint32(Bytes& out, std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}
// The SSH string form, a uint32 length and then the raw bytes. An empty value still adds four zero
// bytes, so a missing field and an empty one hash differently.
void putString(Bytes& out, const Bytes& bytes) {
    putUint32(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}
Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// EVP_Digest writes through a raw pointer, so the vector gets SHA-256's 32 bytes before the call;
// n just receives the written length.
Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// The mpint of an unsigned big-endian value, written independently of the code under test.
Bytes mpint(Bytes value) {
    while (!value.empty() && value.front() == 0) value.erase(value.begin());
    // An mpint is signed, so a leading byte of 0x80 or more would read as negative. The value 80
    // becomes 00 80 with length 2, while 00 7f loses its zero and zero itself ends as an empty
    // string.
    if (!value.empty() && (value.front() & 0x80)) value.insert(value.begin(), 0);
    Bytes out;
    putString(out, value);
    return out;
}

// Builds message 31, the server's ECDH reply: the number byte, then K_S, Q_S and the signature as
// strings. It checks no lengths, so the refusal tests can pass a Q_S of 31 or 33 bytes.
Bytes reply(const Bytes& hostKey, const Bytes& serverPublic, const Bytes& signature) {
    Bytes out{31};
    putString(out, hostKey);
    putString(out, serverPublic);
    putString(out, signature);
    return out;
}

// The reply steps without a transport: K and H, no host-key check or NEWKEYS.
class ProbeCurve25519 : public Curve25519SHA256Client {
public:
    // Must run before a reply is handled: it stores the two version lines and two KEXINIT payloads
    // that open H, then makes the key pair behind Q_C. The null argument stands in the transport's
    // place.
    void start(const std::string& vc, const std::string& vs, const Bytes& ic, const Bytes& is) {
        storeInitArguments(nullptr, vc, vs, ic, is);
        generateKeyPair();
    }
    // Goes straight to processReply. The same good reply sent through processMessage fails here,
    // since the steps after it need a transport.
    void reply(const Bytes& message) { processReply(message); }
};

// The server's half of the exchange. The seed fixes the private value, so a test gets the same
// server key on each run and only the client's key changes.
struct ServerPair {
    std::array<uint8_t, 32> privateValue{};
    std::array<uint8_t, 32> publicValue{};
    explicit ServerPair(uint8_t seed) {
        // Seed 3 gives 3, 10, 17 and so on up to 3 + 7 * 31 = 220. Seed 11 ends at 228, so neither
        // seed used here wraps past 255.
        for (std::size_t i = 0; i < 32; ++i) privateValue[i] = static_cast<uint8_t>(seed + 7 * i);
        Curve25519::keygen(publicValue, privateValue);
    }
};

TEST(Curve25519SHA256ClientTest, ExchangeHashTakesStringsForQcQsAndLinesAsGiven) {
    // A server line ending in a blank enters H with the blank.
    const std::string vc = "SSH-2.0-ZentropeOrvanta";
    const std::string vs = "SSH-2.0-OpenSSH_9.2p1 Debian-2 ";
    const Bytes ic{20, 1, 2, 3};
    const Bytes is{20, 9, 8, 7, 6};
    const Bytes hostKey = bytesOf("host-key-blob");
    const ServerPair server(3);

    ProbeCurve25519 kex;
    kex.start(vc, vs, ic, is);
    kex.reply(reply(hostKey, Bytes(server.publicValue.begin(), server.publicValue.end()), bytesOf("sig")));

    std::array<uint8_t, 32> k{};
    // The server's view of the secret: its own private value with the client's public one. It
    // equals the client's result only if both sides did the same curve arithmetic.
    Curve25519::curve(k, server.privateValue, kex.getClientPublic());
    const Bytes expectedK = mpint(Bytes(k.begin(), k.end()));

    // The order is part of the hash: V_C, V_S, I_C, I_S, K_S, Q_C, Q_S, K. Swapping two fields
    // gives another digest.
    Bytes input;
    putString(input, bytesOf(vc));
    putString(input, bytesOf(vs));
    putString(input, ic);
    putString(input, is);
    putString(input, hostKey);
    putString(input, Bytes(kex.getClientPublic().begin(), kex.getClientPublic().end()));
    putString(input, Bytes(server.publicValue.begin(), server.publicValue.end()));
    // K goes in as it is, because mpint() has already put the length in front; putString would add
    // a second one.
    input.insert(input.end(), expectedK.begin(), expectedK.end());

    EXPECT_EQ(kex.getExchangeHash(), sha256(input));
    // getSecret holds the mpint's body without its length, hence the four bytes skipped.
    EXPECT_EQ(kex.getSecret(), Bytes(expectedK.begin() + 4, expectedK.end()));
    EXPECT_EQ(kex.getHostKey(), hostKey);
    EXPECT_EQ(kex.getSignature(), bytesOf("sig"));
}

TEST(Curve25519SHA256ClientTest, BothNamesRunTheSameMethod) {
    Curve25519SHA256Client::Curve25519SHA256ClientFactory plain;
    client::components::Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory libssh;
    const auto a = plain.create();
    const auto b = libssh.create();
    EXPECT_EQ(a->getAlgorithm(), "curve25519-sha256");
    EXPECT_EQ(b->getAlgorithm(), "curve25519-sha256@libssh.org");
    EXPECT_EQ(plain.getKeys(), std::vector<std::string>{"curve25519-sha256"});
    EXPECT_EQ(libssh.getKeys(), std::vector<std::string>{"curve25519-sha256@libssh.org"});
    for (const auto* m : {a.get(), b.get()}) {
        EXPECT_EQ(m->getPriority(), 5000);
        EXPECT_EQ(m->getSecurityLevel(), common::ssh::SecurityLevel::PARANOID);
        // A cast to a reference throws if it fails, so this also proves that the method made by
        // the libssh factory derives from the plain one.
        auto& method = dynamic_cast<const Curve25519SHA256Client&>(*m);
        EXPECT_EQ(method.getProvider(), "");
        EXPECT_EQ(method.getHashAlgorithm(), "SHA-256");
    }
}

TEST(Curve25519SHA256ClientTest, RefusesBadRepliesWithItsText) {
    const ServerPair server(11);
    const Bytes good(server.publicValue.begin(), server.publicValue.end());
    Bytes truncated = reply(bytesOf("k"), good, bytesOf("s"));
    // The signature string is four length bytes and one data byte. Dropping two bytes removes the
    // data and also cuts into the length field.
    truncated.resize(truncated.size() - 2);
    // An all-zero Q_S has the right length but leads to an all-zero shared secret, so it is
    // refused after the curve step and not for its size.
    const struct {
        const char* name;
        Bytes message;
    } rows[] = {
        {"QsOf31", reply(bytesOf("k"), Bytes(31, 9), bytesOf("s"))},
        {"QsOf33", reply(bytesOf("k"), Bytes(33, 9), bytesOf("s"))},
        {"ZeroSharedSecret", reply(bytesOf("k"), Bytes(32, 0), bytesOf("s"))},
        {"SignatureCut", truncated},
        {"NoTransportForTheRest", reply(bytesOf("k"), good, bytesOf("s"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProbeCurve25519 kex;
        kex.start("SSH-2.0-a", "SSH-2.0-b", {20}, {20});
        try {
            // Through processMessage the differing causes come out as one exception with one text
            // and reason, which is why the rows carry no expectations of their own.
            kex.processMessage(row.message);
            ADD_FAILURE() << "accepted";
        } catch (const common::ssh::SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to process key exchange");
            EXPECT_EQ(e.getReason(), common::ssh::SshException::INTERNAL_ERROR);
        }
    }
}

TEST(Curve25519SHA256ClientTest, OtherMessagesAreNotTheMethods) {
    ProbeCurve25519 kex;
    kex.start("SSH-2.0-a", "SSH-2.0-b", {20}, {20});
    // False means the message was left to someone else. Number 30 is the client's own init
    // message, and the empty message checks that no number byte is read where there is none.
    EXPECT_FALSE(kex.processMessage({30, 0, 0, 0, 0}));
    EXPECT_FALSE(kex.processMessage({}));
    EXPECT_TRUE(kex.getHostKey().empty());
    EXPECT_TRUE(kex.getExchangeHash().empty());
}

TEST(Curve25519SHA256ClientTest, SelfTestPasses) {
    Curve25519SHA256Client kex;
    EXPECT_NO_THROW(kex.test());
}

} // namespace
