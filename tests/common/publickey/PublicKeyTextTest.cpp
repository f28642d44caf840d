// Public key text: the one-line form and RFC 4716, read and written, against
// ssh-keygen's own files and conversions.
#include "common/publickey/Base64EncodedFileFormat.hpp"
#include "common/publickey/OpenSSHPublicKeyFile.hpp"
#include "common/publickey/SECSHPublicKeyFile.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"

#include "KeyFileTestSupport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using common::publickey::Base64EncodedFileFormat;
using common::publickey::OpenSSHPublicKeyFile;
using common::publickey::SECSHPublicKeyFile;
using common::publickey::SshPublicKeyFile;
using common::publickey::SshPublicKeyFileFactory;
using common::ssh::SshException;
using common::ssh::SshIOException;
using common::util::IOException;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::ScratchDirectory;
using testsupport::writeFile;

namespace {

// Copies byte for byte and goes by the string's length, so zero bytes inside it, as in the
// UnknownKeyName blob, come through.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Expected values for one key, cut from ssh-keygen's .pub line without using the readers under
// test.
struct KeygenKey {
    std::string type;   // first token of the .pub line
    std::string base64; // second token
    std::vector<uint8_t> blob;
};

// Keys made once by ssh-keygen for the whole suite; the directory goes with the suite.
class PublicKeyTextTest : public ::testing::Test {
protected:
    // Runs once before the first test. The map's names serve both as file names in the scratch
    // directory and as the names that pub(), key() and line() take. A failed ASSERT returns at
    // once and leaves the remaining keys out of keys_.
    static void SetUpTestSuite() {
        dir_ = new ScratchDirectory();
        for (const auto& [name, args] : std::map<std::string, std::string>{
                 {"ed25519", "-t ed25519"}, {"rsa", "-t rsa -b 2048"}, {"ecdsa", "-t ecdsa -b 384"},
                 {"dsa", "-t dsa"}}) {
            const auto file = (*dir_ / name).string();
            // The empty -N keeps ssh-keygen from asking for a passphrase, and the fixed -C gives
            // the comment that EveryKeyTypeReadsFromItsPubFile expects.
            ASSERT_TRUE(runCommand("ssh-keygen -q " + args + " -N '' -C 'user@host' -f '" + file + "'"));
            std::istringstream in(text(readFile(file + ".pub")));
            // Extraction stops at blanks, so the first two tokens are taken and the comment after
            // them is left unread.
            KeygenKey key;
            in >> key.type >> key.base64;
            key.blob = *common::util::Base64::decode(key.base64);
            keys_[name] = key;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        keys_.clear();
    }

    static std::string pub(const std::string& name) { return (*dir_ / name).string() + ".pub"; }
    // at() throws for a name that was not generated, where operator[] would add an empty key and
    // let tests compare against nothing.
    static const KeygenKey& key(const std::string& name) { return keys_.at(name); }
    // The bare line, with no comment or line end, so that a case can add its own tail and know
    // exactly what follows the blob.
    static std::string line(const std::string& name) { return key(name).type + " " + key(name).base64; }

    // A pointer, so that the directory is made in SetUpTestSuite and removed in TearDownTestSuite,
    // not at program start and exit.
    static ScratchDirectory* dir_;
    static std::map<std::string, KeygenKey> keys_;
};

ScratchDirectory* PublicKeyTextTest::dir_ = nullptr;
std::map<std::string, KeygenKey> PublicKeyTextTest::keys_;

using testsupport::outcome;

// Exposes the container's reader and writer with any markers.
class Container : public Base64EncodedFileFormat {
public:
    // Made-up markers show that reading and writing depend on what the constructor is given, not
    // on the SSH2 marker text.
    Container() : Base64EncodedFileFormat("---- BEGIN X ----", "---- END X ----") {}
    using Base64EncodedFileFormat::getKeyBlob;
};

// Expected messages are spelled out in full, since the tests compare the text that outcome()
// returns: a prefix for the kind of exception, then its message.
constexpr const char* NOT_ONE_LINE =
    "The format does not appear to be an OpenSSH public key file in the format <algorithm> <base64_blob>";
constexpr const char* CORRUPT = "An error occurred parsing a public key file! Is the file corrupt?";
// What the factory reports when the text passes for neither form. The more exact message of a
// direct read does not show through it.
constexpr const char* UNIDENTIFIED = "Unable to parse key, format could not be identified";

// Each text is read twice, directly and through the factory, and both must give the blob that
// ssh-keygen wrote.
TEST_F(PublicKeyTextTest, OneLineFormsGiveTheKeyAndTheComment) {
    const KeygenKey& k = key("ed25519");
    // The Wrapped cases put a line break between these halves, inside the base64 text. The reader
    // has to join them again, whichever of the three line ends is used.
    const std::string half = k.base64.substr(0, 20), rest = k.base64.substr(20);
    // What stands before the algorithm name is passed over, even a quoted option with a blank in
    // it. In NameAsOptionToken neither the quoted "ssh-rsa" nor the token ssh-rsa-x may be taken
    // for the algorithm. Comments lose their outer blanks but keep the inner ones, so "   my  old
    // key \t" becomes "my  old  key".
    const struct {
        const char* name;
        std::string text;
        const char* comment;
    } cases[] = {
        {"WithComment", line("ed25519") + " laptop", "laptop"},
        {"WithoutComment", line("ed25519"), ""},
        {"TrailingLineEnd", line("ed25519") + "\n", ""},
        {"CommentOfSeveralWords", line("ed25519") + "   my  old  key \t", "my  old  key"},
        {"WrappedLf", k.type + " " + half + "\n" + rest + " c", "c"},
        {"WrappedCrLf", k.type + " " + half + "\r\n" + rest + " c", "c"},
        {"WrappedCr", k.type + " " + half + "\r" + rest + " c", "c"},
        {"Options", "no-pty,command=\"echo a b\" " + line("ed25519") + " c", "c"},
        {"LeadingSpaces", "  " + line("ed25519") + " c", "c"},
        {"NameAsOptionToken", "from=\"ssh-rsa\" ssh-rsa-x " + line("ed25519") + " c", "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(OpenSSHPublicKeyFile::isFormatted(bytes(c.text)));
        OpenSSHPublicKeyFile file(bytes(c.text));
        const auto publicKey = file.toPublicKey();
        EXPECT_EQ(publicKey->getAlgorithm(), "ssh-ed25519");
        EXPECT_EQ(publicKey->getEncoded(), k.blob);
        EXPECT_EQ(file.getComment(), c.comment);
        // toString gives back the text as it was read, with options, line breaks and outer blanks,
        // and not a line rebuilt from the key.
        EXPECT_EQ(file.toString(), c.text);
        auto parsed = SshPublicKeyFileFactory::parse(bytes(c.text));
        // The factory returns the base type, so the cast is what shows that it chose the one-line
        // reader.
        ASSERT_NE(dynamic_cast<OpenSSHPublicKeyFile*>(parsed.get()), nullptr);
        EXPECT_EQ(parsed->toPublicKey()->getEncoded(), k.blob);
    }
}

TEST_F(PublicKeyTextTest, EveryKeyTypeReadsFromItsPubFile) {
    for (const char* name : {"ed25519", "rsa", "ecdsa", "dsa"}) {
        SCOPED_TRACE(name);
        auto file = SshPublicKeyFileFactory::parse(readFile(pub(name)));
        const auto publicKey = file->toPublicKey();
        EXPECT_EQ(publicKey->getEncoded(), key(name).blob);
        // The name written in the blob is the one to compare with the .pub token here, so the test
        // asks for the encoding algorithm.
        EXPECT_EQ(publicKey->getEncodingAlgorithm(), key(name).type);
        // A cast to a reference throws if the factory chose another class, which fails the test
        // without a separate check.
        EXPECT_EQ(dynamic_cast<OpenSSHPublicKeyFile&>(*file).getComment(), "user@host");
    }
}

// Refusals come at two stages. Text that does not fit the one-line pattern gives an "IO:" error,
// and the factory words it in its own way. Text that fits but holds no usable key gives an
// "SshIO:" error on both paths. "ssh-ed25519 " belongs to the second kind, because nothing after
// the blank still counts as a blob text.
TEST_F(PublicKeyTextTest, OneLineRefusals) {
    const std::string b64 = key("ed25519").base64;
    const struct {
        const char* name;
        std::string text;
        std::string direct; // toPublicKey on the text
        std::string parsed; // SshPublicKeyFileFactory::parse on the text
    } cases[] = {
        {"AlgorithmAlone", "ssh-ed25519", "IO:" + std::string(NOT_ONE_LINE), "IO:" + std::string(UNIDENTIFIED)},
        {"AlgorithmAndSpace", "ssh-ed25519 ", "SshIO:", "SshIO:"},
        {"UnknownAlgorithm", "ssh-foo " + b64, "IO:" + std::string(NOT_ONE_LINE), "IO:" + std::string(UNIDENTIFIED)},
        {"TabSeparated", "ssh-ed25519\t" + b64, "IO:" + std::string(NOT_ONE_LINE), "IO:" + std::string(UNIDENTIFIED)},
        {"ExclamationMark", "ssh-ed25519 AAAA!AAA c",
         "IO:Public key blob does not appear to be base64 encoded data", "IO:" + std::string(UNIDENTIFIED)},
        // Two spaces: an empty blob text matches the pattern and fails in the key.
        {"TwoSpaces", "ssh-ed25519  " + b64, "SshIO:", "SshIO:"},
        // The blob's own name differs from the algorithm token: the key refuses it.
        {"NameMismatch", "ssh-ed25519 " + key("rsa").base64, "SshIO:", "SshIO:"},
        {"Empty", "", "IO:" + std::string(NOT_ONE_LINE), "IO:" + std::string(UNIDENTIFIED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside outcome(), so the constructor must accept even the empty text; the refusal
        // has to come from toPublicKey.
        OpenSSHPublicKeyFile file(bytes(c.text));
        const std::string direct = outcome([&] { file.toPublicKey(); });
        // The parsed file is dropped on purpose: a bad blob must be refused by parse itself and
        // not first by a later toPublicKey.
        const std::string parsed = outcome([&] { SshPublicKeyFileFactory::parse(bytes(c.text)); });
        // Compares only as many characters as are expected. "SshIO:" therefore checks six
        // characters, the kind of error, and leaves the message open.
        EXPECT_EQ(direct.substr(0, c.direct.size()), c.direct) << direct;
        EXPECT_EQ(parsed.substr(0, c.parsed.size()), c.parsed) << parsed;
        // An empty expectation would match anything, success included; this still demands a
        // failure.
        EXPECT_NE(direct, "OK");
    }
}

// Shows what the pattern lets through, which is more than proper base64. Whole groups of four
// pass, and a shorter rest passes if one or two '=' close it: "AA==" fits, but so do "A=", "=" and
// no text at all. "AAA" lacks the padding, "A===" has three signs, "AAA==" is one character too
// long and "AA=A" goes on after the sign. The '-' and '_' of the URL alphabet are refused.
TEST(PublicKeyTextPatternTest, BlobTextMustBeBase64) {
    const struct {
        const char* blob;
        bool formatted;
    } cases[] = {
        {"AAAA", true}, {"AAAAAAAA", true}, {"AAA=", true}, {"AA==", true}, {"A=", true},
        {"=", true},    {"==", true},       {"", true},     {"AAA", false}, {"A===", false},
        {"AAA==", false}, {"AA=A", false},  {"AAAA-", false}, {"AA_A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blob);
        // The known name in front and the " c" behind leave the blob text as the only thing that
        // varies. No key is decoded, so short blobs will do.
        EXPECT_EQ(OpenSSHPublicKeyFile::isFormatted(bytes("ssh-rsa " + std::string(c.blob) + " c")), c.formatted);
    }
}

// Writes each key as one line and lets ssh-keygen judge the result, so an error shared by our
// reader and writer cannot hide.
TEST_F(PublicKeyTextTest, WrittenOneLineIsReadBySshKeygen) {
    for (const char* name : {"ed25519", "rsa", "ecdsa", "dsa"}) {
        SCOPED_TRACE(name);
        const auto publicKey = SshPublicKeyFileFactory::parse(readFile(pub(name)))->toPublicKey();
        const std::string expected = key(name).type + " " + key(name).base64;
        // No trailing space for an empty or blank comment, nor any line end.
        EXPECT_EQ(OpenSSHPublicKeyFile(*publicKey, "").toString(), expected);
        EXPECT_EQ(OpenSSHPublicKeyFile(*publicKey, "  ").toString(), expected);
        // A comment that is not blank is written as given after the separating space. The leading
        // blank of " my key" therefore makes two spaces in the line.
        const OpenSSHPublicKeyFile written(*publicKey, " my key");
        EXPECT_EQ(written.toString(), expected + "  my key");

        const auto file = *dir_ / (std::string(name) + "-ours.pub");
        // toString ends without a line end, so the file gets one here.
        writeFile(file, written.toString() + "\n");
        const auto ours = runCommand("ssh-keygen -l -E sha256 -f '" + file.string() + "'");
        const auto theirs = runCommand("ssh-keygen -l -E sha256 -f '" + pub(name) + "'");
        ASSERT_TRUE(ours && theirs);
        // "<bits> SHA256:<hash> <comment> (<TYPE>)": same bits and hash.
        EXPECT_EQ(ours->substr(0, ours->find(' ', ours->find(' ') + 1)),
                  theirs->substr(0, theirs->find(' ', theirs->find(' ') + 1)));
        // Also ties getFingerprint to ssh-keygen's output: the default fingerprint must appear
        // there literally, in the SHA256 form asked for with -E.
        EXPECT_NE(ours->find(publicKey->getFingerprint()), std::string::npos);
    }
}

// Goes full circle for each key type: ssh-keygen exports, we read and write, ssh-keygen imports,
// and we read our own text once more.
TEST_F(PublicKeyTextTest, Rfc4716RoundTripsWithSshKeygen) {
    for (const char* name : {"ed25519", "rsa", "ecdsa", "dsa"}) {
        SCOPED_TRACE(name);
        const auto exported = runCommand("ssh-keygen -e -m RFC4716 -f '" + pub(name) + "'");
        ASSERT_TRUE(exported);
        auto parsed = SshPublicKeyFileFactory::parse(bytes(*exported));
        auto* secsh = dynamic_cast<SECSHPublicKeyFile*>(parsed.get());
        ASSERT_NE(secsh, nullptr);
        EXPECT_EQ(secsh->toPublicKey()->getEncoded(), key(name).blob);
        // ssh-keygen quotes its comment; the quotes stay in the value.
        const auto comment = secsh->getHeaderValue("Comment");
        ASSERT_TRUE(comment);
        EXPECT_EQ(comment->front(), '"');
        EXPECT_EQ(comment->back(), '"');

        // Our text back through ssh-keygen -i gives the original key.
        const std::string ours = secsh->toString();
        // The comment must be the first header and still open with its quote, so the writer
        // neither strips quotes nor adds a second pair.
        EXPECT_TRUE(ours.starts_with("---- BEGIN SSH2 PUBLIC KEY ----\nComment: \""));
        EXPECT_TRUE(ours.ends_with("\n---- END SSH2 PUBLIC KEY ----\n"));
        const auto file = *dir_ / (std::string(name) + ".rfc4716");
        writeFile(file, ours);
        const auto imported = runCommand("ssh-keygen -i -m RFC4716 -f '" + file.string() + "'");
        ASSERT_TRUE(imported);
        // Only the line end is cut off. The import has to give type and blob alone, which is why
        // it is compared with line() and not with the .pub file.
        EXPECT_EQ(imported->substr(0, imported->find_last_not_of("\n") + 1), line(name));
        // And ours reads back to the same text.
        EXPECT_EQ(SshPublicKeyFileFactory::parse(bytes(ours))->toString(), ours);
    }
}

// Blanks around a line are dropped, and a header is split at its first ": ", so "Comment: a: b"
// has the value "a: b". A backslash at the line end joins the next line without its indent: the
// blank before the backslash is the one left in "a long comment". "Comment:x" has no blank after
// the colon and ends in the same error as bad base64.
TEST_F(PublicKeyTextTest, Rfc4716ContainerEdges) {
    const std::string body = common::util::Base64::encodeBytes(key("ed25519").blob, false);
    const std::string begin = "---- BEGIN SSH2 PUBLIC KEY ----", end = "---- END SSH2 PUBLIC KEY ----";
    // The EndsIn cases put the end marker before the begin marker. Both are present, so the marker
    // test passes, and the reader then runs out of lines. Where that happens decides the message:
    // "Invalid" in the body, "Incorrect" in the headers or a continuation. The blob in
    // UnknownKeyName needs its explicit size of 7, the four length bytes and "abc", because a
    // plain literal would end at the first zero.
    const struct {
        const char* name;
        std::string text;
        std::string outcome;
        std::map<std::string, std::string> headers;
    } cases[] = {
        {"Plain", begin + "\n" + body + "\n" + end + "\n", "OK", {}},
        {"CrLfAndIndent", begin + "\r\n  Subject: me \r\n " + body + "\r\n" + end, "OK", {{"Subject", "me"}}},
        {"ContinuedHeader", begin + "\nComment: \"a long \\\n  comment\"\nx-tag: 1\n" + body + "\n" + end + "\n", "OK",
         {{"Comment", "\"a long comment\""}, {"x-tag", "1"}}},
        {"LaterHeaderReplaces", begin + "\nComment: one\nComment: two\n" + body + "\n" + end + "\n", "OK",
         {{"Comment", "two"}}},
        {"ValueWithColonSpace", begin + "\nComment: a: b\n" + body + "\n" + end + "\n", "OK", {{"Comment", "a: b"}}},
        {"TextAroundMarkers", "junk " + begin + "\n" + body + "\nx " + end + " \n", "OK", {}},
        {"HeaderWithoutSpace", begin + "\nComment:x\n" + body + "\n" + end + "\n", "IO:" + std::string(CORRUPT), {}},
        {"EndRightAfterBegin", begin + "\n" + end + "\n", "IO:Invalid file format!", {}},
        {"EndsInBody", "x\n" + end + "\n" + begin + "\n" + body + "\n", "IO:Invalid file format!", {}},
        {"EndsInHeaders", "x\n" + end + "\n" + begin + "\nComment: a\n", "IO:Incorrect file format!", {}},
        {"EndsInContinuation", "x\n" + end + "\n" + begin + "\nComment: a\\", "IO:Incorrect file format!", {}},
        {"BeginNotAtLineEnd", begin + " x\n" + body + "\n" + end + "\n", "IO:Incorrect file format!", {}},
        {"BodyNotBase64", begin + "\nAA!A\n" + end + "\n", "IO:" + std::string(CORRUPT), {}},
        {"UnknownKeyName", begin + "\n" + common::util::Base64::encodeBytes(bytes(std::string("\0\0\0\3abc", 7)), false) +
                               "\n" + end + "\n", "SshIO:abc is not supported", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SshPublicKeyFile> file;
        // Here the whole outcome is compared, not a prefix. If parse throws, file stays null and
        // the case ends at the next line.
        EXPECT_EQ(outcome([&] { file = SshPublicKeyFileFactory::parse(bytes(c.text)); }), c.outcome);
        if (!file) continue;
        auto& secsh = dynamic_cast<SECSHPublicKeyFile&>(*file);
        EXPECT_EQ(secsh.toPublicKey()->getEncoded(), key("ed25519").blob);
        // The count catches headers that should not be there; the loop after it checks just the
        // expected ones.
        EXPECT_EQ(secsh.getHeaders().size(), c.headers.size());
        for (const auto& [name, value] : c.headers) EXPECT_EQ(secsh.getHeaderValue(name), value) << name;
    }
}

TEST_F(PublicKeyTextTest, ParsePrefersRfc4716WhenBothFormsOccur) {
    const auto exported = runCommand("ssh-keygen -e -m RFC4716 -f '" + pub("rsa") + "'");
    ASSERT_TRUE(exported);
    // Two different keys, so the blob tells which form was read. The one-line key stands first,
    // which shows that the choice does not go by position; to the RFC 4716 reader it is just text
    // before the begin marker.
    const auto parsed = SshPublicKeyFileFactory::parse(bytes(line("ed25519") + " c\n" + *exported));
    ASSERT_NE(dynamic_cast<SECSHPublicKeyFile*>(parsed.get()), nullptr);
    EXPECT_EQ(parsed->toPublicKey()->getEncoded(), key("rsa").blob);
}

// Checks the writer's exact text, line breaks included, and then that the reader undoes it.
TEST(PublicKeyTextContainerTest, WritesBodyLinesAndCutsLongHeaders) {
    Container container;
    // 48 bytes are 16 groups of three, and each gives four characters: 64 in all, with no padding.
    // The size check below guards this, since the empty line expected after the body depends on
    // it.
    const std::vector<uint8_t> blob48(48, 0xab);
    const std::string b64 = common::util::Base64::encodeBytes(blob48, true);
    ASSERT_EQ(b64.size(), 64u);
    // A body that fills its line exactly leaves an empty line before the end marker.
    EXPECT_EQ(text(container.formatKey(blob48)), "---- BEGIN X ----\n" + b64 + "\n\n---- END X ----\n");

    // "Comment: " takes 9 characters, so the value has 141 and the whole header 150. It is cut
    // into 70, 70 and 10, and a backslash ends each piece but the last. The 70 counts the name but
    // not the backslash.
    const std::string value(150 - std::string("Comment: ").size(), 'v');
    container.setHeaderValue("Comment", value);
    container.setHeaderValue("Short", "s");
    // Three bytes encode to "AQID", far less than a full line, so no empty line stands before the
    // end marker this time.
    const std::vector<uint8_t> blob3{1, 2, 3};
    const std::string written = text(container.formatKey(blob3));
    const std::string full = "Comment: " + value;
    EXPECT_EQ(written, "---- BEGIN X ----\n" + full.substr(0, 70) + "\\\n" + full.substr(70, 70) + "\\\n" +
                           full.substr(140) + "\nShort: s\nAQID\n---- END X ----\n");

    // What was written reads back: the same headers and blob.
    Container reader;
    const auto blob = reader.getKeyBlob(bytes(written));
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::vector<uint8_t>(blob->begin(), blob->end()), blob3);
    // Equal headers mean that the three pieces of the long value were joined without losing or
    // adding a character.
    EXPECT_EQ(reader.getHeaders(), container.getHeaders());
}

// The test asks whether both markers occur, not in which order, so Reversed passes. An end marker
// at the very start is refused, even if another follows later. That is why the EndsIn cases of
// Rfc4716ContainerEdges begin with "x\n", and why NoBegin has an "x": it must fail for the missing
// begin marker alone.
TEST(PublicKeyTextContainerTest, MarkerTest) {
    const struct {
        const char* name;
        const char* text;
        bool formatted;
    } cases[] = {
        {"InOrder", "---- BEGIN X ----\nAAAA\n---- END X ----\n", true},
        {"Reversed", "x\n---- END X ----\n---- BEGIN X ----\n", true},
        {"EndFirstAtStart", "---- END X ----\n---- BEGIN X ----\n---- END X ----\n", false},
        {"NoEnd", "---- BEGIN X ----\nAAAA\n", false},
        {"NoBegin", "x ---- END X ----\n", false},
        {"Empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64EncodedFileFormat::isFormatted(bytes(c.text), "---- BEGIN X ----", "---- END X ----"),
                  c.formatted);
    }
}

// Calls the decoder directly, to check the reason code that a comparison of messages does not
// reach.
TEST(PublicKeyTextBlobTest, UnknownBlobNameIsNotSupported) {
    common::util::ByteArrayWriter w;
    w.writeString("ssh-nothing");
    // An empty field after the name. The blob is well formed that far, so the name is what must
    // cause the refusal.
    w.writeInt(0);
    try {
        SshPublicKeyFileFactory::decodeSSH2PublicKey(w.toByteArray());
        FAIL() << "decoded";
    } catch (const SshIOException& e) {
        // The error is wrapped: the message and the reason are read from the inner SshException,
        // not from the I/O exception that carries it.
        EXPECT_STREQ(e.getRealException().what(), "ssh-nothing is not supported");
        EXPECT_EQ(e.getRealException().getReason(), SshException::UNSUPPORTED_ALGORITHM);
    }
}

} // namespace
