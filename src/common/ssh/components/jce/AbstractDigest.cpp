/*
 * Hashes raw bytes and length-prefixed values through an OpenSSL digest context. The constructor
 * takes a shared algorithm object from a process-wide cache and starts the context; the put
 * methods encode their argument and pass it to update, and doFinal returns the hash and starts the
 * context again, so one object can serve several hashes in a row. The cache is guarded by a mutex
 * but the context is not: calls on one object must not overlap.
 */
#include "common/ssh/components/jce/AbstractDigest.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SecureBytes.hpp"

namespace common::ssh::components::jce {

namespace {

[[noreturn]] void throwDigestError(const std::string& what) {
    throw SshException(common::util::takeOpenSslError(what, common::util::ALWAYS_LIBRARY_TEXT),
                       SshException::JCE_ERROR);
}

// Fetching walks OpenSSL's method store under its lock; a digest is made for every
// exchange hash and key derivation, so each algorithm is fetched once and kept.
// The objects stay for the process: freeing them from a static destructor could
// run after OpenSSL's own clean-up.
const EVP_MD* fetchDigest(const std::string& name) {
    static std::mutex mutex;
    static auto* cache = new std::map<std::pair<std::string, std::string>, EVP_MD*>();
    // The property query is part of the cache key, so the same name under another query gets its
    // own entry, not the object fetched earlier.
    const std::string properties = JCEProvider::getFetchProperties(name);
    std::scoped_lock lock(mutex);
    auto& slot = (*cache)[{name, properties}];
    if (!slot) {
        slot = EVP_MD_fetch(nullptr, name.c_str(), properties.empty() ? nullptr : properties.c_str());
        if (!slot) {
            // operator[] has already inserted a null entry; it is removed before the throw, so a
            // later call tries the fetch afresh.
            cache->erase({name, properties});
            throwDigestError(name + " MessageDigest not available");
        }
    }
    return slot;
}

// Most significant byte first: 258 is stored as 00 00 01 02.
void store32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

AbstractDigest::AbstractDigest(std::string_view platformName)
    : md_(fetchDigest(std::string(platformName))),
      ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throwDigestError("EVP_MD_CTX_new");
    start();
}

AbstractDigest::~AbstractDigest() = default;

void AbstractDigest::start() {
    if (EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) throwDigestError("EVP_DigestInit_ex2");
}

void AbstractDigest::update(const void* data, std::size_t length) {
    if (length == 0) return;
    if (EVP_DigestUpdate(ctx_.get(), data, length) != 1) throwDigestError("EVP_DigestUpdate");
}

void AbstractDigest::putBytes(std::span<const uint8_t> data) { update(data.data(), data.size()); }

void AbstractDigest::putBytes(std::span<const uint8_t> data, std::size_t offset, std::size_t length) {
    // Testing offset first keeps the subtraction from wrapping, and offset + length is never
    // formed, as it could overflow. With 10 bytes and offset 4, length 6 passes and 7 throws.
    if (offset > data.size() || length > data.size() - offset)
        throw common::util::IllegalArgumentException("Digest input range outside the array");
    update(data.data() + offset, length);
}

void AbstractDigest::putByte(uint8_t b) { update(&b, 1); }

// Hashes only the low 32 bits, so -1 goes in as ff ff ff ff.
void AbstractDigest::putInt(int64_t i) {
    uint8_t bytes[4];
    store32(bytes, static_cast<uint32_t>(i));
    update(bytes, sizeof bytes);
}

void AbstractDigest::putString(std::string_view s) {
    if (s.size() > UINT32_MAX) throw common::util::IllegalArgumentException("String too long for an SSH string");
    putInt(static_cast<int64_t>(s.size()));
    update(s.data(), s.size());
}

void AbstractDigest::putBigInteger(const common::util::BigInteger& v) {
    // The value may be the shared secret K: the scratch copy is wiped when freed.
    common::util::SecureBytes body(v.maxTwosComplementLength());
    // n is the length really written, which may be below the maximum that sized body; only those n
    // bytes are hashed, after their length.
    const std::size_t n = v.writeTwosComplement(body);
    putInt(static_cast<int64_t>(n));
    update(body.data(), n);
}

std::vector<uint8_t> AbstractDigest::doFinal() {
    std::vector<uint8_t> out(getDigestLength());
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1) throwDigestError("EVP_DigestFinal_ex");
    out.resize(n);
    // Without this restart the finished context could not take the next input.
    start();
    return out;
}

void AbstractDigest::reset() { start(); }

std::size_t AbstractDigest::getDigestLength() const noexcept {
    return static_cast<std::size_t>(EVP_MD_get_size(md_));
}

std::optional<std::string> AbstractDigest::getProvider() const {
    const OSSL_PROVIDER* provider = EVP_MD_get0_provider(md_);
    if (!provider) return std::nullopt;
    return std::string(OSSL_PROVIDER_get0_name(provider));
}

} // namespace common::ssh::components::jce
