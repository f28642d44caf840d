// The PEM block reader, and every refusal of the private key reader with its error.
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/OpenSSHPrivateKeyFile.hpp"
#include "common/publickey/PEM.hpp"
#include "common/publickey/PEMReader.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/HexSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

using common::publickey::InvalidPassphraseException;
using common::publickey::OpenSSHPrivateKeyFile;
using common::publickey::PEM;
using common::publickey::PEMReader;
using common::util::ByteArrayWriter;
using common::util::IllegalArgumentException;
using common::util::IOException;
using testsupport::fromHex;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::ScratchDirectory;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string hexOf(const common::util::SecureBytes& b) { return testsupport::toHex({b.data(), b.size()}); }

std::string pemBlock(const std::string& type, const std::vector<uint8_t>& payload, const std::string& headers = "") {
    return "-----BEGIN " + type + "-----\n" + headers + common::util::Base64::encodeBytes(payload, false) +
           "\n-----END " + type + "-----\n";
}

// An openssh-key-v1 payload; the caller writes what follows the KDF options.
std::vector<uint8_t> v1Payload(const std::string& cipher, const std::string& kdf,
                               const std::function<void(ByteArrayWriter&)>& rest) {
    ByteArrayWriter w;
    w.write(bytes("openssh-key-v1"));
    w.write(0);
    w.writeString(cipher, "UTF-8");
    w.writeString(kdf, "UTF-8");
    ByteArrayWriter options;
    if (kdf == "bcrypt") {
        options.writeBinaryString(bytes("0123456789abcdef"));
        options.writeInt(1);
    }
    w.writeBinaryString(options.array());
    rest(w);
    return w.toByteArray();
}

// What toKeyPair throws, with its message: "Invalid:" for InvalidPassphraseException,
// "IO:" for IOException, "OK" when it returns.
std::string outcome(const std::string& text, std::optional<std::string_view> passphrase) {
    try {
        OpenSSHPrivateKeyFile(bytes(text)).toKeyPair(passphrase);
        return "OK";
    } catch (const InvalidPassphraseException& e) {
        return std::string("Invalid:") + e.what();
    } catch (const IOException& e) {
        return std::string("IO:") + e.what();
    }
}

} // namespace

TEST(PEMReaderTest, ReadsBlocks) {
    const struct {
        const char* name;
        const char* text;
        const char* type;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* payloadHex;
    } cases[] = {
        {"TextBeforeIgnored", "junk line\nmore: junk\n-----BEGIN RSA PRIVATE KEY-----\nAQID\n-----END RSA PRIVATE KEY-----\n",
         "RSA PRIVATE KEY", {}, "01 02 03"},
        {"IndentedBoundariesAndBody", "  -----BEGIN X-----  \r\n  AQ\r\n  ID  \r\n -----END X-----", "X", {}, "01 02 03"},
        {"EmptyType", "-----BEGIN -----\nAQID\n", "", {}, "01 02 03"},
        {"EncryptedLayout",
         "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
         "\nAQID\n-----END RSA PRIVATE KEY-----\n",
         "RSA PRIVATE KEY",
         {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00112233445566778899AABBCCDDEEFF"}}, "01 02 03"},
        {"ContinuedHeader", "-----BEGIN X-----\nComment:  first \\\n   second  \n\nAQID\n", "X",
         {{"Comment", "first second"}}, "01 02 03"},
        {"EmptyHeaderValueAndLaterWins", "-----BEGIN X-----\nA:\nB: 1\nB: 2\nAQID\n", "X", {{"A", ""}, {"B", "2"}},
         "01 02 03"},
        {"MissingEndAccepted", "-----BEGIN X-----\nAQID", "X", {}, "01 02 03"},
        {"OldMacLineEnds", "-----BEGIN X-----\rAQ\rID\r-----END X-----\r", "X", {}, "01 02 03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PEMReader reader{std::string_view(c.text)};
        ASSERT_TRUE(reader.getType());
        EXPECT_EQ(*reader.getType(), c.type);
        EXPECT_EQ(reader.getHeader(), (std::map<std::string, std::string>(c.headers.begin(), c.headers.end())));
        EXPECT_EQ(hexOf(reader.getPayload()), c.payloadHex);
    }
}

TEST(PEMReaderTest, RefusesMalformedText) {
    const struct {
        const char* name;
        const char* text;
        const char* message;
    } cases[] = {
        {"EndBeforeBegin", "x\n-----END RSA PRIVATE KEY-----\n", "Invalid PEM boundary at line 2"},
        {"NoBoundary", "just text\n",
         "The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or -----BEGIN DSA"},
        {"EndsInHeaders", "-----BEGIN X-----\nA: b\n",
         "The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or -----BEGIN DSA"},
        {"EndsInContinuedHeader", "-----BEGIN X-----\nA: b\\\n",
         "The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or -----BEGIN DSA"},
        {"OtherEndType", "-----BEGIN RSA PRIVATE KEY-----\nAQID\n-----END DSA PRIVATE KEY-----\n",
         "Invalid PEM end boundary at line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PEMReader reader{std::string_view(c.text)};
            ADD_FAILURE() << "accepted";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A body that is not Base64 reads, and fails when the payload is used.
    PEMReader spoiled{std::string_view("-----BEGIN X-----\n-----BEGIN not base64\n")};
    EXPECT_THROW(spoiled.getPayload(), IOException);
}

TEST(PEMReaderTest, DecryptsDekInfoLikeOpenssl) {
    // openssl enc with -K/-iv gives the reference ciphertext for a key from getKeyFromPassphrase.
    ScratchDirectory dir;
    const std::vector<uint8_t> plain(32, 0x5a);
    testsupport::writeFile(dir / "plain", plain);
    const struct {
        const char* name;
        const char* dekCipher;
        const char* opensslCipher;
        const char* iv;
        std::size_t keyLength;
    } cases[] = {
        {"Aes128", "AES-128-CBC", "aes-128-cbc", "00112233445566778899aabbccddeeff", 16},
        {"Des3LowerCaseName", "des-ede3-cbc", "des-ede3-cbc", "0011223344556677", 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = PEM::getKeyFromPassphrase("pw", fromHex(c.iv), c.keyLength);
        std::string keyHex = testsupport::toHex({key.data(), key.size()});
        keyHex.erase(std::remove(keyHex.begin(), keyHex.end(), ' '), keyHex.end());
        ASSERT_TRUE(runCommand("openssl enc -" + std::string(c.opensslCipher) + " -nopad -K " + keyHex + " -iv " +
                               c.iv + " -in '" + (dir / "plain").string() + "' -out '" + (dir / "enc").string() + "'"));
        const std::string text = pemBlock("X", readFile(dir / "enc"),
                                          std::string("DEK-Info: ") + c.dekCipher + "," + c.iv + "\n\n");
        PEMReader reader(text);
        const auto decrypted = reader.decryptPayload("pw");
        EXPECT_EQ(std::vector<uint8_t>(decrypted.begin(), decrypted.end()), plain);
    }
    // EVP_BytesToKey with MD5: D1 = MD5(pass || salt), D2 = MD5(D1 || pass || salt).
    const auto salt = fromHex("0102030405060708");
    const auto key = PEM::getKeyFromPassphrase(std::nullopt, fromHex("0102030405060708ffff"), 24);
    std::vector<uint8_t> d1(16), d2(16);
    EVP_Digest(salt.data(), salt.size(), d1.data(), nullptr, EVP_md5(), nullptr);
    std::vector<uint8_t> second = d1;
    second.insert(second.end(), salt.begin(), salt.end());
    EVP_Digest(second.data(), second.size(), d2.data(), nullptr, EVP_md5(), nullptr);
    d1.insert(d1.end(), d2.begin(), d2.begin() + 8);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), d1);
}

TEST(PEMReaderTest, RefusesBadDekInfo) {
    const std::vector<uint8_t> payload(16, 1);
    const std::string plain = pemBlock("X", payload, "dek-info: AES-128-CBC,00\n\n");
    EXPECT_EQ(PEMReader(plain).decryptPayload("x").size(), 16u); // header names are case-sensitive
    const struct {
        const char* name;
        const char* value;
        bool unsupported;
    } cases[] = {
        {"Aes256", "AES-256-CBC,00112233445566778899aabbccddeeff", true},
        {"NoComma", "AES-128-CBC", false},
        {"OddIv", "AES-128-CBC,001", false},
        {"NotHex", "AES-128-CBC,zz112233445566778899aabbccddeeff", false},
        {"ShortSalt", "DES-EDE3-CBC,00112233", false},
        {"AesIvShorterThanBlock", "AES-128-CBC,0011223344556677", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PEMReader reader(pemBlock("X", payload, std::string("DEK-Info: ") + c.value + "\n\n"));
        if (c.unsupported) {
            try {
                reader.decryptPayload("x");
                ADD_FAILURE() << "accepted";
            } catch (const IOException& e) {
                EXPECT_STREQ(e.what(), "Unsupported passphrase algorithm: AES-256-CBC");
            }
        } else {
            EXPECT_THROW(reader.decryptPayload("x"), IllegalArgumentException);
        }
    }
}

TEST(OpenSSHPrivateKeyFileTest, RefusesBrokenOpenSshStructures) {
    const auto noKeys = [](ByteArrayWriter& w) { w.writeInt(0); };
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        std::optional<std::string> passphrase;
        const char* expected;
    } cases[] = {
        {"BadMagic", bytes("openssh-key-v2"), std::nullopt,
         "Invalid:common::util::IOException: Unexpected key format openssh-key-v2"},
        {"UnknownKdf", v1Payload("aes256-ctr", "scrypt", noKeys), "p",
         "Invalid:common::util::IOException: Unsupported KDF type scrypt"},
        {"CipherWithoutKdf", v1Payload("aes256-ctr", "none", noKeys), "p",
         "Invalid:common::util::IOException: The key file names a cipher but no key derivation"},
        {"BcryptWithoutPassphrase", v1Payload("aes256-ctr", "bcrypt", noKeys), std::nullopt,
         "Invalid:The passphrase supplied was invalid!"},
        {"BcryptEmptyPassphrase", v1Payload("aes256-ctr", "bcrypt", noKeys), "",
         "Invalid:common::util::IllegalArgumentException: Invalid pass, salt or key."},
        {"UnknownCipher", v1Payload("rot13", "bcrypt", noKeys), "p",
         "Invalid:common::ssh::SshException: rot13 is not supported"},
        {"NoKeys", v1Payload("none", "none", noKeys), std::nullopt,
         "Invalid:common::util::IOException: The key file holds no keys"},
        {"NegativeKeyCount", v1Payload("none", "none", [](ByteArrayWriter& w) { w.writeInt(0xFFFFFFFF); }),
         std::nullopt, "Invalid:common::util::IOException: The key file holds no keys"},
        {"UnknownPublicKeyType",
         v1Payload("none", "none",
                   [](ByteArrayWriter& w) {
                       w.writeInt(1);
                       ByteArrayWriter blob;
                       blob.writeString("ssh-unknown", "UTF-8");
                       w.writeBinaryString(blob.array());
                   }),
         std::nullopt, "Invalid:ssh-unknown is not supported"},
        {"LengthBeyondData", v1Payload("none", "none",
                                        [](ByteArrayWriter& w) {
                                            w.writeInt(1);
                                            w.writeInt(1000);
                                        }),
         std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = pemBlock("OPENSSH PRIVATE KEY", c.payload);
        const std::string got = outcome(text, c.passphrase);
        if (c.expected)
            EXPECT_EQ(got, c.expected);
        else
            EXPECT_EQ(got.rfind("Invalid:common::util::IOException: ", 0), 0u) << got;
    }
}

TEST(OpenSSHPrivateKeyFileTest, PassphraseProtection) {
    const struct {
        const char* name;
        std::string text;
        bool expected;
    } cases[] = {
        {"OpenSshNone", pemBlock("OPENSSH PRIVATE KEY", v1Payload("none", "none", [](ByteArrayWriter&) {})), false},
        {"OpenSshAes256CtrWhateverKdf",
         pemBlock("OPENSSH PRIVATE KEY", v1Payload("aes256-ctr", "none", [](ByteArrayWriter&) {})), true},
        {"OpenSshCutInCipherName", pemBlock("OPENSSH PRIVATE KEY", bytes(std::string("openssh-key-v1") + '\0' +
                                                                         std::string("\0\0\0\x20" "aes", 7))),
         true},
        {"OpenSshWithoutMagicNoDekInfo", pemBlock("OPENSSH PRIVATE KEY", bytes("something else")), false},
        {"PemPlain", pemBlock("RSA PRIVATE KEY", bytes("abc")), false},
        {"PemDekInfo", pemBlock("EC PRIVATE KEY", std::vector<uint8_t>(16), "DEK-Info: AES-128-CBC,00\n\n"), true},
        {"BodyNotBase64", "-----BEGIN OPENSSH PRIVATE KEY-----\n%%%%\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenSSHPrivateKeyFile(bytes(c.text)).isPassphraseProtected(), c.expected);
    }
}

TEST(OpenSSHPrivateKeyFileTest, DetectionAndPemStructureErrors) {
    EXPECT_FALSE(OpenSSHPrivateKeyFile::isFormatted(bytes("ssh-ed25519 AAAA comment\n")));
    EXPECT_THROW(OpenSSHPrivateKeyFile(bytes("no key here")), IOException);
    std::string big = pemBlock("RSA PRIVATE KEY", bytes("abc"));
    big.resize(OpenSSHPrivateKeyFile::MAX_FILE_SIZE + 1, '\n');
    EXPECT_FALSE(OpenSSHPrivateKeyFile::isFormatted(bytes(big)));

    // SEQUENCE { INTEGER 1, OCTET STRING 01, [0] { OID 1.3.132.0.10 }, [1] { BIT STRING 00 04 } }
    const auto secp256k1 = fromHex("30 12 02 01 01 04 01 01 a0 07 06 05 2b 81 04 00 0a a1 03 03 01 00");
    // The same without [0] and [1].
    const auto bare = fromHex("30 06 02 01 01 04 01 01");
    const struct {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"Pkcs8", pemBlock("PRIVATE KEY", bytes("x")), "Invalid:Unsupported type: PRIVATE KEY"},
        {"EncryptedPkcs8", pemBlock("ENCRYPTED PRIVATE KEY", bytes("x")),
         "Invalid:Unsupported type: ENCRYPTED PRIVATE KEY"},
        {"EcParametersFirst", pemBlock("EC PARAMETERS", fromHex("06 08 2a 86 48 ce 3d 03 01 07")) +
                                  pemBlock("EC PRIVATE KEY", bare),
         "Invalid:Unsupported type: EC PARAMETERS"},
        {"EcUnknownCurve", pemBlock("EC PRIVATE KEY", secp256k1), "Invalid:Unsupported OID 1.3.132.0.10"},
        {"EcWithoutCurve", pemBlock("EC PRIVATE KEY", bare), nullptr},
        {"RsaNotDer", pemBlock("RSA PRIVATE KEY", bytes("abc")),
         "Invalid:Assertion failed, next byte value is 61 instead of asserted 30"},
        {"RsaCutShort", pemBlock("RSA PRIVATE KEY", fromHex("30 82 01 00 02 01 00 02 81")), nullptr},
        {"BadBase64", "-----BEGIN RSA PRIVATE KEY-----\n%%%%\n", "IO:The PEM body is not valid Base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = outcome(c.text, std::nullopt);
        if (c.expected)
            EXPECT_EQ(got, c.expected);
        else
            EXPECT_EQ(got.rfind("Invalid:", 0), 0u) << got;
    }
}

TEST(OpenSSHPrivateKeyFileTest, RefusesDamagedAndMisusedToolFiles) {
    if (!testsupport::haveCommand("ssh-keygen") || !testsupport::haveCommand("openssl"))
        GTEST_SKIP() << "ssh-keygen and openssl are needed";
    ScratchDirectory dir;
    const auto generate = [&](const std::string& name, const std::string& command) {
        EXPECT_TRUE(runCommand("cd '" + dir.path().string() + "' && " + command + " >/dev/null 2>&1")) << command;
        const auto b = readFile(dir / name);
        return std::string(b.begin(), b.end());
    };
    const std::string ctr = generate("ctr", "ssh-keygen -q -t ed25519 -N pw -a 1 -f ctr");
    const std::string gcm = generate("gcm", "ssh-keygen -q -t ed25519 -N pw -a 1 -Z aes256-gcm@openssh.com -f gcm");
    const std::string chacha =
        generate("cc", "ssh-keygen -q -t ed25519 -N pw -a 1 -Z chacha20-poly1305@openssh.com -f cc");
    const std::string plain = generate("plain", "ssh-keygen -q -t ed25519 -N '' -f plain");
    const std::string pemEc = generate("ec", "ssh-keygen -q -t ecdsa -m PEM -N pass1 -f ec");
    const std::string aes256 = generate(
        "a256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out g.pem && "
                "openssl pkey -in g.pem -traditional -aes256 -passout pass:pw -out a256");
    const std::string pkcs8 = generate("p8", "ssh-keygen -q -t ecdsa -m PKCS8 -N '' -f p8");
    const std::string ecParams = generate("ecp", "openssl ecparam -name prime256v1 -genkey -out ecp");

    // The openssh-key-v1 payload with one byte changed, and cut short.
    const auto reencode = [](const std::string& text, const std::function<void(std::vector<uint8_t>&)>& change) {
        PEMReader reader(text);
        std::vector<uint8_t> payload(reader.getPayload().begin(), reader.getPayload().end());
        change(payload);
        return pemBlock("OPENSSH PRIVATE KEY", payload);
    };
    // In the unencrypted Ed25519 section the key type is followed by the public
    // string (4 + 32 bytes) and the private string, whose first bytes are the seed.
    const std::string seedChanged = reencode(plain, [](std::vector<uint8_t>& p) {
        const std::string marker = "ssh-ed25519";
        const auto last = std::search(p.rbegin(), p.rend(), marker.rbegin(), marker.rend());
        const std::size_t typeEnd = p.size() - static_cast<std::size_t>(last - p.rbegin());
        p[typeEnd + 4 + 32 + 4] ^= 1; // first byte of the seed, after the public string
    });
    const std::string cut = reencode(ctr, [](std::vector<uint8_t>& p) { p.resize(p.size() - 40); });
    const std::string tagChanged = reencode(gcm, [](std::vector<uint8_t>& p) { p.back() ^= 1; });

    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> passphrase;
        const char* expected; // null: InvalidPassphraseException with any message
    } cases[] = {
        {"WrongPassphraseCtr", ctr, "wrong", "Invalid:The passphrase supplied was invalid!"},
        {"WrongPassphraseGcm", gcm, "wrong", "Invalid:The passphrase supplied was invalid!"},
        {"WrongPassphraseChaCha", chacha, "wrong", "Invalid:The passphrase supplied was invalid!"},
        {"NoPassphrase", ctr, std::nullopt, "Invalid:The passphrase supplied was invalid!"},
        {"GcmTagChanged", tagChanged, "pw", "Invalid:The passphrase supplied was invalid!"},
        {"PrivateSeedChanged", seedChanged, std::nullopt, "Invalid:The private key does not match its public key"},
        {"Truncated", cut, "pw", nullptr},
        {"WrongPassphrasePemAes128", pemEc, "wrong", nullptr},
        {"NoPassphrasePemAes128", pemEc, std::nullopt, nullptr},
        {"Aes256DekInfo", aes256, "pw", "IO:Unsupported passphrase algorithm: AES-256-CBC"},
        {"Pkcs8FromSshKeygen", pkcs8, std::nullopt, "Invalid:Unsupported type: PRIVATE KEY"},
        {"EcParametersBlockFirst", ecParams, std::nullopt, "Invalid:Unsupported type: EC PARAMETERS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = outcome(c.text, c.passphrase);
        if (c.expected)
            EXPECT_EQ(got, c.expected);
        else
            EXPECT_EQ(got.rfind("Invalid:", 0), 0u) << got;
    }
    EXPECT_EQ(outcome(ctr, "pw"), "OK");
    EXPECT_EQ(outcome(plain, "anything"), "OK");
}

TEST(OpenSSHPrivateKeyFileTest, TwoKeysGiveTheSecondPair) {
    if (!testsupport::haveCommand("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is needed";
    ScratchDirectory dir;
    ASSERT_TRUE(runCommand("cd '" + dir.path().string() +
                           "' && ssh-keygen -q -t ed25519 -N '' -f a && ssh-keygen -q -t ecdsa -N '' -f b"));
    // The public blob and the key fields (type to comment) of a one-key file.
    const auto parts = [&](const std::string& name) {
        const auto file = readFile(dir / name);
        PEMReader reader(std::string(file.begin(), file.end()));
        common::util::ByteArrayReader r(reader.getPayload());
        r.skip(15);
        for (int i = 0; i < 3; ++i) r.readBinaryString(); // cipher, KDF, options
        r.readInt();
        const auto blob = r.readBinaryString();
        const auto section = r.readBinaryString();
        common::util::ByteArrayReader s(section);
        s.readInt();
        s.readInt();
        const std::size_t start = s.position();
        const int strings = name == "a" ? 4 : 5; // type, fields..., comment
        for (int i = 0; i < strings; ++i) s.readBinaryString();
        return std::make_pair(blob, std::vector<uint8_t>(section.begin() + start, section.begin() + s.position()));
    };
    const auto [blobA, keyA] = parts("a");
    const auto [blobB, keyB] = parts("b");
    const auto payload = v1Payload("none", "none", [&](ByteArrayWriter& w) {
        w.writeInt(2);
        w.writeBinaryString(blobA);
        w.writeBinaryString(blobB);
        ByteArrayWriter section;
        section.writeInt(7);
        section.writeInt(7);
        section.write(keyA);
        section.write(keyB);
        w.writeBinaryString(section.array());
    });
    const auto pair = OpenSSHPrivateKeyFile(bytes(pemBlock("OPENSSH PRIVATE KEY", payload))).toKeyPair(std::nullopt);
    EXPECT_EQ(pair.getPublicKey()->getEncoded(), blobB);
    EXPECT_EQ(pair.getPublicKey()->getAlgorithm(), "ecdsa-sha2-nistp256");
}
