// The vendor's private key format, written by a test-only writer over OpenSSL
// from ssh-keygen's keys, and read back to ssh-keygen's public keys.
#include "LegacyKeyFileWriters.hpp"

#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/TarnwickPrivateKeyFile.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"

#include "KeyFileTestSupport.hpp"
#include "common/ssh/components/jce/SshKeygenSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using common::publickey::InvalidPassphraseException;
using common::publickey::TarnwickPrivateKeyFile;
using common::util::BigInteger;
using common::util::ByteArrayWriter;
using common::util::IOException;
using testsupport::bnParam;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::ScratchDirectory;
using testsupport::TarnwickWriter;

namespace {

constexpr const char* PASS = "vendor pass";
const TarnwickWriter WRITER{TarnwickPrivateKeyFile::COOKIE};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct Key {
    std::vector<uint8_t> record;     // the vendor key record
    std::vector<uint8_t> publicBlob; // ssh-keygen's .pub
};

std::vector<uint8_t> rsaRecord(const BigInteger& e, const BigInteger& n, const BigInteger& d) {
    ByteArrayWriter w;
    w.writeString("ssh-rsa");
    w.writeBigInteger(e);
    w.writeBigInteger(n);
    w.writeBigInteger(d);
    return w.toByteArray();
}

class TarnwickPrivateKeyFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDirectory();
        for (const char* type : {"rsa", "dsa"}) {
            const std::string file = (*dir_ / type).string();
            ASSERT_TRUE(runCommand(std::string("ssh-keygen -q -t ") + type + " -m PEM -N '' -f '" + file + "'"));
            BIO* bio = BIO_new_file(file.c_str(), "r");
            ASSERT_NE(bio, nullptr);
            EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            ASSERT_NE(pkey, nullptr);
            Key key;
            if (std::string(type) == "rsa") {
                rsaNumbers_ = {bnParam(pkey, OSSL_PKEY_PARAM_RSA_E), bnParam(pkey, OSSL_PKEY_PARAM_RSA_N),
                               bnParam(pkey, OSSL_PKEY_PARAM_RSA_D)};
                key.record = rsaRecord(rsaNumbers_[0], rsaNumbers_[1], rsaNumbers_[2]);
            } else {
                // p, q, g, x: no y, the reader computes it.
                ByteArrayWriter w;
                w.writeString("ssh-dss");
                for (const char* p : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                      OSSL_PKEY_PARAM_PRIV_KEY})
                    w.writeBigInteger(bnParam(pkey, p));
                key.record = w.toByteArray();
            }
            EVP_PKEY_free(pkey);
            const auto pub = readFile(file + ".pub");
            key.publicBlob = testsupport::publicLineBlob(std::string(pub.begin(), pub.end()));
            keys_[type] = key;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        keys_.clear();
        rsaNumbers_.clear();
    }

    static ScratchDirectory* dir_;
    static std::map<std::string, Key> keys_;
    static std::vector<BigInteger> rsaNumbers_; // e, n, d
};

ScratchDirectory* TarnwickPrivateKeyFileTest::dir_ = nullptr;
std::map<std::string, Key> TarnwickPrivateKeyFileTest::keys_;
std::vector<BigInteger> TarnwickPrivateKeyFileTest::rsaNumbers_;

using testsupport::outcome;

TEST_F(TarnwickPrivateKeyFileTest, ReadsEveryCipherForm) {
    const std::vector<uint8_t> iv{1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char* name;
        const char* type;
        const char* cipher;
        bool isProtected;
    } cases[] = {
        {"RsaLowerCaseZeroIv", "rsa", "3des-cbc", true},
        {"RsaUpperCaseWithIv", "rsa", "3DES-CBC", true},
        {"DsaMixedCaseZeroIv", "dsa", "3Des-Cbc", true},
        {"DsaUpperCaseWithIv", "dsa", "3DES-CBC", true},
        {"RsaNone", "rsa", "none", false},
        // Any other name means not encrypted.
        {"DsaAes", "dsa", "aes128-cbc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Key& key = keys_.at(c.type);
        TarnwickPrivateKeyFile file(bytes(WRITER.file(WRITER.blob(key.record, c.cipher, PASS, iv))));
        EXPECT_EQ(file.isPassphraseProtected(), c.isProtected);
        EXPECT_EQ(file.getHeaderValue("Comment"), "\"test key\"");
        const auto pair = file.toKeyPair(PASS);
        EXPECT_EQ(pair.getPublicKey()->getEncoded(), key.publicBlob);
        static constexpr uint8_t DATA[] = "signed";
        const auto signature = pair.sign(nullptr, pair.getPublicKey()->getSigningAlgorithm(), DATA);
        EXPECT_TRUE(pair.getPublicKey()->verifySignature(signature, DATA));
        if (c.isProtected) {
            EXPECT_EQ(outcome([&] { file.toKeyPair("wrong"); }), "Invalid:The passphrase supplied was invalid!");
            EXPECT_EQ(outcome([&] { file.toKeyPair(std::nullopt); }), "Invalid:The passphrase supplied was invalid!");
        } else {
            EXPECT_EQ(outcome([&] { file.toKeyPair(std::nullopt); }), "OK");
        }
    }
}

TEST_F(TarnwickPrivateKeyFileTest, Refusals) {
    const auto& n = rsaNumbers_;
    ByteArrayWriter ed25519;
    ed25519.writeString("ssh-ed25519");
    ed25519.writeBinaryString(std::vector<uint8_t>(32, 7));
    const std::vector<uint8_t> zeroIv(8, 0);
    // A private exponent that still looks valid (below n) but is not the key's.
    BIGNUM* other = BN_dup(n[2].get());
    ASSERT_TRUE(other && BN_add_word(other, 2));
    const BigInteger wrongD = BigInteger::adopt(other);
    // n, e, d in the order of the other formats: not this format's order.
    ByteArrayWriter swapped;
    swapped.writeString("ssh-rsa");
    swapped.writeBigInteger(n[1]);
    swapped.writeBigInteger(n[0]);
    swapped.writeBigInteger(n[2]);

    const struct {
        const char* name;
        std::vector<uint8_t> blob;
        std::string outcome;
    } cases[] = {
        {"UnknownAlgorithm", WRITER.blob(ed25519.toByteArray(), "none", PASS, zeroIv),
         "IO:Unsupported private key algorithm type ssh-ed25519"},
        {"UnknownAlgorithmEncrypted", WRITER.blob(ed25519.toByteArray(), "3des-cbc", PASS, zeroIv),
         "IO:Unsupported private key algorithm type ssh-ed25519"},
        // The check value passes but the numbers do not form a pair.
        {"WrongPrivateExponent",
         WRITER.blob(rsaRecord(n[0], n[1], wrongD), "3des-cbc", PASS, zeroIv),
         "Invalid:The passphrase supplied was invalid!"},
        {"WrongPrivateExponentPlain",
         WRITER.blob(rsaRecord(n[0], n[1], wrongD), "none", PASS, zeroIv),
         "IO:The private key does not match its public key"},
        {"NumbersInOtherOrder", WRITER.blob(swapped.toByteArray(), "none", PASS, zeroIv), "SshIO:"},
        {"RecordCut", WRITER.blob(std::vector<uint8_t>(keys_.at("rsa").record.begin(),
                                                       keys_.at("rsa").record.begin() + 40), "none", PASS, zeroIv),
         "IO:Unexpected length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TarnwickPrivateKeyFile file(bytes(WRITER.file(c.blob)));
        const std::string got = outcome([&] { file.toKeyPair(PASS); });
        EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << got;
    }

    // Encrypted data that is not whole cipher blocks.
    ByteArrayWriter shortData;
    shortData.writeString("3des-cbc");
    shortData.writeBinaryString(std::vector<uint8_t>(13, 1));
    TarnwickPrivateKeyFile file(bytes(WRITER.file(shortData.toByteArray())));
    EXPECT_TRUE(file.isPassphraseProtected());
    EXPECT_EQ(outcome([&] { file.toKeyPair(PASS); }), "IO:Illegal block size in CBC cipher transform");
}

// The record carries no y, so the reader computes g^x mod p from numbers of the
// file: oversized ones must be refused before that exponentiation, which grows
// with the cube of their size (a file of a few hundred kilobytes would take hours).
TEST_F(TarnwickPrivateKeyFileTest, OversizedDsaNumbersAreRefusedBeforeTheExponentiation) {
    const auto power = [](int bits) {
        BIGNUM* bn = BN_new();
        EXPECT_TRUE(bn && BN_set_bit(bn, bits) && BN_sub_word(bn, 1)); // 2^bits - 1: odd
        return BigInteger::adopt(bn);
    };
    const auto record = [](const BigInteger& p, const BigInteger& q, const BigInteger& x) {
        ByteArrayWriter w;
        w.writeString("ssh-dss");
        w.writeBigInteger(p);
        w.writeBigInteger(q);
        w.writeBigInteger(BigInteger::fromUnsigned64(3));
        w.writeBigInteger(x);
        return w.toByteArray();
    };
    const struct {
        const char* name;
        std::vector<uint8_t> record;
    } cases[] = {
        {"ModulusBeyondDsaSizes", record(power(12000), power(256), power(12000))},
        {"PrivateValueLongerThanModulus", record(power(2048), power(256), power(16 * 2048))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TarnwickPrivateKeyFile file(bytes(WRITER.file(WRITER.blob(c.record, "none", PASS, std::vector<uint8_t>(8)))));
        EXPECT_EQ(outcome([&] { file.toKeyPair(PASS); }), "IO:The DSA key values are invalid");
    }
}

TEST(TarnwickPrivateKeyFileFormatTest, ContainerAndPassphraseKey) {
    const std::string begin = TarnwickPrivateKeyFile::BEGIN, end = TarnwickPrivateKeyFile::END;
    EXPECT_EQ(outcome([&] { TarnwickPrivateKeyFile f(bytes(begin + "\n")); }), "IO:Incorrect file format!");
    EXPECT_EQ(outcome([&] { TarnwickPrivateKeyFile f(bytes(begin + "\nAAAA\n")); }), "IO:Invalid file format!");
    // A body that is not Base64, or a blob cut short: not protected, and no key.
    for (const std::string body : {"AA!A", "AAAA"}) {
        SCOPED_TRACE(body);
        TarnwickPrivateKeyFile file(bytes(begin + "\n" + body + "\n" + end + "\n"));
        EXPECT_FALSE(file.isPassphraseProtected());
        EXPECT_EQ(outcome([&] { file.toKeyPair(PASS); }).substr(0, 3), "IO:");
    }
    const auto key = TarnwickPrivateKeyFile::makePassphraseKey(PASS);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), testsupport::legacyPassphraseKey(PASS));
}

} // namespace
