#pragma once
// Keys made by ssh-keygen, read back for the cross-checks: the public line, the
// fingerprint that `ssh-keygen -l` prints, and the private numbers of an
// unencrypted openssh-key-v1 file (the layout of OpenSSH's PROTOCOL.key). Test
// code only.
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/util/Base64.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/CommandSupport.hpp"

namespace testsupport {

struct KeygenKey {
    std::string file;               // the private key file; the public one is file + ".pub"
    std::string type;               // the name on the public line
    std::vector<uint8_t> publicBlob;
    std::string fingerprint;        // "SHA256:..."
    std::vector<uint8_t> privateSection; // after the key type: the type's own fields
};

inline std::vector<uint8_t> decodeBase64(const std::string& text) {
    const auto bytes = common::util::Base64::decode(text);
    if (!bytes) throw std::runtime_error("bad base64");
    return *bytes;
}

// The blob of an OpenSSH public line "type base64 [comment]".
inline std::vector<uint8_t> publicLineBlob(const std::string& line, std::string* type = nullptr) {
    std::istringstream in(line);
    std::string name, base64;
    in >> name >> base64;
    if (type) *type = name;
    return decodeBase64(base64);
}

// The "SHA256:..." field of `ssh-keygen -l -E sha256 -f file`.
inline std::optional<std::string> keygenFingerprint(const std::string& file) {
    const auto listed = runCommand("ssh-keygen -l -E sha256 -f '" + file + "' 2>/dev/null");
    if (!listed) return std::nullopt;
    std::string bits, fingerprint;
    std::istringstream(*listed) >> bits >> fingerprint;
    return fingerprint;
}

inline std::vector<uint8_t> privateSectionOf(const std::vector<uint8_t>& fileBytes) {
    const std::string text(fileBytes.begin(), fileBytes.end());
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----", end = "-----END OPENSSH PRIVATE KEY-----";
    const auto b = text.find(begin), e = text.find(end);
    if (b == std::string::npos || e == std::string::npos) throw std::runtime_error("not an OpenSSH key");
    std::string body;
    for (char c : text.substr(b + begin.size(), e - b - begin.size()))
        if (c != '\n' && c != '\r') body += c;
    const auto bytes = decodeBase64(body);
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

// ssh-keygen -t type [-b bits] in dir; none when ssh-keygen refuses.
inline std::optional<KeygenKey> keygenMake(const ScratchDirectory& dir, const std::string& name, const std::string& type,
                                           int bits = 0) {
    KeygenKey key;
    key.file = (dir / name).string();
    const std::string size = bits ? " -b " + std::to_string(bits) : "";
    if (!runCommand("ssh-keygen -q -t " + type + size + " -N '' -C '' -f '" + key.file + "' >/dev/null 2>&1"))
        return std::nullopt;
    const auto pub = readFile(key.file + ".pub");
    key.publicBlob = publicLineBlob(std::string(pub.begin(), pub.end()), &key.type);
    const auto fingerprint = keygenFingerprint(key.file + ".pub");
    if (!fingerprint) return std::nullopt;
    key.fingerprint = *fingerprint;
    key.privateSection = privateSectionOf(readFile(key.file));
    return key;
}

// The public line ssh-keygen -y derives from a private key file.
inline std::optional<std::vector<uint8_t>> keygenDerivePublic(const std::string& file) {
    const auto line = runCommand("ssh-keygen -y -f '" + file + "' 2>/dev/null");
    if (!line) return std::nullopt;
    return publicLineBlob(*line);
}

} // namespace testsupport
