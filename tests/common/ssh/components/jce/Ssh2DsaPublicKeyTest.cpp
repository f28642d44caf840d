/*
 * Holds the DSA key classes to outside judges: ssh-keygen for blobs, fingerprints and SSHSIG
 * signatures, the openssl tool for keys with a wider q, and the OpenSSL library for signing and
 * verifying. One ssh-keygen key is made on first use and shared by the tests; publicOf and
 * privateOf rebuild our key objects from its numbers. Signatures then cross in both directions, as
 * raw r || s or wrapped in a named blob. Other tests feed damaged signatures, blobs and numbers
 * and pin the exception's reason and its chain of causes.
 */
#include "common/ssh/components/jce/Ssh2DsaPublicKey.hpp"

#include "common/logger/LogLevel.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/jce/Ssh2DsaPrivateKey.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "SshKeygenSupport.hpp"
#include "SshSigSupport.hpp"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using common::ssh::SshException;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;
using common::ssh::components::jce::Ssh2DsaPrivateKey;
using common::ssh::components::jce::Ssh2DsaPublicKey;
using common::util::BigInteger;
using common::util::ByteArrayWriter;
using testsupport::keyParam;
using testsupport::PkeyPtr;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The message of an error and of every cause below it, outermost first.
std::string messages(std::exception_ptr error) {
    // Walks the chain by rethrowing one error per turn. An SshException gives its cause through
    // causeOf, another std::exception through the standard nested mechanism, so the SshException
    // handler has to come first.
    std::string out;
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const SshException& e) {
            out += std::string(e.what()) + " | ";
            error = common::util::causeOf(e);
        } catch (const std::exception& e) {
            out += std::string(e.what()) + " | ";
            // Cleared first so that the loop ends when e has nothing nested; rethrow_if_nested
            // then simply returns. e itself stays alive while its handler runs.
            error = nullptr;
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                error = std::current_exception();
            }
        }
    }
    return out;
}

// A 1024-bit key with a 160-bit q from ssh-keygen for the whole suite, with what
// ssh-keygen says of it.
const testsupport::SshKeygenKey& suiteKey() {
    // Both statics live until the program ends, so tests can still hand the key file to
    // ssh-keygen. dir is declared first and therefore destroyed after key. If generation fails,
    // key stays empty and each later call throws again without another run.
    static testsupport::ScratchDirectory dir;
    static const auto key = testsupport::sshKeygenGenerate(dir, "dsa", "dsa");
    if (!key) throw std::runtime_error("ssh-keygen made no DSA key");
    return *key;
}

// Parameters with a wider q, from the openssl tool (ssh-keygen only makes 160-bit q).
PkeyPtr opensslDsaKey(int pBits, int qBits) {
    // Makes the parameters first and a key from them second, as two commands joined by &&, so a
    // failure of either gives nullptr. The key is read while dir is still in scope.
    testsupport::ScratchDirectory dir;
    const std::string params = (dir / "params.pem").string(), key = (dir / "key.pem").string();
    if (!testsupport::runCommand("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:" +
                                 std::to_string(pBits) + " -pkeyopt dsa_paramgen_q_bits:" + std::to_string(qBits) +
                                 " -out " + params + " 2>/dev/null && openssl genpkey -paramfile " + params +
                                 " -out " + key + " 2>/dev/null"))
        return nullptr;
    return testsupport::readPemPrivateKey(key);
}

std::shared_ptr<Ssh2DsaPublicKey> publicOf(const EVP_PKEY* key) {
    return std::make_shared<Ssh2DsaPublicKey>(keyParam(key, OSSL_PKEY_PARAM_FFC_P), keyParam(key, OSSL_PKEY_PARAM_FFC_Q),
                                              keyParam(key, OSSL_PKEY_PARAM_FFC_G),
                                              keyParam(key, OSSL_PKEY_PARAM_PUB_KEY));
}

// The private x stands before the public y here; both are plain numbers, so the compiler cannot
// catch a swap.
std::shared_ptr<Ssh2DsaPrivateKey> privateOf(const EVP_PKEY* key) {
    return std::make_shared<Ssh2DsaPrivateKey>(
        keyParam(key, OSSL_PKEY_PARAM_FFC_P), keyParam(key, OSSL_PKEY_PARAM_FFC_Q),
        keyParam(key, OSSL_PKEY_PARAM_FFC_G), keyParam(key, OSSL_PKEY_PARAM_PRIV_KEY),
        keyParam(key, OSSL_PKEY_PARAM_PUB_KEY));
}

// OpenSSL's verdict on a raw r || s, put into DER by OpenSSL itself.
bool opensslVerifiesRaw(EVP_PKEY* key, const Bytes& raw, const Bytes& data) {
    const std::size_t w = raw.size() / 2;
    DSA_SIG* sig = DSA_SIG_new();
    // DSA_SIG_set0 takes over both new numbers, so freeing sig frees them too.
    DSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(w), nullptr),
                 BN_bin2bn(raw.data() + w, static_cast<int>(w), nullptr));
    unsigned char* der = nullptr;
    // With der null, i2d_DSA_SIG allocates the buffer itself, and it must go back through
    // OPENSSL_free.
    const int derLength = i2d_DSA_SIG(sig, &der);
    DSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = derLength > 0 && EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA1", nullptr, nullptr, key, nullptr) == 1 &&
                    EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLength), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    // A refused signature can leave entries in OpenSSL's per-thread error queue; emptying it keeps
    // them out of later calls.
    ERR_clear_error();
    return ok;
}

// OpenSSL's DER signature turned into r || s of w bytes each by OpenSSL's parser.
Bytes opensslSignRaw(EVP_PKEY* key, const Bytes& data, std::size_t w) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    Bytes der;
    if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1) {
        // The first call reports only the largest possible size. DER drops leading zeros from r
        // and s, so the second call may return less, and der is cut to fit.
        der.resize(length);
        if (EVP_DigestSign(ctx, der.data(), &length, data.data(), data.size()) == 1) der.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der.data();
    DSA_SIG* sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    // Stays all zero when the DER does not parse, and such a signature fails the caller's
    // verification.
    Bytes raw(2 * w, 0);
    if (sig) {
        const BIGNUM *r = nullptr, *s = nullptr;
        // r and s remain the property of sig, so they are copied out before it is freed.
        DSA_SIG_get0(sig, &r, &s);
        // Padding on the left to w bytes keeps the fixed width: a 19-byte r with w = 20 gets one
        // leading 00.
        BN_bn2binpad(r, raw.data(), static_cast<int>(w));
        BN_bn2binpad(s, raw.data() + w, static_cast<int>(w));
        DSA_SIG_free(sig);
    }
    return raw;
}

// Wraps a raw signature as SSH does, in two length-prefixed strings: with ssh-dss and 40 bytes
// that is 4 + 7 + 4 + 40 = 55 bytes.
Bytes blob(const std::string& name, const Bytes& raw) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeBinaryString(raw);
    return writer.toByteArray();
}

// Takes the name and numbers unchecked, so the tests can also build blobs that must be refused.
Bytes dsaBlob(const std::string& name, const std::vector<BigInteger>& numbers) {
    ByteArrayWriter writer;
    writer.writeString(name);
    for (const auto& n : numbers) writer.writeBigInteger(n);
    return writer.toByteArray();
}

TEST(Ssh2DsaPublicKeyTest, BlobAndFingerprintMatchSshKeygen) {
    const auto& generated = suiteKey();
    ASSERT_EQ(generated.bits, 1024);
    ASSERT_EQ(generated.blob, generated.derived);

    // Decoded through the table by name, and made from the numbers.
    const auto decoded = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(generated.blob);
    ASSERT_TRUE(dynamic_cast<Ssh2DsaPublicKey*>(decoded.get()));
    const auto built = publicOf(generated.key.get());
    const auto privateKey = privateOf(generated.key.get());
    for (const SshPublicKey* key : std::initializer_list<const SshPublicKey*>{
             decoded.get(), built.get(), &privateKey->getPublicKey()}) {
        EXPECT_EQ(key->getEncoded(), generated.blob);
        EXPECT_EQ(key->getFingerprint(), generated.fingerprint);
    }
    EXPECT_TRUE(decoded->equals(*built));
    EXPECT_EQ(decoded->hashCode(), built->hashCode());
    EXPECT_EQ(built->getQ().bitLength(), 160);
    EXPECT_EQ(built->getY(), keyParam(generated.key.get(), OSSL_PKEY_PARAM_PUB_KEY));
}

TEST(Ssh2DsaPublicKeyTest, NameLevelAndFactory) {
    const Ssh2DsaPublicKey::Ssh2DsaPublicKeyFactory factory;
    EXPECT_EQ(factory.getKeys(), std::vector<std::string>{"ssh-dss"});
    EXPECT_TRUE(factory.isEnabledByDefault());
    const auto key = factory.create();
    EXPECT_EQ(key->getAlgorithm(), "ssh-dss");
    EXPECT_EQ(key->getSigningAlgorithm(), "ssh-dss");
    EXPECT_EQ(key->getEncodingAlgorithm(), "ssh-dss");
    EXPECT_EQ(key->getPriority(), 0);
    EXPECT_EQ(key->getSecurityLevel(), common::ssh::SecurityLevel::WEAK);
    EXPECT_EQ(key->test(), "default");
}

// Signatures cross both ways between us and ssh-keygen's SSHSIG, and our r || s
// is what OpenSSL signs and verifies.
TEST(Ssh2DsaPublicKeyTest, SignaturesInteroperateWithSshKeygen) {
    const auto& generated = suiteKey();
    const SshKeyPair pair(privateOf(generated.key.get()), publicOf(generated.key.get()));
    testsupport::ScratchDirectory dir;
    const Bytes message = bytesOf("a file to be signed\n");

    const std::string ours = testsupport::sshsigSign(pair, "ssh-dss", "file", message);
    EXPECT_TRUE(testsupport::sshKeygenChecks(dir, ours, "file", message));
    EXPECT_FALSE(testsupport::sshKeygenChecks(dir, ours, "file", bytesOf("another file\n")));

    const auto theirs = testsupport::sshKeygenSigns(dir, generated.file, "file", message);
    ASSERT_TRUE(theirs) << "ssh-keygen no longer signs with DSA";
    EXPECT_EQ(theirs->publicKey, generated.blob);
    const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(theirs->publicKey);
    // An SSHSIG signature covers a structure holding the namespace and a hash of the message, not
    // the message itself, so that structure is rebuilt with the hash name found in their
    // signature.
    const Bytes signedData = testsupport::sshsigSignedData("file", theirs->hashAlgorithm, message);
    EXPECT_TRUE(key->verifySignature(theirs->signature, signedData));
    EXPECT_FALSE(key->verifySignature(theirs->signature, bytesOf("other data")));
}

// Every width: OpenSSL's own signatures verify here, raw and as a blob, and ours
// verify with OpenSSL. Many signatures, so that r and s of every shape occur
// (top bit set, a leading zero byte).
TEST(Ssh2DsaPublicKeyTest, FixedWidthSignaturesForEverySizeOfQ) {
    struct Case {
        int pBits, qBits;
    } cases[] = {{1024, 160}, {2048, 224}, {2048, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qBits);
        // Owns only a key made here; for a q of 160 bits it stays null and library borrows the
        // suite key, which outlives the test.
        PkeyPtr key = c.qBits == 160 ? nullptr : opensslDsaKey(c.pBits, c.qBits);
        EVP_PKEY* library = c.qBits == 160 ? suiteKey().key.get() : key.get();
        ASSERT_TRUE(library);
        const auto publicKey = publicOf(library);
        const auto privateKey = privateOf(library);
        // Bytes per number: 20, 28 and 32.
        const std::size_t w = static_cast<std::size_t>(c.qBits / 8);
        bool sawShortR = false;
        // Runs at least 600 rounds, then on until an r with a leading zero byte has turned up.
        // That happens for roughly one r in 128 to 256, depending on where q lies below its power
        // of two, so 5000 rounds without one means that r is not spread as it should be.
        for (int i = 0; i < 600 || !sawShortR; ++i) {
            ASSERT_LT(i, 5000) << "no r with a leading zero byte";
            const Bytes data = bytesOf("message " + std::to_string(i));
            const Bytes ours = privateKey->sign(data, "ignored");
            ASSERT_EQ(ours.size(), 2 * w);
            sawShortR = sawShortR || ours[0] == 0;
            ASSERT_TRUE(opensslVerifiesRaw(library, ours, data));
            ASSERT_TRUE(publicKey->verifySignature(ours, data));
            // One round in fifty, 12 of the first 600, also takes the other direction, with
            // OpenSSL signing and our key verifying.
            if (i % 50 == 0) {
                const Bytes theirs = opensslSignRaw(library, data, w);
                EXPECT_TRUE(publicKey->verifySignature(theirs, data));
                EXPECT_TRUE(publicKey->verifySignature(blob("ssh-dss", theirs), data));
                EXPECT_FALSE(publicKey->verifySignature(theirs, bytesOf("other")));
            }
        }
    }
}

TEST(Ssh2DsaPublicKeyTest, MalformedSignaturesAreRefused) {
    const auto key = publicOf(suiteKey().key.get());
    const auto privateKey = privateOf(suiteKey().key.get());
    const Bytes data = bytesOf("data");
    const Bytes raw = privateKey->sign(data, "ssh-dss");
    Bytes flipped = raw;
    // The lowest bit of s: the signature keeps its form and width and merely fails to match.
    flipped[39] ^= 1;
    const Bytes whole = blob("ssh-dss", raw);
    Bytes longer = raw;
    // At 42 bytes it no longer has the 40-byte form of r || s, and the table below wants an
    // exception for it, not false.
    longer.insert(longer.end(), {0, 0});
    // Well formed but not matching: false, never an error.
    EXPECT_FALSE(key->verifySignature(flipped, data));
    EXPECT_FALSE(key->verifySignature(blob("ssh-dss", flipped), data));

    struct Case {
        std::string label;
        Bytes signature;
        std::string causes; // a text the chain of causes holds
    } cases[] = {
        {"other name", blob("ssh-rsa", raw), "The encoded signature is not DSA"},
        {"raw of 42 bytes read as a blob", longer, ""},
        {"empty", {}, ""},
        {"truncated blob", Bytes(whole.begin(), whole.end() - 1), ""},
        {"name only", [] { ByteArrayWriter w; w.writeString("ssh-dss"); return w.toByteArray(); }(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            key->verifySignature(c.signature, data);
            // Reached when verifySignature returns at all, so a plain false counts as a failure
            // here too.
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
            EXPECT_NE(common::util::causeOf(e), nullptr);
            // An empty causes text is found in any string, so those cases check only the reason
            // and that a cause exists.
            EXPECT_NE(messages(std::current_exception()).find(c.causes), std::string::npos)
                << messages(std::current_exception());
        }
    }
}

TEST(Ssh2DsaPublicKeyTest, VerificationWritesTheDerFormAtDebug) {
    const auto key = publicOf(suiteKey().key.get());
    Bytes raw(40, 0);
    raw[0] = 0x80; // r needs a leading 00 in DER: INTEGER of 21 bytes
    raw[39] = 0x05; // s is 5
    testsupport::LogCapture log;
    EXPECT_FALSE(key->verifySignature(raw, bytesOf("data")));
    const auto lines = log.lines(common::logger::LogLevel::DEBUG);
    ASSERT_EQ(lines.size(), 3u);
    // Worked by hand: r is 80 and nineteen 00 bytes, 21 bytes in DER with the extra 00, and s is
    // one byte. The sequence body is then (2 + 21) + (2 + 1) = 26 = 0x1a, and the length of r is
    // 21 = 0x15.
    const std::string r = "0080" + std::string(38, '0');
    EXPECT_EQ(lines[0], "Encoded Signature: 301a0215" + r + "020105");
    EXPECT_EQ(lines[1], "R: " + r + " len=21 numSize=20");
    EXPECT_EQ(lines[2], "S: 05 len=1 numSize=20");
}

TEST(Ssh2DsaPublicKeyTest, MalformedBlobsAreRefused) {
    const EVP_PKEY* k = suiteKey().key.get();
    const std::vector<BigInteger> numbers{keyParam(k, OSSL_PKEY_PARAM_FFC_P), keyParam(k, OSSL_PKEY_PARAM_FFC_Q),
                                          keyParam(k, OSSL_PKEY_PARAM_FFC_G), keyParam(k, OSSL_PKEY_PARAM_PUB_KEY)};
    const Bytes good = dsaBlob("ssh-dss", numbers);
    Bytes trailing = good;
    trailing.push_back(0);
    // Only the wrong name has a cause text to match. The name-only blob is cut at 4 + 7 = 11
    // bytes, just before the length of p.
    struct Case {
        std::string label;
        Bytes blob;
        std::string causes;
    } cases[] = {
        {"other name", dsaBlob("ssh-rsa", numbers), "The encoded key is not DSA"},
        {"truncated", Bytes(good.begin(), good.end() - 1), ""},
        {"name only", Bytes(good.begin(), good.begin() + 11), ""},
        {"empty", {}, ""},
        {"trailing bytes", trailing, ""},
        {"negative y", dsaBlob("ssh-dss", {numbers[0], numbers[1], numbers[2], BigInteger(-3)}), ""},
        {"zero q", dsaBlob("ssh-dss", {numbers[0], BigInteger(), numbers[2], numbers[3]}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Ssh2DsaPublicKey key;
        try {
            key.init(c.blob, 0, c.blob.size());
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            // A bad key blob reports INTERNAL_ERROR with one fixed outer message, whatever the
            // damage, where a bad signature reports JCE_ERROR. What differs between the cases is
            // in the causes.
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
            EXPECT_STREQ(e.what(), "Failed to obtain DSA key instance from JCE");
            EXPECT_NE(messages(std::current_exception()).find(c.causes), std::string::npos);
        }
    }
    // The length bounds the read even when the array goes on.
    Ssh2DsaPublicKey key;
    // trailing was refused above at its full length; the same bytes pass when the length stops
    // before the extra one.
    EXPECT_NO_THROW(key.init(trailing, 0, good.size()));
    EXPECT_TRUE(key.equals(*publicOf(k)));
}

TEST(Ssh2DsaPublicKeyTest, EqualityFollowsTypeAndKey) {
    const EVP_PKEY* k = suiteKey().key.get();
    const auto a = publicOf(k);
    const auto b = publicOf(k);
    EXPECT_TRUE(a->equals(*b));
    Ssh2DsaPublicKey empty;
    EXPECT_FALSE(a->equals(empty)); // no fingerprint: unequal, not an error
    EXPECT_EQ(empty.hashCode(), 0u);

    const auto p1 = privateOf(k);
    const auto p2 = privateOf(k);
    EXPECT_TRUE(p1->equals(*p1));
    EXPECT_TRUE(p1->equals(*p2));
    EXPECT_EQ(p1->hashCode(), p2->hashCode());
    // The bit count travels through a variadic argument that OpenSSL reads as size_t, so an uncast
    // int would be undefined behaviour.
    PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ASSERT_TRUE(other);
    const common::ssh::components::jce::Ssh2RsaPublicKey rsa(other.get());
    EXPECT_FALSE(a->equals(rsa));
}

TEST(Ssh2DsaPrivateKeyTest, BadNumbersAreRefusedWithTheCause) {
    const EVP_PKEY* k = suiteKey().key.get();
    const BigInteger p = keyParam(k, OSSL_PKEY_PARAM_FFC_P), q = keyParam(k, OSSL_PKEY_PARAM_FFC_Q),
                     g = keyParam(k, OSSL_PKEY_PARAM_FFC_G), y = keyParam(k, OSSL_PKEY_PARAM_PUB_KEY);
    // A valid x lies in 1 to q - 1, so 0 and q sit just outside either end. The last case takes
    // the valid x = 7 so that only y is at fault.
    struct Case {
        std::string label;
        BigInteger x, y;
    } cases[] = {{"zero x", BigInteger(), y}, {"x beyond q", q, y}, {"negative y", BigInteger(7), BigInteger(-1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            Ssh2DsaPrivateKey key(p, q, g, c.x, c.y);
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
            ASSERT_NE(common::util::causeOf(e), nullptr);
            // The outer exception repeats its cause's message word for word. The assertion before
            // it keeps messageOf from getting a null cause.
            EXPECT_EQ(std::string(e.what()), *common::util::messageOf(common::util::causeOf(e)));
        }
    }
}

} // namespace
