// Key files written by ssh-keygen, openssl and puttygen, generated in a scratch
// directory: each must give the public key the tool itself derives, and a private
// key whose signatures that public key verifies.
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/OpenSSHPrivateKeyFile.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/ssh/components/jce/SshKeygenSupport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

using common::publickey::InvalidPassphraseException;
using common::publickey::OpenSSHPrivateKeyFile;
using common::publickey::SshPublicKeyFileFactory;
using testsupport::haveCommand;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::ScratchDirectory;

namespace {

constexpr const char* PASS = "s3cret pass";

enum class Tool { SSH_KEYGEN, OPENSSL, PUTTYGEN };

struct KeyFileKind {
    const char* name;
    Tool tool;
    // Shell commands run in the scratch directory; they write the key file "k".
    // "{P}" stands for the quoted passphrase; puttygen reads it from the file "pass".
    const char* generate;
    bool encrypted;
    const char* firstLine;
};

const KeyFileKind KINDS[] = {
    // ssh-keygen, openssh-key-v1.
    {"Ed25519Plain", Tool::SSH_KEYGEN, "ssh-keygen -q -t ed25519 -N '' -C c -f k", false,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"Ed25519DefaultBcrypt", Tool::SSH_KEYGEN, "ssh-keygen -q -t ed25519 -N {P} -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"Ecdsa256Plain", Tool::SSH_KEYGEN, "ssh-keygen -q -t ecdsa -b 256 -N '' -C c -f k", false,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"Ecdsa384Rounds2", Tool::SSH_KEYGEN, "ssh-keygen -q -t ecdsa -b 384 -N {P} -a 2 -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"Ecdsa521Rounds1", Tool::SSH_KEYGEN, "ssh-keygen -q -t ecdsa -b 521 -N {P} -a 1 -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"RsaPlain", Tool::SSH_KEYGEN, "ssh-keygen -q -t rsa -b 2048 -N '' -C c -f k", false,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"RsaRounds3", Tool::SSH_KEYGEN, "ssh-keygen -q -t rsa -b 2048 -N {P} -a 3 -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"DsaPlain", Tool::SSH_KEYGEN, "ssh-keygen -q -t dsa -N '' -C c -f k", false,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"DsaRounds1", Tool::SSH_KEYGEN, "ssh-keygen -q -t dsa -N {P} -a 1 -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    // Every cipher ssh-keygen offers for the private section.
    {"CipherAes128Ctr", Tool::SSH_KEYGEN, "ssh-keygen -q -t ed25519 -N {P} -a 1 -Z aes128-ctr -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"CipherAes192Ctr", Tool::SSH_KEYGEN, "ssh-keygen -q -t ed25519 -N {P} -a 1 -Z aes192-ctr -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"CipherAes128Cbc", Tool::SSH_KEYGEN, "ssh-keygen -q -t ed25519 -N {P} -a 1 -Z aes128-cbc -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"CipherAes192Cbc", Tool::SSH_KEYGEN, "ssh-keygen -q -t ecdsa -N {P} -a 1 -Z aes192-cbc -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"CipherAes256Cbc", Tool::SSH_KEYGEN, "ssh-keygen -q -t ed25519 -N {P} -a 1 -Z aes256-cbc -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"Cipher3DesCbc", Tool::SSH_KEYGEN, "ssh-keygen -q -t ed25519 -N {P} -a 1 -Z 3des-cbc -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"CipherAes128Gcm", Tool::SSH_KEYGEN,
     "ssh-keygen -q -t ed25519 -N {P} -a 1 -Z aes128-gcm@openssh.com -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"CipherAes256Gcm", Tool::SSH_KEYGEN,
     "ssh-keygen -q -t ecdsa -N {P} -a 1 -Z aes256-gcm@openssh.com -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"CipherChaCha20Poly1305", Tool::SSH_KEYGEN,
     "ssh-keygen -q -t ed25519 -N {P} -a 1 -Z chacha20-poly1305@openssh.com -C c -f k", true,
     "-----BEGIN OPENSSH PRIVATE KEY-----"},
    // ssh-keygen, PEM.
    {"PemRsaPlain", Tool::SSH_KEYGEN, "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C c -f k", false,
     "-----BEGIN RSA PRIVATE KEY-----"},
    {"PemRsaAes128", Tool::SSH_KEYGEN, "ssh-keygen -q -t rsa -b 2048 -m PEM -N {P} -C c -f k", true,
     "-----BEGIN RSA PRIVATE KEY-----"},
    {"PemDsaAes128", Tool::SSH_KEYGEN, "ssh-keygen -q -t dsa -m PEM -N {P} -C c -f k", true,
     "-----BEGIN DSA PRIVATE KEY-----"},
    {"PemEcdsaPlain", Tool::SSH_KEYGEN, "ssh-keygen -q -t ecdsa -b 521 -m PEM -N '' -C c -f k", false,
     "-----BEGIN EC PRIVATE KEY-----"},
    {"PemEcdsaAes128", Tool::SSH_KEYGEN, "ssh-keygen -q -t ecdsa -b 256 -m PEM -N {P} -C c -f k", true,
     "-----BEGIN EC PRIVATE KEY-----"},
    // openssl's traditional forms.
    {"OpensslRsaAes128", Tool::OPENSSL,
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out g.pem 2>/dev/null && "
     "openssl pkey -in g.pem -traditional -aes128 -passout pass:{P} -out k",
     true, "-----BEGIN RSA PRIVATE KEY-----"},
    {"OpensslRsaDes3", Tool::OPENSSL,
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out g.pem 2>/dev/null && "
     "openssl pkey -in g.pem -traditional -des3 -passout pass:{P} -out k",
     true, "-----BEGIN RSA PRIVATE KEY-----"},
    {"OpensslDsaDes3", Tool::OPENSSL,
     "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out p.pem 2>/dev/null && "
     "openssl genpkey -paramfile p.pem -out g.pem && openssl pkey -in g.pem -traditional -des3 -passout pass:{P} -out k",
     true, "-----BEGIN DSA PRIVATE KEY-----"},
    {"OpensslEc384Des3", Tool::OPENSSL,
     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -pkeyopt ec_param_enc:named_curve -out g.pem && "
     "openssl pkey -in g.pem -traditional -des3 -passout pass:{P} -out k",
     true, "-----BEGIN EC PRIVATE KEY-----"},
    {"OpensslEc256Aes128", Tool::OPENSSL,
     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve -out g.pem && "
     "openssl pkey -in g.pem -traditional -aes128 -passout pass:{P} -out k",
     true, "-----BEGIN EC PRIVATE KEY-----"},
    // puttygen's exports.
    {"PuttyRsaDes3", Tool::PUTTYGEN,
     "puttygen -q -t rsa -b 2048 -o k.ppk --new-passphrase /dev/null && "
     "puttygen k.ppk -O private-openssh --new-passphrase pass -o k",
     true, "-----BEGIN RSA PRIVATE KEY-----"},
    {"PuttyEcdsaDes3", Tool::PUTTYGEN,
     "puttygen -q -t ecdsa -b 256 -o k.ppk --new-passphrase /dev/null && "
     "puttygen k.ppk -O private-openssh --new-passphrase pass -o k",
     true, "-----BEGIN EC PRIVATE KEY-----"},
    {"PuttyEd448Plain", Tool::PUTTYGEN,
     "puttygen -q -t ed448 -o k.ppk --new-passphrase /dev/null && "
     "puttygen k.ppk -O private-openssh-new --new-passphrase /dev/null -o k",
     false, "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"PuttyEd448Bcrypt", Tool::PUTTYGEN,
     "puttygen -q -t ed448 -o k.ppk --new-passphrase /dev/null && "
     "puttygen k.ppk -O private-openssh-new --new-passphrase pass -o k",
     true, "-----BEGIN OPENSSH PRIVATE KEY-----"},
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::string inDirectory(const ScratchDirectory& dir, const std::string& command) {
    // puttygen keeps its random seed in PUTTYDIR (else ~/.putty): the scratch directory.
    return "cd '" + dir.path().string() + "' && export PUTTYDIR=\"$PWD/putty\" && { " + command + "; } </dev/null";
}

// The key blob of the tool's own one-line public key of "k".
std::optional<std::vector<uint8_t>> toolPublicBlob(const ScratchDirectory& dir, Tool tool, bool encrypted) {
    std::optional<std::string> line;
    if (tool == Tool::PUTTYGEN) {
        if (!runCommand(inDirectory(dir, "puttygen k.ppk -O public-openssh -o k.pub"))) return std::nullopt;
        const auto bytes = readFile(dir / "k.pub");
        line = std::string(bytes.begin(), bytes.end());
    } else {
        line = runCommand(inDirectory(dir, std::string("ssh-keygen -y -f k -P ") +
                                               (encrypted ? std::string("'") + PASS + "'" : "''")));
    }
    if (!line) return std::nullopt;
    return testsupport::blobOfPublicKeyLine(*line);
}

} // namespace

TEST(OpenSSHPrivateKeyFileCorpusTest, ReadsWhatTheToolsWrite) {
    for (const char* tool : {"ssh-keygen", "openssl", "puttygen"})
        if (!haveCommand(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::vector<uint8_t> challenge = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

    for (const auto& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        ScratchDirectory dir;
        testsupport::writeFile(dir / "pass", std::string(PASS));
        const std::string command = replaceAll(kind.generate, "{P}", std::string("'") + PASS + "'");
        ASSERT_TRUE(runCommand(inDirectory(dir, command + " >/dev/null"))) << command;
        const auto file = readFile(dir / "k");
        ASSERT_EQ(std::string(file.begin(), file.begin() + std::string(kind.firstLine).size()), kind.firstLine);
        const auto expectedBlob = toolPublicBlob(dir, kind.tool, kind.encrypted);
        ASSERT_TRUE(expectedBlob);

        ASSERT_TRUE(OpenSSHPrivateKeyFile::isFormatted(file));
        OpenSSHPrivateKeyFile keyFile(file);
        EXPECT_EQ(keyFile.isPassphraseProtected(), kind.encrypted);
        try {
            const auto pair = keyFile.toKeyPair(std::string(PASS));
            ASSERT_TRUE(pair.getPublicKey() && pair.getPrivateKey());
            EXPECT_EQ(pair.getPublicKey()->getEncoded(), *expectedBlob);
            // The tool's own public key verifies what our private key signs.
            const auto toolKey = SshPublicKeyFileFactory::decodeSSH2PublicKey(*expectedBlob);
            const std::string algorithm = toolKey->getSigningAlgorithm();
            EXPECT_TRUE(toolKey->verifySignature(pair.sign(nullptr, algorithm, challenge), challenge));
            // The object works again from its bytes: a second call gives the same key.
            EXPECT_EQ(keyFile.toKeyPair(std::string(PASS)).getPublicKey()->getEncoded(), *expectedBlob);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
        if (kind.encrypted)
            EXPECT_THROW(keyFile.toKeyPair(std::string("wrong ") + PASS), InvalidPassphraseException);
        else
            EXPECT_NO_THROW(keyFile.toKeyPair(std::nullopt));
    }
}
