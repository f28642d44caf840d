// OpenSSH certificates made by ssh-keygen -s for every key type and authority
// type, held against what ssh-keygen -L shows of them; and certificates built
// here (signed with OpenSSL keys) for the cases ssh-keygen will not make.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/publickey/OpenSshCertificate.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/jce/OpenSshEcdsaCertificate.hpp"
#include "common/ssh/components/jce/OpenSshEd25519Certificate.hpp"
#include "common/ssh/components/jce/OpenSshRsaCertificate.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"
#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/Errors.hpp"
#include "SshKeygenSupport.hpp"

namespace {

using common::publickey::CertificateExtension;
using common::publickey::DefaultCertificateExtension;
using common::publickey::NamedCertificateExtension;
using common::publickey::OpenSshCertificate;
using common::publickey::SshPublicKeyFileFactory;
using common::publickey::StringCertificateExtension;
using common::ssh::SshException;
using common::ssh::SshIOException;
using common::ssh::SshKeyFingerprint;
using common::ssh::components::SshPublicKey;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using namespace common::ssh::components::jce;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t FOREVER = ~uint64_t{0};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The blob of a public line, or of a .pub file.
Bytes blobOfFile(const std::filesystem::path& file) {
    const auto text = testsupport::readFile(file);
    return testsupport::blobOfPublicKeyLine(std::string(text.begin(), text.end())).value();
}

std::string sh(const std::string& command) {
    const auto out = testsupport::runCommand(command);
    if (!out) throw std::runtime_error("failed: " + command);
    return *out;
}

// The decoded certificate; the failure's own messages, outermost first, when it
// is refused. Traces written to standard error are swallowed.
struct Decoded {
    std::unique_ptr<SshPublicKey> key;
    std::vector<std::string> failure;
    OpenSshCertificate* certificate() const { return dynamic_cast<OpenSshCertificate*>(key.get()); }
    bool mentions(const std::string& text) const {
        for (const auto& message : failure)
            if (message.find(text) != std::string::npos) return true;
        return false;
    }
};

std::vector<std::string> messagesOf(std::exception_ptr error) {
    std::vector<std::string> out;
    for (int depth = 0; error && depth < 16; ++depth) {
        try {
            std::rethrow_exception(error);
        } catch (const SshIOException& e) {
            error = std::make_exception_ptr(e.getRealException()); // no message of its own
        } catch (const SshException& e) {
            out.emplace_back(e.what());
            error = common::util::causeOf(e);
        } catch (const std::nested_exception& e) {
            out.emplace_back(common::util::messageOf(std::current_exception()).value_or(""));
            error = e.nested_ptr();
        } catch (const std::exception& e) {
            out.emplace_back(e.what());
            error = nullptr;
        }
    }
    return out;
}

Decoded decodeQuietly(std::span<const uint8_t> blob) {
    Decoded out;
    testing::internal::CaptureStderr();
    try {
        out.key = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    } catch (const std::exception&) {
        out.failure = messagesOf(std::current_exception());
    }
    testing::internal::GetCapturedStderr();
    return out;
}

Decoded initQuietly(SshPublicKey& key, std::span<const uint8_t> blob) {
    Decoded out;
    testing::internal::CaptureStderr();
    try {
        key.init(blob, 0, blob.size());
    } catch (const std::exception&) {
        out.failure = messagesOf(std::current_exception());
    }
    testing::internal::GetCapturedStderr();
    return out;
}

// True only for a signature that verifies; a refusal of any kind is false.
bool accepts(const SshPublicKey& key, std::span<const uint8_t> signature, std::span<const uint8_t> data) {
    try {
        return key.verifySignature(signature, data);
    } catch (const SshException&) {
        return false;
    }
}

// --- What ssh-keygen -L prints, rebuilt from the decoded fields --------------

std::string kindOf(const std::string& algorithm) {
    if (algorithm.starts_with("ssh-rsa") || algorithm.starts_with("rsa-sha2")) return "RSA";
    if (algorithm.starts_with("ecdsa")) return "ECDSA";
    if (algorithm.starts_with("ssh-ed25519")) return "ED25519";
    if (algorithm.starts_with("ssh-dss")) return "DSA";
    return "?";
}

std::string utc(uint64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

std::string listingOf(const OpenSshCertificate& c) {
    std::ostringstream out;
    out << "Type: " << c.getEncodingAlgorithm() << (c.isUserCertificate() ? " user" : " host") << " certificate\n";
    out << "Public key: " << kindOf(c.getEncodingAlgorithm()) << "-CERT " << c.getFingerprint() << "\n";
    ByteArrayReader signature(c.getSignature());
    out << "Signing CA: " << kindOf(c.getSignedBy()->getAlgorithm()) << " "
        << SshKeyFingerprint::getFingerprint(c.getSignedBy()->getEncoded(), "SHA256") << " (using "
        << signature.readString() << ")\n";
    out << "Key ID: \"" << c.getKeyId() << "\"\n";
    out << "Serial: " << c.getSerial().value() << "\n";
    if (c.getValidAfter().value() == 0 && c.getValidBefore().value() == FOREVER)
        out << "Valid: forever\n";
    else if (c.getValidAfter().value() == 0)
        out << "Valid: before " << utc(c.getValidBefore().value()) << "\n";
    else if (c.getValidBefore().value() == FOREVER)
        out << "Valid: after " << utc(c.getValidAfter().value()) << "\n";
    else
        out << "Valid: from " << utc(c.getValidAfter().value()) << " to " << utc(c.getValidBefore().value()) << "\n";
    const auto list = [&out](const char* title, const std::vector<std::string>& entries) {
        out << title << ":" << (entries.empty() ? " (none)" : "") << "\n";
        for (const auto& entry : entries) out << "    " << entry << "\n";
    };
    list("Principals", c.getPrincipals());
    // Names ssh-keygen does not know: a flag, or the data in hex.
    const auto unknown = [](const common::publickey::EncodedExtension& e) {
        const Bytes data = e.getData().value_or(Bytes{});
        if (data.empty()) return e.getName() + " UNKNOWN FLAG OPTION";
        std::string hex;
        for (const uint8_t b : data) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return e.getName() + " UNKNOWN OPTION: " + hex + " (len " + std::to_string(data.size()) + ")";
    };
    std::vector<std::string> options;
    for (const auto& option : c.getCriticalOptions()) {
        const bool known = option.getName() == "force-command" || option.getName() == "source-address";
        options.push_back(known ? option.getName() + " " + option.getStringValue().value_or("?") : unknown(option));
    }
    list("Critical Options", options);
    std::vector<std::string> extensions;
    for (const auto& extension : c.getExtensions())
        extensions.push_back(dynamic_cast<const NamedCertificateExtension*>(extension.get()) ? extension->getName()
                                                                                           : unknown(*extension));
    list("Extensions", extensions);
    return out.str();
}

// ssh-keygen -L in UTC, less the file line, with the indentation made even.
std::string sshKeygenListing(const std::filesystem::path& certificate) {
    std::istringstream in(sh("TZ=UTC ssh-keygen -L -f '" + certificate.string() + "'"));
    std::ostringstream out;
    std::string line;
    std::getline(in, line); // "<file>:"
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        auto text = line.substr(first);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << (first > 8 ? "    " : "") << text << "\n";
    }
    return out.str();
}

// The blob again from the decoded fields.
Bytes reencode(const OpenSshCertificate& c) {
    ByteArrayWriter out;
    out.writeString(c.getEncodingAlgorithm());
    out.writeBinaryString(c.getNonce());
    const auto inner = c.getCertifiedKey()->getEncoded();
    ByteArrayReader skip(inner);
    skip.readBinaryStringView();
    out.write(std::span<const uint8_t>(inner).subspan(skip.position()));
    c.encodeCertificate(out);
    c.encodeSignature(out);
    return out.toByteArray();
}

// --- Keys made once by ssh-keygen ------------------------------------------

struct KeySpec {
    const char* name;
    const char* type;
    int bits;
};

const KeySpec SUBJECTS[] = {
    {"rsa", "rsa", 2048},          {"ecdsa256", "ecdsa", 256}, {"ecdsa384", "ecdsa", 384},
    {"ecdsa521", "ecdsa", 521},    {"ed25519", "ed25519", 0},
};

struct AuthoritySpec {
    const char* key;       // one of the keys above, or "dsa"
    const char* algorithm; // ssh-keygen -t for the signature, or empty for its default
    const char* expected;  // the signature name in the certificate
};

const AuthoritySpec AUTHORITIES[] = {
    {"rsa", "", "rsa-sha2-512"},
    {"rsa", "rsa-sha2-256", "rsa-sha2-256"},
    {"ecdsa256", "", "ecdsa-sha2-nistp256"},
    {"ecdsa384", "", "ecdsa-sha2-nistp384"},
    {"ecdsa521", "", "ecdsa-sha2-nistp521"},
    {"ed25519", "", "ssh-ed25519"},
    {"dsa", "", "ssh-dss"},
};

class OpenSshCertificateTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveCommand("ssh-keygen")) return;
        dir_ = new testsupport::ScratchDirectory();
        for (const auto& spec : SUBJECTS) generate(std::string("ca-") + spec.name, spec.type, spec.bits);
        for (const auto& spec : SUBJECTS) generate(spec.name, spec.type, spec.bits);
        // DSA only as an authority, while ssh-keygen still makes DSA keys.
        haveDsa_ = generate("ca-dsa", "dsa", 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "ssh-keygen is not installed";
    }

    static bool generate(const std::string& name, const std::string& type, int bits, const std::string& extra = "") {
        const std::string size = bits ? " -b " + std::to_string(bits) : "";
        return testsupport::runCommand("ssh-keygen -q -t " + type + size + extra + " -N '' -C '' -f '" + (*dir_ / name).string() +
                                       "' 2>/dev/null")
            .has_value();
    }
    static std::filesystem::path file(const std::string& name) { return *dir_ / name; }

    // ssh-keygen -s with the given options; the path of the certificate.
    static std::filesystem::path certify(const std::string& subject, const AuthoritySpec& ca, const std::string& options) {
        const auto target = file("cert-" + subject + "-" + ca.key + "-" + ca.algorithm);
        std::filesystem::copy_file(file(subject + ".pub"), target.string() + ".pub",
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string algorithm = *ca.algorithm ? std::string(" -t ") + ca.algorithm : "";
        sh("TZ=UTC ssh-keygen -q -s '" + file(std::string("ca-") + ca.key).string() + "'" + algorithm + " " + options +
           " '" + target.string() + ".pub' 2>&1");
        return target.string() + "-cert.pub";
    }

    static inline testsupport::ScratchDirectory* dir_ = nullptr;
    static inline bool haveDsa_ = false;
};

const std::string USER_OPTIONS = "-I 'user key of alice' -n alice,bob,alice -V 20240101000000:20350102030405 -z 4242 "
                                 "-O force-command='/bin/echo hi there' -O source-address=10.0.0.0/8,::1 -O no-pty";
const std::string HOST_OPTIONS = "-h -I host.example -n host.example,10.1.2.3 -z 7 -V 20240101000000:forever -O clear";
const std::string CUSTOM_OPTIONS = "-I custom -V always:20300101000000 -O clear -O permit-pty -O extension:x@example.com=v "
                                   "-O extension:z@example.com -O critical:y@example.com=w";

TEST_F(OpenSshCertificateTest, SshKeygenCertificatesDecodeVerifyListAndEncodeAsReceived) {
    const std::map<std::string, std::string> classOf{
        {"rsa", typeid(OpenSshRsaCertificate).name()},
        {"ecdsa256", typeid(OpenSshEcdsaSha2Nist256Certificate).name()},
        {"ecdsa384", typeid(OpenSshEcdsaSha2Nist384Certificate).name()},
        {"ecdsa521", typeid(OpenSshEcdsaSha2Nist521Certificate).name()},
        {"ed25519", typeid(OpenSshEd25519Certificate).name()},
    };
    for (const auto& ca : AUTHORITIES) {
        if (std::string(ca.key) == "dsa" && !haveDsa_) continue;
        for (const auto& subject : SUBJECTS) {
            for (const auto& options : {USER_OPTIONS, HOST_OPTIONS, CUSTOM_OPTIONS}) {
                SCOPED_TRACE(std::string(subject.name) + " signed by " + ca.key + " " + ca.algorithm + " " + options);
                const auto path = certify(subject.name, ca, options);
                const Bytes blob = blobOfFile(path);
                const auto decoded = decodeQuietly(blob);
                ASSERT_TRUE(decoded.certificate()) << (decoded.failure.empty() ? "" : decoded.failure.back());
                const OpenSshCertificate& c = *decoded.certificate();
                EXPECT_EQ(typeid(c).name(), classOf.at(subject.name));

                EXPECT_EQ(listingOf(c), sshKeygenListing(path));
                ByteArrayReader signature(c.getSignature());
                EXPECT_EQ(signature.readString(), ca.expected);
                EXPECT_EQ(c.getEncoded(), blob);
                EXPECT_EQ(reencode(c), blob);

                // The certified key is the subject's plain key.
                const auto plain = SshPublicKeyFileFactory::decodeSSH2PublicKey(blobOfFile(file(std::string(subject.name) + ".pub")));
                EXPECT_EQ(c.getCertifiedKey()->getEncoded(), plain->getEncoded());
                EXPECT_EQ(c.getFingerprint(), plain->getFingerprint());
                EXPECT_EQ(c.getSigningAlgorithm(), plain->getSigningAlgorithm());

                // One flipped byte in the signed part: the nonce, then the byte
                // before the signature field.
                ByteArrayReader head(blob);
                head.readBinaryStringView();
                for (const std::size_t at : {head.position() + 4, blob.size() - c.getSignature().size() - 5}) {
                    Bytes flipped = blob;
                    flipped[at] ^= 0x01;
                    EXPECT_FALSE(decodeQuietly(flipped).key) << "flipped at " << at;
                }
            }
        }
    }
}

TEST_F(OpenSshCertificateTest, EveryFlippedByteOfTheSignedPartIsRefused) {
    const auto path = certify("ed25519", AUTHORITIES[5], USER_OPTIONS);
    const Bytes blob = blobOfFile(path);
    const auto decoded = decodeQuietly(blob);
    ASSERT_TRUE(decoded.certificate());
    const std::size_t signedLength = blob.size() - 4 - decoded.certificate()->getSignature().size();
    for (std::size_t at = 0; at < signedLength; ++at) {
        Bytes flipped = blob;
        flipped[at] ^= 0x20;
        ASSERT_FALSE(decodeQuietly(flipped).key) << "flipped at " << at;
    }
    // Every shorter blob is refused too.
    for (std::size_t length = 0; length < blob.size(); ++length)
        ASSERT_FALSE(decodeQuietly(std::span<const uint8_t>(blob).first(length)).key) << "length " << length;
}

// -- Certificates built here --------------------------------------------------

using Pkey = common::util::EvpPkeyPtr;

Pkey newEd25519() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

Bytes rawPublic(const EVP_PKEY* key) {
    std::size_t length = 0;
    EVP_PKEY_get_raw_public_key(key, nullptr, &length);
    Bytes raw(length);
    EVP_PKEY_get_raw_public_key(key, raw.data(), &length);
    return raw;
}

Bytes ed25519Blob(const EVP_PKEY* key) {
    ByteArrayWriter out;
    out.writeString("ssh-ed25519");
    out.writeBinaryString(rawPublic(key));
    return out.toByteArray();
}

// An SSH signature blob by an OpenSSL key: Ed25519, or RSA with the digest given.
Bytes signBlob(EVP_PKEY* key, std::span<const uint8_t> data, const std::string& name, const char* digest = nullptr) {
    const common::util::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr);
    std::size_t length = 0;
    EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size());
    Bytes signature(length);
    EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size());
    signature.resize(length);
    ByteArrayWriter out;
    out.writeString(name);
    out.writeBinaryString(signature);
    return out.toByteArray();
}

// The fields of a certificate to build, in blob order; raw bytes where a test
// needs to write what an encoder would not.
struct Draft {
    std::string name = "ssh-ed25519-cert-v01@openssh.com";
    Bytes keyFields;           // after the nonce; the subject's by default
    uint64_t serial = 1;
    uint32_t type = OpenSshCertificate::SSH_CERT_TYPE_USER;
    Bytes keyId = bytesOf("id");
    std::vector<Bytes> principals{bytesOf("alice")};
    uint64_t validAfter = 0;
    uint64_t validBefore = FOREVER;
    std::vector<std::pair<std::string, Bytes>> options;
    std::vector<std::pair<std::string, Bytes>> extensions;
    std::string reserved;
    Bytes authority;           // the authority's blob; the signer's by default
    std::string signatureName = "ssh-ed25519";
    const char* digest = nullptr;
    Bytes signatureExtra;      // inside the signature string, after the blob
    Bytes trailing;            // after the signature
};

Bytes stringOf(std::span<const uint8_t> content) {
    ByteArrayWriter out;
    out.writeBinaryString(content);
    return out.toByteArray();
}

Bytes build(const Draft& d, EVP_PKEY* subject, EVP_PKEY* signer) {
    ByteArrayWriter out;
    out.writeString(d.name);
    out.writeBinaryString(bytesOf("0123456789abcdef0123456789abcdef"));
    if (d.keyFields.empty())
        out.writeBinaryString(rawPublic(subject));
    else
        out.write(d.keyFields);
    out.writeUINT64(d.serial);
    out.writeInt(d.type);
    out.writeBinaryString(d.keyId);
    ByteArrayWriter principals;
    for (const auto& p : d.principals) principals.writeBinaryString(p);
    out.writeBinaryString(principals.array());
    out.writeUINT64(d.validAfter);
    out.writeUINT64(d.validBefore);
    for (const auto* list : {&d.options, &d.extensions}) {
        ByteArrayWriter pairs;
        for (const auto& [name, data] : *list) {
            pairs.writeString(name);
            pairs.writeBinaryString(data);
        }
        out.writeBinaryString(pairs.array());
    }
    out.writeString(d.reserved);
    out.writeBinaryString(d.authority.empty() ? ed25519Blob(signer) : d.authority);
    Bytes signature = signBlob(signer, out.array(), d.signatureName, d.digest);
    signature.insert(signature.end(), d.signatureExtra.begin(), d.signatureExtra.end());
    out.writeBinaryString(signature);
    out.write(d.trailing);
    return out.toByteArray();
}

struct Signers {
    Pkey subject = newEd25519();
    Pkey ca = newEd25519();
    Bytes make(const Draft& d) const { return build(d, subject.get(), ca.get()); }
};

TEST(OpenSshCertificateFieldsTest, OptionsAndExtensionsKeepTheirOrderClassesAndData) {
    const Signers keys;
    Draft d;
    d.principals = {bytesOf("b"), bytesOf("a"), bytesOf("b")};
    d.options = {{"source-address", stringOf(bytesOf("10.0.0.1"))},
                 {"verify-required", {}},
                 {"source-address", stringOf(bytesOf("::1"))}};
    d.extensions = {{"permit-pty", {}},
                    {"force-command", stringOf(bytesOf("date"))},
                    {"my-ext@example.com", bytesOf("raw")},
                    {"permit-pty", {}}};
    d.type = 77; // neither user nor host: decoded all the same
    d.validAfter = 1;
    d.validBefore = 2; // long past
    d.reserved = "r";
    const Bytes blob = keys.make(d);
    const auto decoded = decodeQuietly(blob);
    ASSERT_TRUE(decoded.certificate()) << decoded.failure.front();
    const auto& c = *decoded.certificate();

    EXPECT_EQ(c.getPrincipals(), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(c.getType(), 77u);
    EXPECT_FALSE(c.isUserCertificate() || c.isHostCertificate());
    EXPECT_EQ(c.getValidBefore().value(), 2u);
    EXPECT_EQ(c.getReserved(), "r");
    ASSERT_EQ(c.getCriticalOptions().size(), 3u);
    EXPECT_EQ(c.getCriticalOptions()[0].getStringValue(), "10.0.0.1");
    EXPECT_EQ(c.getCriticalOptions()[1].getName(), "verify-required");
    EXPECT_EQ(c.getCriticalOptions()[1].getData(), Bytes{});
    EXPECT_EQ(c.getCriticalOptions()[2].getData(), stringOf(bytesOf("::1")));

    struct Expected {
        std::string name;
        const std::type_info& type;
        std::optional<Bytes> data;
    };
    const Expected expected[] = {
        {"permit-pty", typeid(NamedCertificateExtension), std::nullopt},
        {"force-command", typeid(StringCertificateExtension), stringOf(bytesOf("date"))},
        {"my-ext@example.com", typeid(DefaultCertificateExtension), bytesOf("raw")},
        {"permit-pty", typeid(NamedCertificateExtension), std::nullopt},
    };
    ASSERT_EQ(c.getExtensions().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const CertificateExtension& e = *c.getExtensions()[i];
        EXPECT_EQ(e.getName(), expected[i].name);
        EXPECT_TRUE(typeid(e) == expected[i].type);
        EXPECT_EQ(e.getData(), expected[i].data);
    }
    EXPECT_EQ(reencode(c), blob);

    // Empty lists decode empty and encode as empty strings.
    Draft bare;
    bare.principals.clear();
    const Bytes bareBlob = keys.make(bare);
    const auto empty = decodeQuietly(bareBlob);
    ASSERT_TRUE(empty.certificate());
    EXPECT_TRUE(empty.certificate()->getPrincipals().empty());
    EXPECT_TRUE(empty.certificate()->getCriticalOptions().empty());
    EXPECT_TRUE(empty.certificate()->getExtensions().empty());
    EXPECT_EQ(reencode(*empty.certificate()), bareBlob);
}

// What the authority signed is what is checked and kept, even where the decoded
// fields would encode differently.
TEST(OpenSshCertificateFieldsTest, TheReceivedBytesAreVerifiedAndKept) {
    const Signers keys;
    struct Case {
        const char* name;
        Draft draft;
        std::string stored; // the first extension's stored name, or the key id
    };
    std::vector<Case> cases;
    {
        Draft d;
        d.extensions = {{"  permit-pty\t", {}}};
        cases.push_back({"padded extension name, stored stripped", d, "permit-pty"});
    }
    {
        Draft d;
        d.extensions = {{"permit-X11-forwarding", bytesOf("data")}};
        cases.push_back({"flag with data, data dropped", d, "permit-X11-forwarding"});
    }
    {
        Draft d;
        d.keyId = {'a', 0xff, 0xfe, 'b'};
        cases.push_back({"key id that is not UTF-8", d, ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Draft d = c.draft;
        d.trailing = bytesOf("after the signature");
        const Bytes blob = keys.make(d);
        const auto decoded = decodeQuietly(blob);
        ASSERT_TRUE(decoded.certificate()) << decoded.failure.front();
        const Bytes kept(blob.begin(), blob.end() - static_cast<std::ptrdiff_t>(d.trailing.size()));
        EXPECT_EQ(decoded.key->getEncoded(), kept);
        if (!d.extensions.empty()) {
            EXPECT_EQ(decoded.certificate()->getExtensions().at(0)->getName(), c.stored);
            EXPECT_FALSE(decoded.certificate()->getExtensions().at(0)->getData());
        }
        // The kept blob decodes again as the same certificate.
        const auto again = decodeQuietly(decoded.key->getEncoded());
        ASSERT_TRUE(again.key);
        EXPECT_EQ(again.key->getEncoded(), kept);
    }
    // A critical-option name is kept exactly as read.
    Draft d;
    d.options = {{" force-command ", stringOf(bytesOf("x"))}};
    const auto decoded = decodeQuietly(keys.make(d));
    ASSERT_TRUE(decoded.certificate());
    EXPECT_EQ(decoded.certificate()->getCriticalOptions().at(0).getName(), " force-command ");
}

TEST(OpenSshCertificateFieldsTest, AuthoritiesThatAreCertificatesAreRefused) {
    const Signers keys;
    // A valid certificate for an intermediate key, signed by the root.
    const Pkey intermediate = newEd25519();
    Draft d;
    d.type = OpenSshCertificate::SSH_CERT_TYPE_HOST;
    const Bytes intermediateCertificate = build(d, intermediate.get(), keys.ca.get());
    ASSERT_TRUE(decodeQuietly(intermediateCertificate).key);

    // A leaf signed by the intermediate, naming the intermediate's certificate
    // as its authority: both signatures hold, and it is refused all the same.
    Draft leaf;
    leaf.authority = intermediateCertificate;
    const auto nested = decodeQuietly(build(leaf, keys.subject.get(), intermediate.get()));
    EXPECT_FALSE(nested.key);
    EXPECT_EQ(nested.failure.at(0), "Failed to obtain certificate key instance from JCE");
    EXPECT_TRUE(nested.mentions("itself a certificate"));

    // The same leaf naming the plain intermediate key is accepted.
    leaf.authority = ed25519Blob(intermediate.get());
    EXPECT_TRUE(decodeQuietly(build(leaf, keys.subject.get(), intermediate.get())).key);

    // Any certificate name is refused, known or not, before it is decoded.
    for (const char* name : {"ssh-rsa-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com", "x-cert-v01@openssh.com"}) {
        SCOPED_TRACE(name);
        ByteArrayWriter authority;
        authority.writeString(name);
        authority.writeInt(0);
        leaf.authority = authority.toByteArray();
        EXPECT_TRUE(decodeQuietly(build(leaf, keys.subject.get(), intermediate.get())).mentions("itself a certificate"));
    }
}

TEST(OpenSshCertificateFieldsTest, MalformedCertificatesAreRefusedWithTheCause) {
    const Signers keys;
    const Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(rsa);
    const auto rsaAuthority = [&rsa]() {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(rsa.get(), "n", &n);
        EVP_PKEY_get_bn_param(rsa.get(), "e", &e);
        const Ssh2RsaPublicKey key(common::util::BigInteger::adopt(n), common::util::BigInteger::adopt(e));
        return key.getEncoded();
    }();

    struct Case {
        const char* name;
        std::function<Bytes()> blob;
        const char* cause; // a message somewhere in the failure's chain
    };
    const Case cases[] = {
        {"SHA-1 authority signature",
         [&] {
             Draft d;
             d.authority = rsaAuthority;
             d.signatureName = "ssh-rsa";
             d.digest = "SHA1";
             return build(d, keys.subject.get(), rsa.get());
         },
         "ssh-rsa (SHA-1)"},
        {"signature by another key",
         [&] {
             Draft d;
             d.authority = ed25519Blob(keys.subject.get());
             return keys.make(d);
         },
         "Failed to verify signature of certificate"},
        {"signature named for another algorithm",
         [&] {
             Draft d;
             d.signatureName = "ssh-ed448";
             return keys.make(d);
         },
         "Failed to obtain certificate key instance from JCE"},
        {"unknown authority type",
         [&] {
             Draft d;
             ByteArrayWriter a;
             a.writeString("ssh-unknown");
             d.authority = a.toByteArray();
             return keys.make(d);
         },
         "Failed to obtain certificate key instance from JCE"},
        {"short Ed25519 key",
         [&] {
             Draft d;
             d.keyFields = stringOf(Bytes(31, 7));
             return keys.make(d);
         },
         "Failed to obtain Ed25519 public key instance"},
        {"ECDSA curve identifier of another curve",
         [&] {
             const Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
             Draft d;
             d.name = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
             ByteArrayWriter fields;
             fields.writeString("nistp384");
             fields.writeBinaryString(ECUtils::publicOctets(ec.get()));
             d.keyFields = fields.toByteArray();
             return keys.make(d);
         },
         "Failed to obtain ECDSA public key instance"},
        {"ECDSA point in compressed form",
         [&] {
             const Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
             auto point = ECUtils::publicOctets(ec.get());
             Bytes compressed(point.begin(), point.begin() + 33);
             compressed[0] = static_cast<uint8_t>(2 + (point.back() & 1));
             Draft d;
             d.name = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
             ByteArrayWriter fields;
             fields.writeString("nistp256");
             fields.writeBinaryString(compressed);
             d.keyFields = fields.toByteArray();
             return keys.make(d);
         },
         "Failed to obtain ECDSA public key instance"},
        {"RSA modulus under 1024 bits",
         [&] {
             Draft d;
             d.name = "ssh-rsa-cert-v01@openssh.com";
             ByteArrayWriter fields;
             fields.writeBigInteger(common::util::BigInteger(65537));
             Bytes modulus(64, 0xc5);
             modulus[0] = 0x7f;
             fields.writeBinaryString(modulus);
             d.keyFields = fields.toByteArray();
             return keys.make(d);
         },
         "Failed to obtain RSA public key instance"},
        {"RSA authority under 1024 bits",
         [&] {
             Draft d;
             ByteArrayWriter a;
             a.writeString("ssh-rsa");
             a.writeBigInteger(common::util::BigInteger(65537));
             Bytes modulus(64, 0xc5);
             modulus[0] = 0x7f;
             a.writeBinaryString(modulus);
             d.authority = a.toByteArray();
             return keys.make(d);
         },
         "Failed to obtain certificate key instance from JCE"},
        {"principal list overruns its string",
         [&] {
             Draft d;
             d.principals = {Bytes(200, 'p')};
             Bytes blob = keys.make(d);
             // The principal's own length (after name, nonce, key, serial, type,
             // key id and the list's length) claims one byte too many.
             const std::size_t at = 4 + 32 + 4 + 32 + 4 + 32 + 8 + 4 + 4 + 2 + 4;
             blob[at + 3] += 1;
             return blob;
         },
         "Failed to obtain certificate key instance from JCE"},
        {"length field claiming 4 GiB",
         [&] {
             Bytes blob = keys.make(Draft{});
             std::memset(blob.data() + 4 + 32, 0xff, 4); // the nonce's length
             return blob;
         },
         "Failed to obtain certificate key instance from JCE"},
        {"stray byte after the signature blob inside its field",
         [&] {
             Draft d;
             d.signatureExtra = {0};
             return keys.make(d);
         },
         "Failed to obtain certificate key instance from JCE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decodeQuietly(c.blob());
        EXPECT_FALSE(decoded.key);
        ASSERT_FALSE(decoded.failure.empty());
        EXPECT_TRUE(decoded.mentions("Failed to obtain certificate key instance from JCE"));
        EXPECT_TRUE(decoded.mentions(c.cause));
    }
}

TEST(OpenSshCertificateFieldsTest, InitReportsFailuresOnStandardErrorWithTheirCause) {
    const Signers keys;
    Draft d;
    d.keyFields = stringOf(Bytes(5, 1));
    const Bytes blob = keys.make(d);
    OpenSshEd25519Certificate certificate;
    testing::internal::CaptureStderr();
    try {
        certificate.init(blob, 0, blob.size());
        ADD_FAILURE() << "no error";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Failed to obtain certificate key instance from JCE");
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        EXPECT_EQ(messagesOf(common::util::causeOf(e)).at(0), "Failed to obtain Ed25519 public key instance");
    }
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("Failed to obtain Ed25519 public key instance"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Caused by: "), std::string::npos) << trace;
    // Nothing of a failed decode is kept.
    EXPECT_THROW(certificate.getEncoded(), SshException);
}

TEST(OpenSshCertificateFieldsTest, AnObjectTakesOnlyItsOwnBlobName) {
    const Signers keys;
    Draft d;
    d.name = "ecdsa-sha2-nistp384-cert-v01@openssh.com";
    const Bytes blob = keys.make(d);
    OpenSshEcdsaSha2Nist256Certificate p256;
    EXPECT_TRUE(initQuietly(p256, blob).mentions("is not ecdsa-sha2-nistp256-cert-v01@openssh.com"));
    OpenSshEd25519Certificate ed25519;
    EXPECT_TRUE(initQuietly(ed25519, keys.make(Draft{})).failure.empty());
}

TEST_F(OpenSshCertificateTest, RsaCertificateTypesShareOneBlobAndDifferInTheirSignatureName) {
    ASSERT_TRUE(generate("rsa3072", "rsa", 3072, " -m PEM")); // PEM, for OpenSSL to sign with
    const auto path = certify("rsa3072", AUTHORITIES[5], USER_OPTIONS);
    const Bytes blob = blobOfFile(path);
    const auto decoded = decodeQuietly(blob);
    ASSERT_TRUE(decoded.key);
    ASSERT_EQ(typeid(*decoded.key), typeid(OpenSshRsaCertificate));

    OpenSshRsaSha256Certificate sha256;
    OpenSshRsaSha512Certificate sha512;
    ASSERT_TRUE(initQuietly(sha256, decoded.key->getEncoded()).failure.empty());
    ASSERT_TRUE(initQuietly(sha512, decoded.key->getEncoded()).failure.empty());

    struct Expected {
        const SshPublicKey* key;
        const char* algorithm;
        const char* signing;
        int priority;
    };
    for (const auto& e : {Expected{decoded.key.get(), "ssh-rsa-cert-v01@openssh.com", "ssh-rsa", 1002},
                          Expected{&sha256, "rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-256", 2002},
                          Expected{&sha512, "rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-512", 2002}}) {
        SCOPED_TRACE(e.algorithm);
        EXPECT_EQ(e.key->getAlgorithm(), e.algorithm);
        EXPECT_EQ(e.key->getSigningAlgorithm(), e.signing);
        EXPECT_EQ(e.key->getEncodingAlgorithm(), "ssh-rsa-cert-v01@openssh.com");
        EXPECT_EQ(e.key->getPriority(), e.priority);
        EXPECT_EQ(e.key->getEncoded(), blob);
        EXPECT_EQ(e.key->getBitLength(), 3072);
        EXPECT_NE(e.key->getJCEPublicKey(), nullptr);
        EXPECT_TRUE(dynamic_cast<const common::ssh::components::SshRsaPublicKey*>(e.key));
    }
    // The SHA-2 types refuse a blob under their own name.
    Bytes renamed;
    {
        ByteArrayReader r(blob);
        r.readBinaryStringView();
        ByteArrayWriter w;
        w.writeString("rsa-sha2-256-cert-v01@openssh.com");
        w.write(std::span<const uint8_t>(blob).subspan(r.position()));
        renamed = w.toByteArray();
    }
    OpenSshRsaSha256Certificate refused;
    EXPECT_FALSE(initQuietly(refused, renamed).failure.empty());

    // An authority signature with SHA-1, as ssh-keygen -t ssh-rsa makes it.
    const auto sha1 = decodeQuietly(blobOfFile(certify("rsa3072", {"rsa", "ssh-rsa", "ssh-rsa"}, USER_OPTIONS)));
    EXPECT_FALSE(sha1.key);
    EXPECT_TRUE(sha1.mentions("ssh-rsa (SHA-1)"));

    // Signatures by the certified key: each type takes the names its plain key
    // of the same name takes.
    const auto privateKey = testsupport::readPemPrivateKey(file("rsa3072"));
    ASSERT_TRUE(privateKey);
    EVP_PKEY* signer = privateKey.get();
    const Bytes data = bytesOf("data to sign");
    const Bytes bySha256 = signBlob(signer, data, "rsa-sha2-256", "SHA256");
    const Bytes bySha512 = signBlob(signer, data, "rsa-sha2-512", "SHA512");
    EXPECT_TRUE(accepts(*decoded.key, bySha256, data));
    EXPECT_TRUE(accepts(*decoded.key, bySha512, data));
    EXPECT_TRUE(accepts(sha256, bySha256, data));
    EXPECT_FALSE(accepts(sha256, bySha512, data));
    EXPECT_TRUE(accepts(sha512, bySha512, data));
    EXPECT_FALSE(accepts(sha512, bySha256, data));
    EXPECT_FALSE(accepts(sha512, bySha512, bytesOf("other data")));

    // Equal to the plain key and to each other, whichever way round.
    const auto plain = SshPublicKeyFileFactory::decodeSSH2PublicKey(blobOfFile(file(std::string("rsa3072") + ".pub")));
    const std::vector<const SshPublicKey*> all{decoded.key.get(), &sha256, &sha512, plain.get()};
    for (const SshPublicKey* a : all)
        for (const SshPublicKey* b : all) {
            EXPECT_TRUE(a->equals(*b));
            EXPECT_EQ(a->hashCode(), b->hashCode());
        }
}

TEST_F(OpenSshCertificateTest, EcdsaAndEd25519CertificatesCompareByTheirCertifiedKey) {
    const auto load = [this](const std::string& subject, const AuthoritySpec& ca, const std::string& options) {
        return decodeQuietly(blobOfFile(certify(subject, ca, options))).key;
    };
    // Same class and key, other fields: equal. Other curve: never.
    const auto p256user = load("ecdsa256", AUTHORITIES[5], USER_OPTIONS);
    const auto p256host = load("ecdsa256", AUTHORITIES[2], HOST_OPTIONS);
    const auto p384 = load("ecdsa384", AUTHORITIES[5], USER_OPTIONS);
    ASSERT_TRUE(p256user && p256host && p384);
    EXPECT_TRUE(p256user->equals(*p256host));
    EXPECT_EQ(p256user->hashCode(), p256host->hashCode());
    EXPECT_FALSE(p256user->equals(*p384));
    const auto plain256 = SshPublicKeyFileFactory::decodeSSH2PublicKey(blobOfFile(file(std::string("ecdsa256") + ".pub")));
    EXPECT_FALSE(p256user->equals(*plain256));
    EXPECT_EQ(p256user->getFingerprint(), plain256->getFingerprint());
    EXPECT_EQ(p256user->getSigningAlgorithm(), "ecdsa-sha2-nistp256");
    EXPECT_EQ(p256user->getPriority(), 2110);

    // Ed25519: equal to its plain key, and to itself.
    const auto ed = load("ed25519", AUTHORITIES[0], USER_OPTIONS);
    const auto edHost = load("ed25519", AUTHORITIES[2], HOST_OPTIONS);
    const auto edPlain = SshPublicKeyFileFactory::decodeSSH2PublicKey(blobOfFile(file(std::string("ed25519") + ".pub")));
    ASSERT_TRUE(ed && edHost);
    EXPECT_TRUE(ed->equals(*edPlain));
    EXPECT_TRUE(ed->equals(*ed));
    EXPECT_TRUE(ed->equals(*edHost));
    EXPECT_EQ(ed->hashCode(), edPlain->hashCode());
    EXPECT_FALSE(ed->equals(*p256user));
    EXPECT_EQ(ed->getPriority(), 0);
    EXPECT_EQ(ed->getSecurityLevel(), common::ssh::SecurityLevel::PARANOID);
}

TEST(OpenSshCertificateTypesTest, FactoriesTestsAndTheKeyTable) {
    struct Case {
        std::shared_ptr<common::ssh::components::SshPublicKeyFactory> factory;
        const char* name;
        const char* signing;
    };
    const Case cases[] = {
        {std::make_shared<OpenSshEcdsaSha2Nist256Certificate::OpenSshEcdsaSha2Nist256CertificateFactory>(),
         "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256"},
        {std::make_shared<OpenSshEcdsaSha2Nist384Certificate::OpenSshEcdsaSha2Nist384CertificateFactory>(),
         "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384"},
        {std::make_shared<OpenSshEcdsaSha2Nist521Certificate::OpenSshEcdsaSha2Nist521CertificateFactory>(),
         "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521"},
        {std::make_shared<OpenSshEd25519Certificate::OpenSshEd25519CertificateFactory>(),
         "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
        {std::make_shared<OpenSshRsaCertificate::OpenSshRsaCertificateFactory>(), "ssh-rsa-cert-v01@openssh.com",
         "ssh-rsa"},
        {std::make_shared<OpenSshRsaSha256Certificate::OpenSshRsaSha256CertificateFactory>(),
         "rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-256"},
        {std::make_shared<OpenSshRsaSha512Certificate::OpenSshRsaSha512CertificateFactory>(),
         "rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-512"},
    };
    const auto table = common::ssh::components::ComponentManager::getInstance().supportedPublicKeys().toArray();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.factory->getKeys(), std::vector<std::string>{c.name});
        EXPECT_TRUE(c.factory->isEnabledByDefault());
        auto first = c.factory->create();
        auto second = c.factory->create();
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(first->getAlgorithm(), c.name);
        EXPECT_EQ(first->getSigningAlgorithm(), c.signing);
        EXPECT_EQ(first->test(), "default");
        // An empty certificate has nothing to encode, and its lists are empty.
        const auto& empty = dynamic_cast<const OpenSshCertificate&>(*first);
        EXPECT_TRUE(empty.getPrincipals().empty() && empty.getCriticalOptions().empty() && empty.getExtensions().empty());
        EXPECT_THROW(first->getEncoded(), SshException);
        // The certificate types come first in the registry's table, in this order.
        ASSERT_GT(table.size(), i);
        EXPECT_EQ(table[i], c.name);
    }
}

} // namespace
