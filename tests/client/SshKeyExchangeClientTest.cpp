// The base's fixed-group exchange hash against an encoder written here, and
// the mpint form of K.
#include "client/SshKeyExchangeClient.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low 32 bits, highest byte first, as SSH writes its lengths: 258 becomes 00 00 01 02.
// A larger size would lose its upper bits, which the few bytes used here never reach.
void putUint32(Bytes& out, std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}
// The SSH string form, length and then bytes: "ks" becomes 00 00 00 02 6b 73. An mpint has the
// same frame around its body, so the test uses this for e, f and K as well.
void putString(Bytes& out, const Bytes& bytes) {
    putUint32(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}
Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A method with fixed values and the base's hash.
class FixedGroupProbe final : public client::SshKeyExchangeClient {
public:
    explicit FixedGroupProbe(const char* digest) : SshKeyExchangeClient(digest, common::ssh::SecurityLevel::STRONG, 1) {}
    std::string getAlgorithm() const override { return "fixed-probe"; }
    std::string getProvider() const override { return ""; }
    // Left empty because set() fills the fields that the hash reads, without a transport or a real
    // exchange.
    void init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport>, const std::string&, const std::string&,
              const std::vector<uint8_t>&, const std::vector<uint8_t>&,
              std::shared_ptr<common::ssh::components::SshPrivateKey>,
              std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) override {}
    bool processMessage(const std::vector<uint8_t>&) override { return false; }
    bool consumesMessage(int32_t) const override { return false; }
    void test() override {}

    // Puts the base in the state it would have after an exchange. e and f are read as unsigned
    // numbers, so leading zeros vanish and a set top bit does not make them negative. kBody is
    // stored as it is, so the caller must pass it already in mpint form.
    void set(const std::string& vc, const std::string& vs, const Bytes& ic, const Bytes& is, const Bytes& ks,
             const Bytes& eBytes, const Bytes& fBytes, const Bytes& kBody) {
        storeInitArguments(nullptr, vc, vs, ic, is);
        hostKey_ = ks;
        e_ = common::util::BigInteger::fromUnsigned(eBytes);
        f_ = common::util::BigInteger::fromUnsigned(fBytes);
        secret_.assign(kBody.begin(), kBody.end());
    }
};

Bytes digestOf(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MD_get_size(md));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
}

TEST(SshKeyExchangeClientTest, FixedGroupHashMatchesAnIndependentEncoder) {
    const struct {
        // The digest is given twice, by name for the code under test and as an OpenSSL object for
        // the check, and the two must agree in each row.
        const char* name;
        const char* digest;
        const EVP_MD* md;
        Bytes e, f, k; // e and f unsigned; k already the mpint body
        Bytes eMpint, fMpint;
    } rows[] = {
        // e with its top bit set gains a zero byte; f with leading zeros loses them.
        {"Sha1", "SHA-1", EVP_sha1(), {0x80, 0x01, 0x02}, {0x00, 0x00, 0x7f, 0x10}, {0x00, 0x91, 0x22},
         {0x00, 0x80, 0x01, 0x02}, {0x7f, 0x10}},
        {"Sha256", "SHA-256", EVP_sha256(), {0x12, 0x34}, {0xff}, {0x7e, 0x01}, {0x12, 0x34}, {0x00, 0xff}},
        {"Sha512", "SHA-512", EVP_sha512(), {0x01}, {0x02}, {0x03}, {0x01}, {0x02}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string vc = "SSH-2.0-ZentropeOrvanta", vs = "SSH-2.0-peer";
        // 20 is the message number of SSH_MSG_KEXINIT: the hash covers the whole payload, number
        // included. The lengths differ so that swapped inputs would change the result.
        const Bytes ic{20, 0xaa}, is{20, 0xbb, 0xcc}, ks = bytesOf("ks");
        FixedGroupProbe probe(row.digest);
        probe.set(vc, vs, ic, is, ks, row.e, row.f, row.k);
        probe.calculateExchangeHash();

        // The order is fixed by the SSH transport protocol: both version strings, both KEXINIT
        // payloads, host key, e, f, K. K gets no more than its length here, since row.k is already
        // the mpint body.
        Bytes input;
        putString(input, bytesOf(vc));
        putString(input, bytesOf(vs));
        putString(input, ic);
        putString(input, is);
        putString(input, ks);
        putString(input, row.eMpint);
        putString(input, row.fMpint);
        putString(input, row.k);
        EXPECT_EQ(probe.getExchangeHash(), digestOf(row.md, input));
    }
}

TEST(SshKeyExchangeClientTest, MissingDigestIsNotSupported) {
    FixedGroupProbe probe("SHA-3-1000");
    // Stands outside the try block: an unknown digest name passes the constructor and set(), and
    // is refused when the hash is calculated.
    probe.set("a", "b", {20}, {20}, {}, {1}, {1}, {1});
    try {
        probe.calculateExchangeHash();
        ADD_FAILURE() << "hashed";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "SHA-3-1000 is not supported");
    }
}

TEST(SshKeyExchangeClientTest, SecretTakesTheMinimalMpintForm) {
    // Leading zeros go first, then one zero byte comes back if the top bit is set, so that the
    // number does not read as negative: 00 00 80 01 becomes 00 80 01, while 00 7f 01 becomes 7f
    // 01. Zero has an empty body, not a single zero byte.
    const struct {
        const char* name;
        Bytes value, body;
    } rows[] = {
        {"FirstByteZero", {0x00, 0x7f, 0x01}, {0x7f, 0x01}},
        {"TwoLeadingZeros", {0x00, 0x00, 0x80, 0x01}, {0x00, 0x80, 0x01}},
        {"TopBitSet", {0x80, 0x00}, {0x00, 0x80, 0x00}},
        {"AllOnes", {0xff, 0xff}, {0x00, 0xff, 0xff}},
        {"Plain", {0x7f, 0xff}, {0x7f, 0xff}},
        {"Zero", {0x00, 0x00}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto body = client::SshKeyExchangeClient::toMpintBody(row.value);
        // Copied byte by byte into a Bytes, so that the comparison does not depend on the
        // container type that toMpintBody returns.
        EXPECT_EQ(Bytes(body.begin(), body.end()), row.body);
    }
}

} // namespace
