// SSH.COM private key files as puttygen exports them, with and without a
// passphrase, checked against puttygen's own public key; and edited copies that
// the reader must refuse with the right error.
#include "LegacyKeyFileWriters.hpp"

#include "common/publickey/Base64EncodedFileFormat.hpp"
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/SSHCOMPrivateKeyFile.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"

#include "KeyFileTestSupport.hpp"
#include "common/ssh/components/jce/SshKeygenSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using common::publickey::Base64EncodedFileFormat;
using common::publickey::InvalidPassphraseException;
using common::publickey::SSHCOMPrivateKeyFile;
using common::util::IOException;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::ScratchDirectory;
using testsupport::SshComBlob;

namespace {

// The blank inside shows that the passphrase is used whole and not cut at a word.
constexpr const char* PASS = "pass word";

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Gets at the raw blob between the ssh.com markers without interpreting it, so that a test can
// take it apart, change a field and write it back.
class BlobReader : public Base64EncodedFileFormat {
public:
    BlobReader() : Base64EncodedFileFormat(SSHCOMPrivateKeyFile::BEGIN, SSHCOMPrivateKeyFile::END) {}
    std::vector<uint8_t> blob(const std::vector<uint8_t>& text) {
        auto b = getKeyBlob(text);
        // Throwing fails the test with a clear message, where reading an empty result would be
        // undefined.
        if (!b) throw std::runtime_error("no blob");
        return {b->begin(), b->end()};
    }
};

// One key in the forms puttygen gives. The two private files must both lead to publicBlob, which
// does not come from the reader under test.
struct Exported {
    std::vector<uint8_t> plain;
    std::vector<uint8_t> encrypted;
    std::vector<uint8_t> publicBlob; // from puttygen -O public-openssh
};

class SSHCOMPrivateKeyFileTest : public ::testing::Test {
protected:
    // Makes each key once as an unencrypted .ppk and derives the other files from it, so they all
    // hold the same key.
    static void SetUpTestSuite() {
        dir_ = new ScratchDirectory();
        // puttygen takes a new passphrase from a file. It is written without a line end, to match
        // PASS exactly.
        testsupport::writeFile(*dir_ / "pass", std::string(PASS));
        for (const auto& [name, args] : std::map<std::string, std::string>{{"rsa", "-t rsa -b 2048"},
                                                                            {"dsa", "-t dsa -b 1024"}}) {
            const std::string base = (*dir_ / name).string();
            // Opens a shell quote and leaves it open. Each use adds a suffix and the closing
            // quote, so q + ".ppk'" becomes '<directory>/rsa.ppk'; a use without that last quote
            // would break the command.
            const std::string q = "'" + base;
            // puttygen keeps its random seed in PUTTYDIR (else ~/.putty): the scratch directory.
            const std::string puttygen = "PUTTYDIR='" + (*dir_ / "putty").string() + "' puttygen ";
            // /dev/null reads as an empty passphrase, so puttygen does not stop to ask for one.
            // The -C text is the comment checked later in the encrypted file's header.
            ASSERT_TRUE(runCommand(puttygen + args + " -C putty-" + name + " -o " + q +
                                   ".ppk' --new-passphrase /dev/null 2>&1"));
            ASSERT_TRUE(runCommand(puttygen + q + ".ppk' -O private-sshcom -o " + q + ".plain' 2>&1"));
            ASSERT_TRUE(runCommand(puttygen + q + ".ppk' -O private-sshcom --new-passphrase '" +
                                   (*dir_ / "pass").string() + "' -o " + q + ".enc' 2>&1"));
            ASSERT_TRUE(runCommand(puttygen + q + ".ppk' -O public-openssh -o " + q + ".pub' 2>&1"));
            Exported e{readFile(base + ".plain"), readFile(base + ".enc"), {}};
            const auto pubText = readFile(base + ".pub");
            e.publicBlob = testsupport::publicLineBlob(std::string(pubText.begin(), pubText.end()));
            exported_[name] = e;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        exported_.clear();
    }
    static const Exported& exported(const std::string& name) { return exported_.at(name); }

    static ScratchDirectory* dir_;
    static std::map<std::string, Exported> exported_;
};

ScratchDirectory* SSHCOMPrivateKeyFileTest::dir_ = nullptr;
std::map<std::string, Exported> SSHCOMPrivateKeyFileTest::exported_;

using testsupport::outcome;

// An equal public key says nothing about the private half. Signing with one and verifying with the
// other shows that they belong together. DATA includes the literal's closing zero, 13 bytes, the
// same on both sides.
void expectPairSigns(const common::ssh::components::SshKeyPair& pair) {
    static constexpr uint8_t DATA[] = "data to sign";
    const auto& publicKey = pair.getPublicKey();
    const auto signature = pair.sign(publicKey.get(), publicKey->getSigningAlgorithm(), DATA);
    EXPECT_TRUE(publicKey->verifySignature(signature, DATA));
}

// Reads each key from its plain and its encrypted file. Both must give puttygen's public key and a
// pair that works.
TEST_F(SSHCOMPrivateKeyFileTest, PuttygenExportsGiveThePuttygenPublicKey) {
    for (const char* name : {"rsa", "dsa"}) {
        const Exported& e = exported(name);
        {
            SCOPED_TRACE(std::string(name) + " plain");
            SSHCOMPrivateKeyFile file(e.plain);
            EXPECT_FALSE(file.isPassphraseProtected());
            // Without encryption the passphrase is never used.
            for (const std::optional<std::string_view> passphrase : {std::optional<std::string_view>{}, {"any"}}) {
                const auto pair = file.toKeyPair(passphrase);
                EXPECT_EQ(pair.getPublicKey()->getEncoded(), e.publicBlob);
                expectPairSigns(pair);
            }
        }
        {
            SCOPED_TRACE(std::string(name) + " encrypted");
            SSHCOMPrivateKeyFile file(e.encrypted);
            EXPECT_TRUE(file.isPassphraseProtected());
            // A wrong and a missing passphrase give the same error, so a caller can react to both
            // by asking again.
            EXPECT_EQ(outcome([&] { file.toKeyPair("wrong"); }), "Invalid:The passphrase supplied was invalid!");
            EXPECT_EQ(outcome([&] { file.toKeyPair(std::nullopt); }), "Invalid:The passphrase supplied was invalid!");
            // The object is not changed by a failure: the right passphrase still works.
            const auto pair = file.toKeyPair(PASS);
            EXPECT_EQ(pair.getPublicKey()->getEncoded(), e.publicBlob);
            expectPairSigns(pair);
            // The header value keeps the quotes that puttygen wrote around it.
            EXPECT_EQ(file.getHeaderValue("Comment"), "\"putty-" + std::string(name) + "\"");
        }
    }
}

// Each case changes one field of a good file, writes it out again and expects one exact error. The
// Unchanged case shows that taking apart and rewriting does no harm, so the other refusals are due
// to the edits.
TEST_F(SSHCOMPrivateKeyFileTest, EditedFilesAreRefused) {
    BlobReader reader;
    const SshComBlob rsaPlain = SshComBlob::read(reader.blob(exported("rsa").plain));
    const SshComBlob rsaEnc = SshComBlob::read(reader.blob(exported("rsa").encrypted));
    const SshComBlob dsaPlain = SshComBlob::read(reader.blob(exported("dsa").plain));
    // Where d starts in RSA key data: skipped length, then mpint32 e.
    const std::size_t eBits = (std::size_t{rsaPlain.data[4]} << 24) | (std::size_t{rsaPlain.data[5]} << 16) |
                              (std::size_t{rsaPlain.data[6]} << 8) | rsaPlain.data[7];
    // The four bytes after the skipped length give the size of e in bits, high byte first. Rounded
    // up to bytes, an e of 17 bits takes 3, so d starts at 8 + 3 + 4 = 15, where the last 4 step
    // over d's own bit count.
    const std::size_t dStart = 8 + (eBits + 7) / 8 + 4;

    const struct {
        const char* name;
        SshComBlob base;
        std::function<void(SshComBlob&)> edit;
        // What the file must say of itself before any decryption. It goes by the exact cipher
        // name: with "3DES-CBC" the data is still encrypted, yet the answer is false and toKeyPair
        // refuses the name.
        bool isProtected;
        // Damage in a plain file is reported as a bad format. In an encrypted one a changed byte
        // cannot be told from a wrong passphrase, so it is reported as that. Cutting 3 bytes off
        // whole 8-byte blocks is noticed earlier, by the cipher.
        std::string outcome;
    } cases[] = {
        {"WrongMagic", rsaPlain, [](SshComBlob& b) { b.magic = 0x3f6ff9ea; }, false,
         "IO:Invalid ssh.com key! Magic number not found"},
        {"UpperCaseCipher", rsaEnc, [](SshComBlob& b) { b.cipher = "3DES-CBC"; }, false,
         "IO:Unsupported cipher type 3DES-CBC in ssh.com private key"},
        {"OtherCipher", rsaPlain, [](SshComBlob& b) { b.cipher = "aes128-cbc"; }, false,
         "IO:Unsupported cipher type aes128-cbc in ssh.com private key"},
        {"DsaFlagOne", dsaPlain, [](SshComBlob& b) { b.data[7] = 1; }, false, "IO:Bad SSH.com private key format!"},
        {"UnknownKeyType", rsaPlain, [](SshComBlob& b) { b.keyType = "if-modn{encrypt{rsa}}"; }, false,
         "IO:Bad SSH.com private key format!"},
        {"TruncatedKeyData", rsaPlain, [](SshComBlob& b) { b.data.resize(20); }, false,
         "IO:Bad SSH.com private key format!"},
        {"EncryptedNotWholeBlocks", rsaEnc, [](SshComBlob& b) { b.data.resize(b.data.size() - 3); }, true,
         "IO:Illegal block size in CBC cipher transform"},
        // Numbers that still form keys, but not a pair: refused, never returned.
        {"GarbledPrivateExponent", rsaPlain, [&](SshComBlob& b) { b.data[dStart + 5] ^= 0x40; }, false,
         "IO:Bad SSH.com private key format!"},
        {"GarbledPrivateExponentEncrypted", rsaEnc, [&](SshComBlob& b) { b.data[dStart + 9] ^= 0x40; }, true,
         "Invalid:The passphrase supplied was invalid!"},
        {"Unchanged", rsaPlain, [](SshComBlob&) {}, false, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the table is const and the edit changes its argument in place.
        SshComBlob blob = c.base;
        c.edit(blob);
        // Built outside outcome(): the markers are intact, so the constructor must accept every
        // edited blob and leave the refusal to toKeyPair.
        SSHCOMPrivateKeyFile file(bytes(blob.file()));
        EXPECT_EQ(file.isPassphraseProtected(), c.isProtected);
        // PASS is right for the encrypted files and ignored by the plain ones, so no error here
        // comes from the passphrase given.
        EXPECT_EQ(outcome([&] { file.toKeyPair(PASS); }), c.outcome);
    }
}

// Whatever follows n in the key data may be absent. The pair has to be built from e, d and n
// alone.
TEST_F(SSHCOMPrivateKeyFileTest, RsaNeedsOnlyTheFirstThreeNumbers) {
    BlobReader reader;
    SshComBlob blob = SshComBlob::read(reader.blob(exported("rsa").plain));
    // Cut the key data right after e, d and n.
    common::util::ByteArrayReader r(blob.data, 4, blob.data.size());
    for (int i = 0; i < 3; ++i) r.readMPINT32();
    blob.data.resize(r.position());
    SSHCOMPrivateKeyFile file(bytes(blob.file()));
    EXPECT_EQ(file.toKeyPair(std::nullopt).getPublicKey()->getEncoded(), exported("rsa").publicBlob);
}

TEST(SSHCOMPrivateKeyFileFormatTest, MarkersAndPassphraseKey) {
    // A begin marker with no end marker is refused in the constructor already, before any key is
    // asked for.
    EXPECT_EQ(outcome([] { SSHCOMPrivateKeyFile file(bytes("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nAAAA\n")); }),
              "IO:Key is not formatted in the ssh.com format");
    const auto key = SSHCOMPrivateKeyFile::makePassphraseKey(PASS);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), testsupport::legacyPassphraseKey(PASS));
    // No passphrase gives the same key as an empty one. An encrypted file read without a
    // passphrase is therefore tried and refused like one with a wrong passphrase.
    const auto empty = SSHCOMPrivateKeyFile::makePassphraseKey(std::nullopt);
    EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.end()), testsupport::legacyPassphraseKey(""));
}

} // namespace
