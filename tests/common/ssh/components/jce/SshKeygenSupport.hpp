#pragma once
// Keys made by ssh-keygen at test time, with what ssh-keygen says about them, so
// that our blobs, fingerprints and signatures can be held against its own. Test
// code only.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/util/Base64.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/CommandSupport.hpp"

namespace testsupport {

struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct SshKeygenKey {
    std::filesystem::path file;     // private key (PEM), file + ".pub" next to it
    PkeyPtr key;                    // the private key as OpenSSL reads it
    std::vector<uint8_t> blob;      // the public key blob of the .pub file
    std::vector<uint8_t> derived;   // the blob ssh-keygen -y derives from the private key
    int bits = 0;                   // as ssh-keygen -l lists it
    std::string fingerprint;        // ssh-keygen -l -E sha256
};

inline std::optional<std::vector<uint8_t>> blobOfPublicKeyLine(const std::string& line) {
    std::istringstream in(line);
    std::string type, base64;
    in >> type >> base64;
    return common::util::Base64::decode(base64);
}

inline PkeyPtr readPemPrivateKey(const std::filesystem::path& file) {
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (!bio) return nullptr;
    PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// ssh-keygen -t type [-b bits] in PEM form, so OpenSSL can read the numbers too;
// none when ssh-keygen refuses.
inline std::optional<SshKeygenKey> sshKeygenGenerate(const ScratchDirectory& dir, const std::string& name,
                                                     const std::string& type, int bits = 0) {
    SshKeygenKey out;
    out.file = dir / name;
    const std::string size = bits ? " -b " + std::to_string(bits) : "";
    if (!runCommand("ssh-keygen -q -t " + type + size + " -m PEM -N '' -f '" + out.file.string() + "' 2>/dev/null"))
        return std::nullopt;
    out.key = readPemPrivateKey(out.file);
    const auto pub = readFile(out.file.string() + ".pub");
    const auto blob = blobOfPublicKeyLine(std::string(pub.begin(), pub.end()));
    const auto derivedLine = runCommand("ssh-keygen -y -f '" + out.file.string() + "'");
    const auto listed = runCommand("ssh-keygen -l -E sha256 -f '" + out.file.string() + ".pub'");
    if (!out.key || !blob || !derivedLine || !listed) return std::nullopt;
    const auto derived = blobOfPublicKeyLine(*derivedLine);
    if (!derived) return std::nullopt;
    out.blob = *blob;
    out.derived = *derived;
    std::istringstream(*listed) >> out.bits >> out.fingerprint;
    return out;
}

inline common::util::BigInteger keyParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error(std::string("no parameter ") + name);
    return common::util::BigInteger::adopt(bn);
}

} // namespace testsupport
