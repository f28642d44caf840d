// The ECDH exchanges over the NIST curves: the factories' values, Q_C's form,
// K and H against a server side and a hash made here, and the replies refused.
#include "client/components/DiffieHellmanEcdhNistp256.hpp"
#include "client/components/DiffieHellmanEcdhNistp384.hpp"
#include "client/components/DiffieHellmanEcdhNistp521.hpp"
#include "common/ssh/SshException.hpp"

#include "KexTestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kex_test;
using client::components::DiffieHellmanEcdh;
using common::ssh::SshException;

// The reply steps without a transport: K and H, no host-key check or NEWKEYS.
template <class Method>
class Probe : public Method {
public:
    // The explicit this-> is needed because the base depends on the template parameter; an
    // unqualified call would not be looked up there. The strings are stored first, and then the
    // key pair behind Q_C is made.
    void start(const HashStrings& s) {
        this->storeInitArguments(nullptr, s.vc, s.vs, s.ic, s.is);
        this->prepareKeyMaterial();
    }
    // Calls the reply step itself, bypassing processMessage, so that a good reply can finish
    // without the transport.
    void reply(const Bytes& message) { this->processReply(message); }
};

// The server's ephemeral key on the curve, made with OpenSSL alone.
struct ServerKey {
    // Owned by this object and released in its destructor. The tests build each ServerKey in place
    // and do not copy it, so one free matches one key.
    EVP_PKEY* key = nullptr;
    explicit ServerKey(const char* group) { key = EVP_EC_gen(group); }
    ~ServerKey() { EVP_PKEY_free(key); }
    // The first call has no buffer and reports the length, the second fills the vector. For P-256
    // that is 65 bytes: the form byte 0x04 and two coordinates of 32.
    Bytes point() const {
        std::size_t n = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
        Bytes out(n);
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), n, &n);
        return out;
    }
    // The x-coordinate of the shared point, as the library pads it.
    Bytes agree(const Bytes& clientPoint, const char* group) const {
        EVP_PKEY* peer = EVP_PKEY_new();
        // The peer key needs the curve's parameters before it can take an encoded point, since the
        // bytes alone do not name their curve.
        EVP_PKEY_copy_parameters(peer, key);
        EVP_PKEY_set1_encoded_public_key(peer, clientPoint.data(), clientPoint.size());
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        std::size_t n = 0;
        // Asks for the length first. It is the curve's field size, 32 bytes for P-256, and a
        // leading zero byte is kept, which the minimal mpint test depends on.
        EVP_PKEY_derive(ctx, nullptr, &n);
        Bytes out(n);
        EVP_PKEY_derive(ctx, out.data(), &n);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        (void)group;
        return out;
    }
};

Bytes reply(const Bytes& hostKey, const Bytes& serverPoint, const Bytes& signature) {
    Bytes out{31};
    putString(out, hostKey);
    putString(out, serverPoint);
    putString(out, signature);
    return out;
}

// H for the ECDH methods: the prefix supplies the fields before the points, both points go in as
// strings, and K goes in as an mpint. k is the padded x-coordinate, so putMpint has to bring it to
// the minimal form.
Bytes expectedHash(const char* digestName, const HashStrings& s, const Bytes& qc, const Bytes& qs, const Bytes& k) {
    Bytes input = s.prefix();
    putString(input, qc);
    putString(input, qs);
    putMpint(input, k);
    return digest(digestName, input);
}

struct CurveRow {
    const char* name;
    // A plain function pointer, so the table's lambdas must stay without captures.
    std::unique_ptr<orvanta::ssh::SshKeyExchange> (*make)();
    const char* curve;
    // The name OpenSSL is given to make the server's key, kept apart from curve, which is the name
    // the method itself reports.
    const char* group;
    const char* digest;
    int32_t priority;
    // One form byte and two coordinates rounded up to whole bytes: 521 bits need 66 bytes, so
    // P-521 has 1 + 2 * 66 = 133.
    std::size_t pointLength;
};

// The exchange test picks rows by index and pairs them with a class, so a reordering here has to
// be followed there.
const CurveRow CURVES[] = {
    {"ecdh-sha2-nistp256", [] { return client::components::DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory().create(); },
     "secp256r1", "P-256", "SHA-256", 2256, 65},
    {"ecdh-sha2-nistp384", [] { return client::components::DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory().create(); },
     "secp384r1", "P-384", "SHA-384", 2384, 97},
    {"ecdh-sha2-nistp521", [] { return client::components::DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory().create(); },
     "secp521r1", "P-521", "SHA-512", 2521, 133},
};

TEST(DiffieHellmanEcdhTest, FactoriesMakeTheirRowsAndPassTheirSelfTest) {
    for (const auto& row : CURVES) {
        SCOPED_TRACE(row.name);
        auto method = row.make();
        auto& ecdh = dynamic_cast<DiffieHellmanEcdh&>(*method);
        EXPECT_EQ(ecdh.getAlgorithm(), row.name);
        EXPECT_EQ(ecdh.getCurve(), row.curve);
        EXPECT_EQ(ecdh.getHashAlgorithm(), row.digest);
        EXPECT_EQ(ecdh.getPriority(), row.priority);
        EXPECT_EQ(ecdh.getSecurityLevel(), common::ssh::SecurityLevel::STRONG);
        EXPECT_EQ(ecdh.getProvider(), "");
        // The provider is empty until the self-test has run and reads "default" afterwards. ASSERT
        // leaves the test on a throw, so the second provider check is not reached after a failed
        // self-test.
        ASSERT_NO_THROW(ecdh.test());
        EXPECT_EQ(ecdh.getProvider(), "default");
    }
}

// Method and row must describe the same curve, because the server's key comes from the row and the
// client's from the class. A template is needed since Probe derives from the concrete class.
template <class Method>
void checkExchange(const CurveRow& row) {
    const HashStrings strings;
    const ServerKey server(row.group);
    Probe<Method> kex;
    kex.start(strings);
    const Bytes qc = kex.getClientPoint();
    // ASSERT and not EXPECT, so that an empty point is not indexed on the next line. It leaves
    // this helper only; the caller goes on to the next curve.
    ASSERT_EQ(qc.size(), row.pointLength);
    EXPECT_EQ(qc[0], 0x04);
    const Bytes qs = server.point();
    kex.reply(reply(strings.hostKey, qs, bytesOf("sig")));
    const Bytes shared = server.agree(qc, row.group);
    EXPECT_EQ(kex.getSecret(), mpintBody(shared));
    EXPECT_EQ(kex.getExchangeHash(), expectedHash(row.digest, strings, qc, qs, shared));
    EXPECT_EQ(kex.getServerPoint(), qs);
    EXPECT_EQ(kex.getSignature(), bytesOf("sig"));
}

TEST(DiffieHellmanEcdhTest, SecretAndHashMatchTheServerSide) {
    checkExchange<client::components::DiffieHellmanEcdhNistp256>(CURVES[0]);
    checkExchange<client::components::DiffieHellmanEcdhNistp384>(CURVES[1]);
    checkExchange<client::components::DiffieHellmanEcdhNistp521>(CURVES[2]);
}

TEST(DiffieHellmanEcdhTest, SharedXCoordinateTakesTheMinimalMpint) {
    // Exchanges until one x-coordinate has its top bit set and one starts
    // with a zero byte and no top bit after it (about 1 in 512), so its mpint
    // is shorter; each is hashed in that form.
    const HashStrings strings;
    bool topBit = false, leadingZero = false;
    // Half of the exchanges have the top bit set, so the zero byte decides the limit. At 1 in 512,
    // 6000 tries miss it with a chance of about 8 in a million.
    for (int i = 0; i < 6000 && !(topBit && leadingZero); ++i) {
        const ServerKey server("P-256");
        Probe<client::components::DiffieHellmanEcdhNistp256> kex;
        kex.start(strings);
        const Bytes qs = server.point();
        kex.reply(reply(strings.hostKey, qs, {}));
        const Bytes shared = server.agree(kex.getClientPoint(), "P-256");
        ASSERT_EQ(shared.size(), 32u);
        // The second byte matters: 00 90 loses its zero and gets one back for the sign, so the
        // body stays at 32 bytes. With 00 70 it drops to 31 or fewer.
        const bool top = shared[0] & 0x80, zero = shared[0] == 0 && shared[1] < 0x80;
        // Checks just the first exchange of each form; the others serve the search alone.
        if ((top && !topBit) || (zero && !leadingZero)) {
            SCOPED_TRACE(top ? "TopBit" : "LeadingZero");
            const Bytes secret = kex.getSecret();
            // The 32 bytes of x and one zero byte that keeps the value positive.
            if (top) EXPECT_EQ(secret.size(), 33u);
            else EXPECT_LT(secret.size(), 32u);
            EXPECT_EQ(secret, mpintBody(shared));
            EXPECT_EQ(kex.getExchangeHash(), expectedHash("SHA-256", strings, kex.getClientPoint(), qs, shared));
        }
        topBit |= top;
        leadingZero |= zero;
    }
    EXPECT_TRUE(topBit);
    EXPECT_TRUE(leadingZero);
}

TEST(DiffieHellmanEcdhTest, RefusesBadServerPointsWithReasonNine) {
    const ServerKey onP384("P-384");
    Bytes offCurve = ServerKey("P-256").point();
    // Changes the low bit of y. The length and form byte stay right, so the point can be refused
    // only for not lying on the curve.
    offCurve.back() ^= 0x01;
    Bytes truncated = reply(bytesOf("k"), ServerKey("P-256").point(), bytesOf("s"));
    truncated.resize(truncated.size() - 1);
    // The short row is 64 bytes of value 4: its first byte is the valid form byte, but it is one
    // byte under the 65 that P-256 needs. The P-384 point is valid on its own curve and has 97
    // bytes.
    const struct {
        const char* name;
        Bytes message;
    } rows[] = {
        {"OffTheCurve", reply(bytesOf("k"), offCurve, bytesOf("s"))},
        {"OtherCurvesPoint", reply(bytesOf("k"), onP384.point(), bytesOf("s"))},
        {"TooShort", reply(bytesOf("k"), Bytes(64, 4), bytesOf("s"))},
        {"Empty", reply(bytesOf("k"), {}, bytesOf("s"))},
        {"SignatureCut", truncated},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Probe<client::components::DiffieHellmanEcdhNistp256> kex;
        kex.start(HashStrings{});
        const auto failure = failureOf([&] { kex.processMessage(row.message); });
        EXPECT_TRUE(failure.thrown);
        EXPECT_EQ(failure.reason, SshException::KEY_EXCHANGE_FAILED);
        EXPECT_EQ(failure.message, failure.cause); // no text of its own
        // A refused reply must leave no H behind that later code could take for a finished
        // exchange.
        EXPECT_TRUE(kex.getExchangeHash().empty());
    }
}

TEST(DiffieHellmanEcdhTest, OtherMessagesAreNotTheMethods) {
    Probe<client::components::DiffieHellmanEcdhNistp384> kex;
    kex.start(HashStrings{});
    // Neither the client's own message number nor an empty message is taken, and K_S stays unset
    // after both.
    EXPECT_FALSE(kex.processMessage({30, 0, 0, 0, 0}));
    EXPECT_FALSE(kex.processMessage({}));
    EXPECT_TRUE(kex.getHostKey().empty());
}

} // namespace
