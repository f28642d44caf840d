#pragma once
// Keys made by ssh-keygen at test time, with what ssh-keygen says about them, so
// that our blobs, fingerprints, numbers and signatures can be held against its
// own. Two forms: KeygenKey (openssh-key-v1, its private numbers read from the
// file, the layout of OpenSSH's PROTOCOL.key) and SshKeygenKey (PEM, read back by
// OpenSSL). Test code only.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/util/Base64.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace testsupport {

using PkeyPtr = common::util::EvpPkeyPtr;

inline std::vector<uint8_t> decodeBase64(const std::string& text) {
    const auto bytes = common::util::Base64::decode(text);
    if (!bytes) throw std::runtime_error("bad base64");
    return *bytes;
}

// The base64 text between "-----BEGIN label-----" and "-----END label-----",
// line breaks dropped; notFound is the error when either line is missing.
inline std::string armouredBody(const std::string& text, const std::string& label, const char* notFound) {
    const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
    const auto b = text.find(begin), e = text.find(end);
    if (b == std::string::npos || e == std::string::npos) throw std::runtime_error(notFound);
    std::string body;
    for (char c : text.substr(b + begin.size(), e - b - begin.size()))
        if (c != '\n' && c != '\r') body += c;
    return body;
}

// The blob of an OpenSSH public line "type base64 [comment]"; none when the
// base64 is bad.
inline std::optional<std::vector<uint8_t>> blobOfPublicKeyLine(const std::string& line, std::string* type = nullptr) {
    std::istringstream in(line);
    std::string name, base64;
    in >> name >> base64;
    if (type) *type = name;
    return common::util::Base64::decode(base64);
}

// As blobOfPublicKeyLine, throwing on bad base64.
inline std::vector<uint8_t> publicLineBlob(const std::string& line, std::string* type = nullptr) {
    const auto blob = blobOfPublicKeyLine(line, type);
    if (!blob) throw std::runtime_error("bad base64");
    return *blob;
}

// What `ssh-keygen -l -E sha256 -f file` lists: the size and "SHA256:...".
struct KeygenListing {
    int bits = 0;
    std::string fingerprint;
};

inline std::optional<KeygenListing> keygenList(const std::string& file) {
    const auto listed = runCommand("ssh-keygen -l -E sha256 -f '" + file + "' 2>/dev/null");
    if (!listed) return std::nullopt;
    KeygenListing out;
    std::istringstream(*listed) >> out.bits >> out.fingerprint;
    return out;
}

// The "SHA256:..." field of `ssh-keygen -l -E sha256 -f file`.
inline std::optional<std::string> keygenFingerprint(const std::string& file) {
    const auto listed = keygenList(file);
    if (!listed) return std::nullopt;
    return listed->fingerprint;
}

// The blob of the public line ssh-keygen -y derives from a private key file.
inline std::optional<std::vector<uint8_t>> keygenDerivePublic(const std::string& file) {
    const auto line = runCommand("ssh-keygen -y -f '" + file + "' 2>/dev/null");
    if (!line) return std::nullopt;
    return blobOfPublicKeyLine(*line);
}

// ssh-keygen -q -t type [-b bits] -N '' with the extra options, writing file and
// file.pub; false when ssh-keygen refuses.
inline bool keygenRun(const std::string& file, const std::string& type, int bits, const std::string& options) {
    const std::string size = bits ? " -b " + std::to_string(bits) : "";
    return runCommand("ssh-keygen -q -t " + type + size + " " + options + " -N '' -f '" + file +
                      "' >/dev/null 2>&1")
        .has_value();
}

struct KeygenKey {
    std::string file;               // the private key file; the public one is file + ".pub"
    std::string type;               // the name on the public line
    std::vector<uint8_t> publicBlob;
    std::string fingerprint;        // "SHA256:..."
    std::vector<uint8_t> privateSection; // after the key type: the type's own fields
};

inline std::vector<uint8_t> privateSectionOf(const std::vector<uint8_t>& fileBytes) {
    const std::string text(fileBytes.begin(), fileBytes.end());
    const auto bytes = decodeBase64(armouredBody(text, "OPENSSH PRIVATE KEY", "not an OpenSSH key"));
    const std::string magic("openssh-key-v1\0", 15);
    if (bytes.size() < magic.size() || std::string(bytes.begin(), bytes.begin() + 15) != magic)
        throw std::runtime_error("bad OpenSSH key magic");
    common::util::ByteArrayReader r(std::span<const uint8_t>(bytes).subspan(15));
    if (r.readString() != "none" || r.readString() != "none") throw std::runtime_error("encrypted key");
    r.readBinaryString(); // kdf options
    if (r.readInt() != 1) throw std::runtime_error("one key expected");
    r.readBinaryString(); // public key
    const auto section = r.readBinaryString();
    common::util::ByteArrayReader p(section);
    if (p.readInt() != p.readInt()) throw std::runtime_error("check bytes differ");
    p.readString(); // key type
    const auto rest = p.array().subspan(p.position());
    return {rest.begin(), rest.end()};
}

// ssh-keygen -t type [-b bits] in dir, openssh-key-v1 form; none when ssh-keygen refuses.
inline std::optional<KeygenKey> keygenMake(const ScratchDirectory& dir, const std::string& name, const std::string& type,
                                           int bits = 0) {
    KeygenKey key;
    key.file = (dir / name).string();
    if (!keygenRun(key.file, type, bits, "-C ''")) return std::nullopt;
    const auto pub = readFile(key.file + ".pub");
    key.publicBlob = publicLineBlob(std::string(pub.begin(), pub.end()), &key.type);
    const auto fingerprint = keygenFingerprint(key.file + ".pub");
    if (!fingerprint) return std::nullopt;
    key.fingerprint = *fingerprint;
    key.privateSection = privateSectionOf(readFile(key.file));
    return key;
}

struct SshKeygenKey {
    std::filesystem::path file;     // private key (PEM), file + ".pub" next to it
    PkeyPtr key;                    // the private key as OpenSSL reads it
    std::vector<uint8_t> blob;      // the public key blob of the .pub file
    std::vector<uint8_t> derived;   // the blob ssh-keygen -y derives from the private key
    int bits = 0;                   // as ssh-keygen -l lists it
    std::string fingerprint;        // ssh-keygen -l -E sha256
};

inline PkeyPtr readPemPrivateKey(const std::filesystem::path& file) {
    const common::util::BioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) return nullptr;
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// ssh-keygen -t type [-b bits] in PEM form, so OpenSSL can read the numbers too;
// none when ssh-keygen refuses.
inline std::optional<SshKeygenKey> sshKeygenGenerate(const ScratchDirectory& dir, const std::string& name,
                                                     const std::string& type, int bits = 0) {
    SshKeygenKey out;
    out.file = dir / name;
    if (!keygenRun(out.file.string(), type, bits, "-m PEM")) return std::nullopt;
    out.key = readPemPrivateKey(out.file);
    const auto pub = readFile(out.file.string() + ".pub");
    const auto blob = blobOfPublicKeyLine(std::string(pub.begin(), pub.end()));
    const auto derived = keygenDerivePublic(out.file.string());
    const auto listed = keygenList(out.file.string() + ".pub");
    if (!out.key || !blob || !derived || !listed) return std::nullopt;
    out.blob = *blob;
    out.derived = *derived;
    out.bits = listed->bits;
    out.fingerprint = listed->fingerprint;
    return out;
}

inline common::util::BigInteger keyParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error(std::string("no parameter ") + name);
    return common::util::BigInteger::adopt(bn);
}

} // namespace testsupport
