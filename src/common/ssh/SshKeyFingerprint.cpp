/*
 * Turns a key blob into fingerprint text by hashing it through OpenSSL, encoding the digest as
 * Base64 and dropping the padding. A digest name is first mapped to the library's own name, so an
 * unknown name fails before OpenSSL is called. The second entry point runs a key's own fingerprint
 * function and changes only the type of its error.
 */
#include "common/ssh/SshKeyFingerprint.hpp"

#include "common/ssh/SshException.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <openssl/evp.h>

#include <exception>
#include <string_view>

namespace common::ssh {
namespace {

using common::util::ALWAYS_LIBRARY_TEXT;
using common::util::takeOpenSslError;

// The digest table's names for the library's algorithms. The registry of the
// algorithm subsystem takes this over, with its switches and self-tests.
const char* libraryName(std::string_view name) {
    // Matching is exact and case-sensitive: "sha256" finds nothing.
    static constexpr struct {
        std::string_view ssh;
        const char* library;
    } NAMES[] = {
        {"MD5", "MD5"},         {"SHA-1", "SHA1"},     {"SHA1", "SHA1"},
        {"SHA-256", "SHA256"},  {"SHA256", "SHA256"},  {"SHA-384", "SHA384"},
        {"SHA384", "SHA384"},   {"SHA-512", "SHA512"}, {"SHA512", "SHA512"},
    };
    for (const auto& n : NAMES)
        if (n.ssh == name) return n.library;
    return nullptr;
}

} // namespace

std::string SshKeyFingerprint::getFingerprint(std::span<const uint8_t> encoded, const std::string& digestName) {
    const char* name = libraryName(digestName);
    if (!name) throw SshException(digestName + " is not supported", SshException::UNSUPPORTED_ALGORITHM);
    const common::util::EvpMdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
    // The name was known but the library did not provide the digest, hence a reason other than
    // UNSUPPORTED_ALGORITHM.
    if (!md) throw SshException(takeOpenSslError("EVP_MD_fetch", ALWAYS_LIBRARY_TEXT), SshException::JCE_ERROR);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(encoded.data(), encoded.size(), hash, &length, md.get(), nullptr) != 1)
        throw SshException(takeOpenSslError("EVP_Digest", ALWAYS_LIBRARY_TEXT), SshException::JCE_ERROR);
    // A SHA-256 digest of 32 bytes encodes to 44 characters, the last one "=", so 43 remain.
    std::string text = common::util::Base64::encodeBytes(std::span<const uint8_t>(hash, length), true);
    while (!text.empty() && text.back() == '=') text.pop_back();
    // The prefix is the name as the caller spelled it: "SHA-256" gives "SHA-256:...", not
    // "SHA256:...".
    return digestName + ":" + text;
}

std::string SshKeyFingerprint::fingerprintOrStateError(const std::function<std::string()>& fingerprint) {
    try {
        return fingerprint();
    } catch (const SshException& e) {
        // Must be thrown inside the handler, where the SshException is still current and can be
        // nested. Other exception types pass through unchanged.
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

} // namespace common::ssh
