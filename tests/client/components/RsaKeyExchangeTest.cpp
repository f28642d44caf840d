// The RSA key exchanges: the secret under OAEP decrypted here with the
// transient key's private half, the hash of RFC 4432 made here, and the
// messages refused.
#include "client/components/Rsa1024Sha1.hpp"
#include "client/components/Rsa2048Sha256.hpp"
#include "common/ssh/SshException.hpp"

#include "KexTestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kex_test;
using client::components::RsaKeyExchange;
using common::logger::LogLevel;
using common::ssh::SshException;

// Puts public names on the inherited steps so that a test can drive them one at a time. The base
// depends on the template parameter, so its members are reached through this->; unqualified names
// would not be looked up there.
template <class Method>
class Probe : public Method {
public:
    // Comes before any message is handed over. The same HashStrings must feed both this call and
    // the expected hash, since checkExchange rebuilds the hash prefix from them.
    void start(const HashStrings& s) {
        this->storeInitArguments(nullptr, s.vc, s.vs, s.ic, s.is);
        this->createCipher();
    }
    Bytes publicKey(const Bytes& message) { return this->processPublicKey(message); }
    void done(const Bytes& message) { this->processDone(message); }
};

// A transient key made here, with its "ssh-rsa" blob written here.
struct TransientKey {
    // Owned here and freed by the destructor. A copy would share the pointer, so each key stays in
    // one object.
    EVP_PKEY* key;
    explicit TransientKey(unsigned bits) : key(EVP_RSA_gen(bits)) {}
    ~TransientKey() { EVP_PKEY_free(key); }
    Bytes blob() const {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        // OpenSSL allocates the number when the pointer passed in is null, which is why both are
        // freed below.
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        Bytes out;
        putString(out, bytesOf("ssh-rsa"));
        // The exponent goes before the modulus, as an "ssh-rsa" blob has it. The modulus has its
        // top bit set, so its mpint gains a zero byte: 129 bytes for a 1024-bit key.
        putMpint(out, magnitude(e));
        putMpint(out, magnitude(n));
        BN_free(n);
        BN_free(e);
        return out;
    }
    // Empty when the padding does not check out.
    Bytes decrypt(const Bytes& cipherText, const char* oaep, const char* mgf1) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        // The padding mode has to be OAEP before the two digest names are set, as they apply to
        // that mode alone.
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, oaep, nullptr);
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, mgf1, nullptr);
        std::size_t n = 0;
        Bytes out;
        // With no output buffer the call only reports an upper bound for the size. The second call
        // writes the real length to n, and the buffer is then trimmed to it.
        if (EVP_PKEY_decrypt(ctx, nullptr, &n, cipherText.data(), cipherText.size()) == 1) {
            out.resize(n);
            if (EVP_PKEY_decrypt(ctx, out.data(), &n, cipherText.data(), cipherText.size()) == 1) out.resize(n);
            else out.clear();
        }
        EVP_PKEY_CTX_free(ctx);
        return out;
    }
};

// Builds message 30 as the server would send it: the id byte, then the host key and the transient
// key as strings.
Bytes pubkeyMessage(const Bytes& hostKey, const Bytes& transientKey) {
    Bytes out{30};
    putString(out, hostKey);
    putString(out, transientKey);
    return out;
}

Bytes doneMessage(const Bytes& signature) {
    Bytes out{32};
    putString(out, signature);
    return out;
}

// Plays the server for one whole exchange. digestName is used for the exchange hash and mdName for
// OAEP and its mask; otherMgf1 must differ from mdName, or the negative check would decrypt
// successfully.
template <class Method>
void checkExchange(unsigned bits, const char* digestName, const char* mdName, std::size_t secretLength,
                   const char* otherMgf1) {
    const HashStrings strings;
    const TransientKey transient(bits);
    Probe<Method> kex;
    kex.start(strings);
    const Bytes secretMessage = kex.publicKey(pubkeyMessage(strings.hostKey, transient.blob()));
    ASSERT_EQ(secretMessage.at(0), 31);
    // Skips the id byte and the four-byte length. Encoding the tail again and comparing whole
    // messages then proves that the length field covers exactly the rest.
    Bytes encrypted(secretMessage.begin() + 5, secretMessage.end());
    Bytes expectedMessage{31};
    putString(expectedMessage, encrypted);
    EXPECT_EQ(secretMessage, expectedMessage);
    EXPECT_EQ(kex.getEncryptedSecret(), encrypted);

    // mpint(K) byte for byte under the method's digests; R is K's bytes.
    const Bytes plaintext = transient.decrypt(encrypted, mdName, mdName);
    const Bytes secret = kex.getSecret();
    Bytes mpintK;
    putString(mpintK, secret);
    EXPECT_EQ(plaintext, mpintK);
    // mpintBody strips leading zeros and adds one only before a set top bit, so an unchanged
    // result means the secret is already a minimal, non-negative mpint body.
    EXPECT_EQ(mpintBody(secret), secret);
    // The extra byte is the sign byte: 80 random bytes with the top bit set become 81.
    EXPECT_LE(secret.size(), secretLength + 1);
    EXPECT_GE(secret.size(), secretLength - 8); // leading zero bytes of R are rare
    // Only the mask digest changes here, so this shows that MGF1 uses the method's digest and not
    // just the OAEP label hash.
    EXPECT_TRUE(transient.decrypt(encrypted, mdName, otherMgf1).empty());

    kex.done(doneMessage(bytesOf("signature")));
    Bytes input = strings.prefix();
    putString(input, transient.blob());
    putString(input, encrypted);
    // mpintK already carries its length, so it is appended as it is; putString would add a second
    // length.
    input.insert(input.end(), mpintK.begin(), mpintK.end());
    EXPECT_EQ(kex.getExchangeHash(), digest(digestName, input));
    EXPECT_EQ(kex.getSignature(), bytesOf("signature"));
    EXPECT_EQ(kex.getTransientKey(), transient.blob());
}

TEST(RsaKeyExchangeTest, Rsa1024Sha1EncryptsMpintKUnderSha1AndMgf1Sha1) {
    // OAEP with SHA-1 under a 1024-bit key holds 128 - 2*20 - 2 = 86 bytes. The longest mpint of
    // an 80-byte secret is 4 + 1 + 80 = 85, so it fits.
    checkExchange<client::components::Rsa1024Sha1>(1024, "SHA1", "SHA1", 80, "SHA256");
}

TEST(RsaKeyExchangeTest, Rsa2048Sha256EncryptsMpintKUnderSha256AndMgf1Sha256) {
    // The limit here is 256 - 2*32 - 2 = 190 bytes, and a 185-byte secret with its length and sign
    // byte takes exactly 190. A longer secret would not always fit.
    checkExchange<client::components::Rsa2048Sha256>(2048, "SHA256", "SHA256", 185, "SHA1");
}

TEST(RsaKeyExchangeTest, FactoriesMakeTheirRows) {
    using namespace client::components;
    const auto weak = Rsa1024Sha1::Rsa1024Sha1Factory().create();
    const auto strong = Rsa2048Sha256::Rsa2048Sha256Factory().create();
    const struct {
        const orvanta::ssh::SshKeyExchange* method;
        const char* name;
        const char* digest;
        int32_t priority;
        common::ssh::SecurityLevel level;
        std::size_t secretLength;
    } rows[] = {{weak.get(), "rsa1024-sha1", "SHA-1", 1, common::ssh::SecurityLevel::WEAK, 80},
                {strong.get(), "rsa2048-sha256", "SHA-256", 2000, common::ssh::SecurityLevel::STRONG, 185}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The cast to a reference throws if a factory made something other than an RSA exchange,
        // which fails the test.
        auto& rsa = const_cast<RsaKeyExchange&>(dynamic_cast<const RsaKeyExchange&>(*row.method));
        EXPECT_EQ(rsa.getAlgorithm(), row.name);
        EXPECT_EQ(rsa.getHashAlgorithm(), row.digest);
        EXPECT_EQ(rsa.getPriority(), row.priority);
        EXPECT_EQ(rsa.getSecurityLevel(), row.level);
        EXPECT_EQ(rsa.getParameters().secretLength, row.secretLength);
        // The provider is empty until test() has run, so this check has to stay ahead of that
        // call.
        EXPECT_EQ(rsa.getProvider(), "");
        ASSERT_NO_THROW(rsa.test());
        EXPECT_EQ(rsa.getProvider(), "default");
    }
}

TEST(RsaKeyExchangeTest, RefusesTransientKeysItCannotUse) {
    // OAEP with SHA-1 leaves 64 - 42 = 22 bytes under a 512-bit key, too few for the 80-byte
    // secret, although the blob itself is well formed.
    const TransientKey small(512);
    Bytes ed25519;
    putString(ed25519, bytesOf("ssh-ed25519"));
    putString(ed25519, Bytes(32, 7));
    Bytes cut = pubkeyMessage(bytesOf("k"), TransientKey(1024).blob());
    // Drops the end of the modulus while the length fields still count the three missing bytes.
    cut.resize(cut.size() - 3);
    const struct {
        const char* name;
        Bytes message;
    } rows[] = {
        {"Rsa512", pubkeyMessage(bytesOf("k"), small.blob())},
        {"Ed25519", pubkeyMessage(bytesOf("k"), ed25519)},
        {"Truncated", cut},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Probe<client::components::Rsa1024Sha1> kex;
        kex.start(HashStrings{});
        // Goes through processMessage, not the probe's publicKey, so the dispatch by message id is
        // covered as well.
        const auto failure = failureOf([&] { kex.processMessage(row.message); });
        EXPECT_EQ(failure.message, "Failed to write SSH_MSG_KEXRSA_SECRET to message buffer");
        EXPECT_EQ(failure.reason, SshException::INTERNAL_ERROR);
        EXPECT_EQ(failure.cause, ""); // the cause stays inside
        EXPECT_TRUE(kex.getEncryptedSecret().empty());
    }
}

TEST(RsaKeyExchangeTest, TruncatedDoneLogsAndFails) {
    const TransientKey transient(1024);
    Probe<client::components::Rsa1024Sha1> kex;
    kex.start(HashStrings{});
    kex.publicKey(pubkeyMessage(bytesOf("k"), transient.blob()));
    Bytes cut = doneMessage(bytesOf("signature"));
    // The signature's length still says 9, but 8 bytes remain.
    cut.pop_back();
    // Opened after the public key step, so the entries checked below can come only from the done
    // message.
    LogScope log(LogLevel::DEBUG);
    const auto failure = failureOf([&] { kex.done(cut); });
    EXPECT_EQ(failure.message, "Failed to read SSH_MSG_KEXRSA_DONE");
    EXPECT_EQ(failure.reason, SshException::INTERNAL_ERROR);
    EXPECT_TRUE(log.has(LogLevel::ERROR, "Key exchange failed"));
    EXPECT_TRUE(log.has(LogLevel::DEBUG, "Received SSH_MSG_KEXRSA_DONE"));
}

TEST(RsaKeyExchangeTest, UnexpectedKeyExchangeIdsEndTheExchange) {
    // A done before the public key is one of them; ids outside the
    // key-exchange range belong to the connection during a re-key.
    const struct {
        // Ids 31, 32 and 49 must throw with the id in the text. For 94 and for a message with no
        // id byte at all, processMessage must return false without throwing.
        const char* name;
        Bytes message;
        std::string text; // empty: not the method's
    } rows[] = {
        {"DoneFirst", doneMessage(bytesOf("s")), "Key exchange failed [id=32]"},
        {"OwnSecretId", {31, 0, 0, 0, 0}, "Key exchange failed [id=31]"},
        {"Id49", {49}, "Key exchange failed [id=49]"},
        {"ChannelData", {94, 0, 0, 0, 0}, ""},
        {"Empty", {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Probe<client::components::Rsa2048Sha256> kex;
        kex.start(HashStrings{});
        // Starts as true so that the false expected below can come only from the call's own return
        // value.
        bool handled = true;
        const auto failure = failureOf([&] { handled = kex.processMessage(row.message); });
        if (row.text.empty()) {
            EXPECT_FALSE(failure.thrown);
            EXPECT_FALSE(handled);
        } else {
            EXPECT_EQ(failure.message, row.text);
            EXPECT_EQ(failure.reason, SshException::INTERNAL_ERROR);
        }
        // Holds for every row: neither a refused message nor one left to others may produce a
        // hash.
        EXPECT_TRUE(kex.getExchangeHash().empty());
    }
}

} // namespace
