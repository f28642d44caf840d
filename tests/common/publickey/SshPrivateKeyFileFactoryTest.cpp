// Private key file detection over files of every format that ssh-keygen, openssl
// and puttygen write (and the vendor format from the test writer), over odd texts
// and over paths that are not key files at all.
#include "LegacyKeyFileWriters.hpp"

#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/OpenSSHPrivateKeyFile.hpp"
#include "common/publickey/SSHCOMPrivateKeyFile.hpp"
#include "common/publickey/SshPrivateKeyFileFactory.hpp"
#include "common/publickey/TarnwickPrivateKeyFile.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"

#include "KeyFileTestSupport.hpp"
#include "common/ssh/components/jce/SshKeygenSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using common::publickey::InvalidPassphraseException;
using common::publickey::OpenSSHPrivateKeyFile;
using common::publickey::SSHCOMPrivateKeyFile;
using common::publickey::SshPrivateKeyFile;
using common::publickey::SshPrivateKeyFileFactory;
using common::publickey::TarnwickPrivateKeyFile;
using common::util::IOException;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::ScratchDirectory;
using testsupport::writeFile;

namespace {

constexpr const char* PASS = "detect me";
constexpr const char* NOT_FOUND = "IO:A suitable key format could not be found!";

enum class Reader { OPENSSH, TARNWICK, SSHCOM, NONE };

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::vector<uint8_t> blobOfPubFile(const std::filesystem::path& file) {
    return testsupport::publicLineBlob(text(readFile(file)));
}

Reader readerOf(const SshPrivateKeyFile& file) {
    if (dynamic_cast<const OpenSSHPrivateKeyFile*>(&file)) return Reader::OPENSSH;
    if (dynamic_cast<const TarnwickPrivateKeyFile*>(&file)) return Reader::TARNWICK;
    if (dynamic_cast<const SSHCOMPrivateKeyFile*>(&file)) return Reader::SSHCOM;
    return Reader::NONE;
}

using testsupport::outcome;

struct ToolFile {
    const char* name;
    // Shell commands run in the scratch directory; they write "k" and, where the
    // tool gives one, the public key "k.pub". "pass" holds the passphrase.
    const char* make;
    Reader reader;
    bool encrypted;
    const char* keyPairOutcome; // "OK" when toKeyPair gives the key of k.pub
};

const ToolFile TOOL_FILES[] = {
    {"OpenSshV1", "ssh-keygen -q -t ed25519 -N '' -f k", Reader::OPENSSH, false, "OK"},
    {"OpenSshV1Encrypted", "ssh-keygen -q -t ecdsa -N \"$(cat pass)\" -a 2 -f k", Reader::OPENSSH, true, "OK"},
    {"PemRsa", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f k", Reader::OPENSSH, false, "OK"},
    {"PemRsaDekInfo", "ssh-keygen -q -t rsa -b 2048 -m PEM -N \"$(cat pass)\" -f k", Reader::OPENSSH, true, "OK"},
    {"PemDsa", "ssh-keygen -q -t dsa -m PEM -N '' -f k", Reader::OPENSSH, false, "OK"},
    {"PemEc", "ssh-keygen -q -t ecdsa -b 521 -m PEM -N \"$(cat pass)\" -f k", Reader::OPENSSH, true, "OK"},
    {"Pkcs8", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N '' -f k", Reader::OPENSSH, false,
     "Invalid:Unsupported type: PRIVATE KEY"},
    {"OpensslTraditionalDes3",
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out g.pem 2>/dev/null && "
     "openssl rsa -in g.pem -des3 -passout file:pass -traditional -out k 2>/dev/null && "
     "ssh-keygen -y -f g.pem > k.pub",
     Reader::OPENSSH, true, "OK"},
    {"PuttyOpenSsh", "puttygen -t rsa -b 2048 -o p.ppk --new-passphrase /dev/null && "
                     "puttygen p.ppk -O private-openssh --new-passphrase pass -o k && "
                     "puttygen p.ppk -O public-openssh -o k.pub",
     Reader::OPENSSH, true, "OK"},
    {"PuttySshCom", "puttygen -t rsa -b 2048 -o p.ppk --new-passphrase /dev/null && "
                    "puttygen p.ppk -O private-sshcom -o k && puttygen p.ppk -O public-openssh -o k.pub",
     Reader::SSHCOM, false, "OK"},
    {"PuttySshComEncrypted", "puttygen -t dsa -b 1024 -o p.ppk --new-passphrase /dev/null && "
                             "puttygen p.ppk -O private-sshcom --new-passphrase pass -o k && "
                             "puttygen p.ppk -O public-openssh -o k.pub",
     Reader::SSHCOM, true, "OK"},
};

TEST(SshPrivateKeyFileFactoryTest, DetectsEveryToolFormat) {
    for (const auto& c : TOOL_FILES) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        writeFile(dir / "pass", std::string(PASS));
        // puttygen keeps its random seed in PUTTYDIR (else ~/.putty): the scratch directory.
        ASSERT_TRUE(runCommand("cd '" + dir.path().string() + "' && export PUTTYDIR=\"$PWD/putty\" && { " + c.make +
                               "; } >/dev/null 2>&1"));
        // Every form of the call: bytes, stream and path.
        const auto fromBytes = SshPrivateKeyFileFactory::parse(std::span<const uint8_t>(readFile(dir / "k")));
        const auto fromStream =
            SshPrivateKeyFileFactory::parse(std::make_unique<std::ifstream>(dir / "k", std::ios::binary));
        const auto fromPath = SshPrivateKeyFileFactory::parse(dir / "k");
        for (const auto* file : {fromBytes.get(), fromStream.get(), fromPath.get()}) {
            EXPECT_EQ(readerOf(*file), c.reader);
        }
        EXPECT_EQ(fromPath->isPassphraseProtected(), c.encrypted);
        std::vector<uint8_t> publicBlob;
        const std::string got = outcome([&] {
            publicBlob = fromPath->toKeyPair(c.encrypted ? std::optional<std::string_view>(PASS) : std::nullopt)
                             .getPublicKey()
                             ->getEncoded();
        });
        EXPECT_EQ(got, c.keyPairOutcome);
        if (got == "OK") {
            EXPECT_EQ(publicBlob, blobOfPubFile(dir / "k.pub"));
        }
    }
}

TEST(SshPrivateKeyFileFactoryTest, DetectionOfOddTexts) {
    ScratchDirectory dir;
    ASSERT_TRUE(runCommand("ssh-keygen -q -t ed25519 -N '' -C c -f '" + (dir / "k").string() + "'"));
    const std::string pem = text(readFile(dir / "k"));
    const auto rfc4716 = runCommand("ssh-keygen -e -m RFC4716 -f '" + (dir / "k.pub").string() + "'");
    ASSERT_TRUE(rfc4716);
    const std::string tBegin = TarnwickPrivateKeyFile::BEGIN, tEnd = TarnwickPrivateKeyFile::END;
    const std::string sBegin = SSHCOMPrivateKeyFile::BEGIN, sEnd = SSHCOMPrivateKeyFile::END;
    const std::string body = "AAAACG5vbmU=\n"; // string "none", nothing after: enough to be detected

    const struct {
        const char* name;
        std::string text;
        Reader reader;
        std::string outcome; // of parse
    } cases[] = {
        {"Empty", "", Reader::NONE, NOT_FOUND},
        {"Rfc4716PublicKey", *rfc4716, Reader::NONE, NOT_FOUND},
        {"OneLinePublicKey", text(readFile(dir / "k.pub")), Reader::NONE, NOT_FOUND},
        {"VendorAfterOtherLines", "some\nlines first\n" + tBegin + "\n" + body + tEnd + "\n", Reader::TARNWICK, "OK"},
        {"SshComInsideLines", "x " + sBegin + " y\n" + body + sEnd + "\n", Reader::SSHCOM, "OK"},
        {"PemBeforeVendorMarkers", tBegin + "\n" + body + tEnd + "\n" + pem, Reader::OPENSSH, "OK"},
        {"SshComEndAtStart", sEnd + "\n" + sBegin + "\n" + body + sEnd + "\n", Reader::NONE, NOT_FOUND},
        {"VendorEndAtStart", tEnd + "\n" + tBegin + "\n" + body + tEnd + "\n", Reader::NONE, NOT_FOUND},
        // The markers need not be in order for detection; the reader then fails.
        {"VendorMarkersReversed", "x\n" + tEnd + "\n" + tBegin + "\n" + body, Reader::NONE,
         "IO:Invalid file format!"},
        // Five dashes make a PEM block of that type, whatever it names.
        {"FiveDashMarkers", "-----BEGIN SSH2 ENCRYPTED PRIVATE KEY-----\n" + body +
                                "-----END SSH2 ENCRYPTED PRIVATE KEY-----\n", Reader::OPENSSH, "OK"},
        {"OnlyBeginMarker", sBegin + "\n" + body, Reader::NONE, NOT_FOUND},
        {"Binary", std::string("\0\x01\xff\xfe-----", 9), Reader::NONE, NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SshPrivateKeyFile> file;
        EXPECT_EQ(outcome([&] { file = SshPrivateKeyFileFactory::parse(std::span<const uint8_t>(bytes(c.text))); }),
                  c.outcome);
        if (file) {
            EXPECT_EQ(readerOf(*file), c.reader);
        }
    }
}

TEST(SshPrivateKeyFileFactoryTest, VendorFileFromTheWriter) {
    ScratchDirectory dir;
    ASSERT_TRUE(runCommand("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f '" + (dir / "k").string() + "'"));
    BIO* bio = BIO_new_file((dir / "k").c_str(), "r");
    ASSERT_NE(bio, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(pkey, nullptr);
    common::util::ByteArrayWriter record;
    record.writeString("ssh-rsa");
    for (const char* p : {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_D})
        record.writeBigInteger(testsupport::bnParam(pkey, p));
    EVP_PKEY_free(pkey);
    const testsupport::TarnwickWriter writer{TarnwickPrivateKeyFile::COOKIE};
    writeFile(dir / "v", writer.file(writer.blob(record.toByteArray(), "3des-cbc", PASS, {})));

    const auto file = SshPrivateKeyFileFactory::parse(dir / "v");
    EXPECT_EQ(readerOf(*file), Reader::TARNWICK);
    EXPECT_TRUE(file->isPassphraseProtected());
    EXPECT_EQ(outcome([&] { file->toKeyPair("not it"); }), "Invalid:The passphrase supplied was invalid!");
    EXPECT_EQ(file->toKeyPair(PASS).getPublicKey()->getEncoded(), blobOfPubFile(dir / "k.pub"));
}

TEST(SshPrivateKeyFileFactoryTest, RefusesPathsThatAreNotSmallRegularFiles) {
    ScratchDirectory dir;
    std::filesystem::create_directory(dir / "d");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Over the cap, though it starts like a key file.
    std::string big = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    big.resize(SshPrivateKeyFileFactory::MAX_FILE_SIZE + 1, 'A');
    writeFile(dir / "big", big);
    writeFile(dir / "empty", std::string());
    std::filesystem::create_symlink(dir / "d", dir / "link-to-dir");

    const struct {
        const char* name;
        std::filesystem::path path;
        std::string outcome;
    } cases[] = {
        {"Directory", dir / "d", "IO:The key file is not a regular file"},
        {"LinkToDirectory", dir / "link-to-dir", "IO:The key file is not a regular file"},
        {"Fifo", dir / "fifo", "IO:The key file is not a regular file"},
        {"OverTheCap", dir / "big", "IO:The key file is larger than 1048576 bytes"},
        {"Empty", dir / "empty", NOT_FOUND},
        {"Missing", dir / "missing", "IO:Cannot open the key file " + (dir / "missing").string() +
                                         ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome([&] { SshPrivateKeyFileFactory::parse(c.path); }), c.outcome);
    }
    EXPECT_EQ(outcome([&] { SshPrivateKeyFileFactory::parse(std::span<const uint8_t>(bytes(big))); }),
              "IO:The key file is larger than 1048576 bytes");
    EXPECT_EQ(outcome([&] { SshPrivateKeyFileFactory::parse(std::make_unique<std::istringstream>(big)); }),
              "IO:The key file is larger than 1048576 bytes");
}

// A stream that records that it was closed (destroyed) by the parser.
class WatchedStream : public std::istringstream {
public:
    WatchedStream(const std::string& s, bool& closed) : std::istringstream(s), closed_(closed) {}
    ~WatchedStream() override { closed_ = true; }

private:
    bool& closed_;
};

TEST(SshPrivateKeyFileFactoryTest, StreamIsClosedEitherWay) {
    ScratchDirectory dir;
    ASSERT_TRUE(runCommand("ssh-keygen -q -t ed25519 -N '' -f '" + (dir / "k").string() + "'"));
    for (const std::string& content : {text(readFile(dir / "k")), std::string("no key here")}) {
        bool closed = false;
        const std::string got = outcome([&] {
            SshPrivateKeyFileFactory::parse(std::make_unique<WatchedStream>(content, closed));
        });
        EXPECT_TRUE(got == "OK" || got == NOT_FOUND) << got;
        EXPECT_TRUE(closed);
    }
}

} // namespace
