/*
 * Makes, armours and parses detached SSH signatures, and runs ssh-keygen as the other party. When
 * we sign, sshsigSign has the pair sign the output of sshsigSignedData, and armourSshSignature
 * wraps the result as text that sshKeygenChecks can pass to the tool. In the other direction
 * sshKeygenSigns runs the tool and hands its output file to parseSshSignature. SshSignature
 * carries the fields between these steps. The two functions that run ssh-keygen use fixed file
 * names in the scratch directory, so calls sharing a directory overwrite each other's files.
 */
#pragma once
// Signatures in ssh-keygen's -Y sign form, so that key types can be checked both
// ways against ssh-keygen: we sign, `ssh-keygen -Y check-novalidate` verifies;
// `ssh-keygen -Y sign` signs, we verify. Test code only.
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/CommandSupport.hpp"

#include "SshKeygenSupport.hpp"

namespace testsupport {

// Holds only the fields that vary. The magic, the version and the empty reserved field are added
// when armouring and dropped when parsing.
struct SshSignature {
    std::vector<uint8_t> publicKey; // key blob
    std::string nameSpace;
    std::string hashAlgorithm;      // "sha256" or "sha512"
    std::vector<uint8_t> signature; // SSH signature blob
};

inline std::vector<uint8_t> sshsigHash(const std::string& hashAlgorithm, std::span<const uint8_t> message) {
    // SHA-512 is taken for every name but "sha256", so callers should pass one of the two names
    // listed in SshSignature.
    const EVP_MD* md = hashAlgorithm == "sha256" ? EVP_sha256() : EVP_sha512();
    std::vector<uint8_t> out(EVP_MD_get_size(md));
    unsigned int len = 0;
    if (!EVP_Digest(message.data(), message.size(), out.data(), &len, md, nullptr))
        throw std::runtime_error("EVP_Digest failed");
    out.resize(len);
    return out;
}

// What the signer signs: the preamble, namespace, reserved, hash name, H(message).
inline std::vector<uint8_t> sshsigSignedData(const std::string& nameSpace, const std::string& hashAlgorithm,
                                             std::span<const uint8_t> message) {
    common::util::ByteArrayWriter w;
    const std::string magic = "SSHSIG";
    // The magic goes in raw, its six bytes with no length in front, unlike the strings after it.
    w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(magic.data()), magic.size()));
    w.writeString(nameSpace);
    w.writeString("");
    w.writeString(hashAlgorithm);
    // The message enters only through its hash, 64 bytes for sha512, so the signed data stays
    // short however long the message is.
    w.writeBinaryString(sshsigHash(hashAlgorithm, message));
    return w.toByteArray();
}

inline std::string armourSshSignature(const SshSignature& sig) {
    common::util::ByteArrayWriter w;
    const std::string magic = "SSHSIG";
    w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(magic.data()), magic.size()));
    // The version belongs to the envelope only; sshsigSignedData leaves it out.
    w.writeInt(1);
    w.writeBinaryString(sig.publicKey);
    w.writeString(sig.nameSpace);
    w.writeString("");
    w.writeString(sig.hashAlgorithm);
    w.writeBinaryString(sig.signature);
    const std::string body = common::util::Base64::encodeBytes(w.toByteArray(), true);
    std::string out = "-----BEGIN SSH SIGNATURE-----\n";
    // The body is encoded as one line, so this loop alone sets the breaks: 150 characters give
    // lines of 70, 70 and 10.
    for (std::size_t i = 0; i < body.size(); i += 70) out += body.substr(i, 70) + "\n";
    return out + "-----END SSH SIGNATURE-----\n";
}

inline SshSignature parseSshSignature(const std::string& armoured) {
    const auto bytes = common::util::Base64::decode(armouredBody(armoured, "SSH SIGNATURE", "not an SSH signature"));
    // Ten bytes are the magic (6) and the version (4). The size is tested before the comparison,
    // which would otherwise read past a shorter body.
    if (!bytes || bytes->size() < 10 || std::string(bytes->begin(), bytes->begin() + 6) != "SSHSIG")
        throw std::runtime_error("bad SSH signature body");
    common::util::ByteArrayReader r(std::span<const uint8_t>(*bytes).subspan(6));
    if (r.readInt() != 1) throw std::runtime_error("SSH signature version");
    SshSignature sig;
    // The fields have no tags, so they must be read in the order armourSshSignature writes them.
    sig.publicKey = r.readBinaryString();
    sig.nameSpace = r.readString();
    r.readString(); // reserved
    sig.hashAlgorithm = r.readString();
    sig.signature = r.readBinaryString();
    return sig;
}

// Signs message with the pair under signatureAlgorithm into ssh-keygen's form.
inline std::string sshsigSign(const common::ssh::components::SshKeyPair& pair, const std::string& signatureAlgorithm,
                              const std::string& nameSpace, std::span<const uint8_t> message,
                              const std::string& hashAlgorithm = "sha512") {
    SshSignature sig;
    sig.publicKey = pair.getPublicKey()->getEncoded();
    sig.nameSpace = nameSpace;
    sig.hashAlgorithm = hashAlgorithm;
    // The namespace and hash name signed here must equal those in the envelope, because a verifier
    // rebuilds the signed data from them.
    sig.signature = pair.sign(pair.getPublicKey().get(), signatureAlgorithm,
                              sshsigSignedData(nameSpace, hashAlgorithm, message));
    return armourSshSignature(sig);
}

// ssh-keygen's verdict on an armoured signature over message.
inline bool sshKeygenChecks(const ScratchDirectory& dir, const std::string& armoured, const std::string& nameSpace,
                            std::span<const uint8_t> message) {
    writeFile(dir / "msg", std::vector<uint8_t>(message.begin(), message.end()));
    writeFile(dir / "msg.sig", armoured);
    // The message arrives on standard input. check-novalidate tests the signature itself without
    // asking whether the signer is an allowed one. nameSpace is not quoted, so it has to be a
    // single plain word.
    return runCommand("ssh-keygen -Y check-novalidate -n " + nameSpace + " -s '" + (dir / "msg.sig").string()
                      + "' < '" + (dir / "msg").string() + "' >/dev/null 2>&1")
        .has_value();
}

// ssh-keygen -Y sign of message with the private key file; none when it refuses.
inline std::optional<SshSignature> sshKeygenSigns(const ScratchDirectory& dir, const std::filesystem::path& keyFile,
                                                  const std::string& nameSpace, std::span<const uint8_t> message) {
    writeFile(dir / "tosign", std::vector<uint8_t>(message.begin(), message.end()));
    // Clears the result of an earlier call, so that what is read below comes from this run; a
    // missing file is no error here.
    std::filesystem::remove(dir / "tosign.sig");
    if (!runCommand("ssh-keygen -q -Y sign -n " + nameSpace + " -f '" + keyFile.string() + "' '"
                    + (dir / "tosign").string() + "' >/dev/null 2>&1"))
        return std::nullopt;
    // ssh-keygen writes the signature beside the signed file, under its name with ".sig" added.
    const auto bytes = readFile(dir / "tosign.sig");
    return parseSshSignature(std::string(bytes.begin(), bytes.end()));
}

} // namespace testsupport
