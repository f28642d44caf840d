#include "common/ssh/SshKeyFingerprint.hpp"

#include "common/ssh/SshException.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <exception>
#include <memory>
#include <string_view>

namespace common::ssh {
namespace {

struct EvpMdFree {
    void operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); }
};

// The digest table's names for the library's algorithms. The registry of the
// algorithm subsystem takes this over, with its switches and self-tests.
const char* libraryName(std::string_view name) {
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

[[noreturn]] void throwOpenSslError(const char* call) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error(); // the queue is per thread: leave nothing stale
    throw SshException(std::string(call) + ": " + text, SshException::JCE_ERROR);
}

} // namespace

std::string SshKeyFingerprint::getFingerprint(std::span<const uint8_t> encoded, const std::string& digestName) {
    const char* name = libraryName(digestName);
    if (!name) throw SshException(digestName + " is not supported", SshException::UNSUPPORTED_ALGORITHM);
    const std::unique_ptr<EVP_MD, EvpMdFree> md(EVP_MD_fetch(nullptr, name, nullptr));
    if (!md) throwOpenSslError("EVP_MD_fetch");
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(encoded.data(), encoded.size(), hash, &length, md.get(), nullptr) != 1)
        throwOpenSslError("EVP_Digest");
    std::string text = common::util::Base64::encodeBytes(std::span<const uint8_t>(hash, length), true);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return digestName + ":" + text;
}

std::string SshKeyFingerprint::fingerprintOrStateError(const std::function<std::string()>& fingerprint) {
    try {
        return fingerprint();
    } catch (const SshException& e) {
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

} // namespace common::ssh
