/*
 * Computes and checks packet MACs with OpenSSL's HMAC. An init builds a context keyed for the hash
 * that the platform name selects; after that each packet goes through compute, which restarts the
 * context and feeds it the sequence number and the packet bytes. generate copies the leading bytes
 * of the result into the output, while verify and verifyPieces compare them with a received MAC. A
 * successful init must come before these calls, and since they all change the one context, they
 * must not overlap on the same object.
 */
#include "common/ssh/components/jce/AbstractHmac.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/ProcessSettings.hpp"

namespace common::ssh::components::jce {

namespace {

constexpr const char* MISCOMPUTE_SETTING = "miscomputes.ssh2.hmac.keys";

// The cast to unsigned char matters: std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// OpenSSL's digest name for the hash a platform MAC name carries; null when
// there is none.
const char* digestNameOf(const std::string& platformName) {
    // The left-hand names must stay in lower case, because the lookup key is lowered first:
    // "HmacSha256" becomes "hmacsha256" and yields "SHA2-256".
    static const std::pair<const char*, const char*> NAMES[] = {
        {"hmacmd5", "MD5"},         {"hmacripemd160", "RIPEMD160"}, {"hmacsha1", "SHA1"},
        {"hmacsha256", "SHA2-256"}, {"hmacsha512", "SHA2-512"},
    };
    const std::string key = lower(platformName);
    for (const auto& [platform, digest] : NAMES)
        if (key == platform) return digest;
    return nullptr;
}

// The library's text, or fallback when it queued none.
[[noreturn]] void throwLibraryError(const std::string& fallback) {
    const std::string text = common::util::takeOpenSslError({.whenEmpty = fallback.c_str()});
    throw SshException(text, SshException::INTERNAL_ERROR, std::make_exception_ptr(std::runtime_error(text)));
}

// Every key change makes a MAC per direction; fetching walks OpenSSL's method
// store under its lock, so "HMAC" is fetched once per property query and kept.
// Never freed: a static destructor could run after OpenSSL's own clean-up.
const EVP_MAC* fetchHmac(const std::string& properties) {
    // The hash is not part of the cache key: one EVP_MAC object serves them all, and
    // initWithKeyBytes names the digest per context. The lock is held across the fetch, so two
    // threads cannot both fetch and insert the same entry.
    static std::mutex mutex;
    static auto* cache = new std::map<std::string, EVP_MAC*>();
    std::scoped_lock lock(mutex);
    if (const auto it = cache->find(properties); it != cache->end()) return it->second;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, properties.empty() ? nullptr : properties.c_str());
    if (!mac) return nullptr; // not cached: a provider loaded later may offer it
    cache->emplace(properties, mac);
    return mac;
}

void store32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool inside(std::size_t size, std::size_t offset, std::size_t length) noexcept {
    // Written without offset + length, which could wrap. For size 20 and offset 12, length 8 is
    // inside and 9 is not; an empty range at offset 20 is inside too.
    return offset <= size && length <= size - offset;
}

} // namespace

AbstractHmac::AbstractHmac(std::string platformName, common::ssh::SecurityLevel securityLevel, int32_t keyLength,
                           int32_t macLength, int32_t priority)
    : platformName_(std::move(platformName)),
      securityLevel_(securityLevel),
      keyLength_(keyLength),
      macLength_(macLength),
      priority_(priority) {}

AbstractHmac::~AbstractHmac() = default;

// Uses the fixed key length and does not consult the process setting; a subclass that wants
// keyBytesUnderSetting has to pass its result to initWithKeyBytes itself.
void AbstractHmac::init(std::span<const uint8_t> key) { initWithKeyBytes(key, static_cast<std::size_t>(keyLength_)); }

std::size_t AbstractHmac::keyBytesUnderSetting(std::size_t normalKeyBytes) {
    const auto setting = common::util::ProcessSettings::get(MISCOMPUTE_SETTING);
    // Only the word "true" switches to 16 bytes; an absent setting or another value such as "1"
    // keeps normalKeyBytes.
    return setting && lower(*setting) == "true" ? 16 : normalKeyBytes;
}

void AbstractHmac::initWithKeyBytes(std::span<const uint8_t> key, std::size_t keyBytes) {
    // This comes before the key length check, so even a key that is too short drops the previous
    // keying.
    context_.reset(); // a failed init leaves nothing usable behind
    if (key.size() < keyBytes)
        throw common::util::IllegalArgumentException("MAC key of " + std::to_string(key.size()) +
                                                     " bytes is shorter than the " + std::to_string(keyBytes) +
                                                     " bytes " + platformName_ + " uses");
    const char* digest = digestNameOf(platformName_);
    if (!digest) throwLibraryError("Algorithm " + platformName_ + " not available");
    const std::string properties = JCEProvider::getFetchProperties(platformName_);
    const EVP_MAC* mac = fetchHmac(properties);
    if (!mac) throwLibraryError("Algorithm " + platformName_ + " not available");

    common::util::EvpMacCtxPtr context(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(mac)));
    if (!context) throwLibraryError("EVP_MAC_CTX_new failed");
    // Room for the digest, the optional property query and the end marker. The entries hold
    // pointers, not copies, so digest and properties must stay alive until EVP_MAC_init returns; a
    // length of 0 makes OpenSSL measure the string.
    OSSL_PARAM params[3];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0);
    if (!properties.empty())
        params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_PROPERTIES,
                                                       const_cast<char*>(properties.c_str()), 0);
    params[n] = OSSL_PARAM_construct_end();
    // The digest is fetched and the pads derived here, once per key change.
    if (EVP_MAC_init(context.get(), key.data(), keyBytes, params) != 1)
        throwLibraryError("Algorithm " + platformName_ + " not available");
    // The members are set only once keying has succeeded, so a context_ that is present is a keyed
    // one and has its mac_ beside it.
    mac_ = mac;
    context_ = std::move(context);
}

std::span<const uint8_t> AbstractHmac::inputRange(std::span<const uint8_t> data, std::size_t offset,
                                                 std::size_t length) const {
    if (!context_) throw common::util::IllegalStateException(platformName_ + " used before init");
    if (!inside(data.size(), offset, length))
        throw common::util::IllegalArgumentException("MAC input range outside the packet");
    return data.subspan(offset, length);
}

std::size_t AbstractHmac::compute(uint64_t sequenceNo, std::span<const uint8_t> head, std::span<const uint8_t> body,
                                  uint8_t* full) {
    if (!context_) throw common::util::IllegalStateException(platformName_ + " used before init");
    uint8_t sequence[4];
    // The sequence number is hashed ahead of the packet as four big-endian bytes: 4294967297 (2 to
    // the power of 32, plus 1) goes in as 00 00 00 01.
    store32(sequence, static_cast<uint32_t>(sequenceNo)); // only the low 32 bits are framed
    std::size_t written = 0;
    // A null key restarts from the pad states kept by init: nothing re-fetched or re-keyed.
    if (EVP_MAC_init(context_.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(context_.get(), sequence, sizeof sequence) != 1 ||
        (!head.empty() && EVP_MAC_update(context_.get(), head.data(), head.size()) != 1) ||
        (!body.empty() && EVP_MAC_update(context_.get(), body.data(), body.size()) != 1) ||
        EVP_MAC_final(context_.get(), full, &written, EVP_MAX_MD_SIZE) != 1)
        throwLibraryError(platformName_ + " failed");
    return written;
}

void AbstractHmac::generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                            std::size_t length, std::span<uint8_t> output, std::size_t outputOffset) {
    const auto macLength = static_cast<std::size_t>(macLength_);
    if (!inside(output.size(), outputOffset, macLength))
        throw common::util::IllegalArgumentException("MAC output range outside the buffer");
    const auto input = inputRange(data, offset, length);
    uint8_t full[EVP_MAX_MD_SIZE];
    compute(sequenceNo, input, {}, full);
    // The output is written only after all input has been hashed, so it may lie in the same buffer
    // as data, and a failed computation leaves it untouched. Only the first macLength bytes are
    // kept: with a length of 12, a 20-byte SHA-1 result loses its last 8.
    std::memcpy(output.data() + outputOffset, full, macLength);
    OPENSSL_cleanse(full, sizeof full); // the unsent part of a truncated MAC stays unknown
}

bool AbstractHmac::verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                          std::size_t length, std::span<const uint8_t> mac, std::size_t macOffset) {
    const auto input = inputRange(data, offset, length);
    const auto macLength = static_cast<std::size_t>(macLength_);
    // A MAC range outside the array becomes an empty span, which verifyPieces answers with false;
    // a bad data range or a missing key still throws, from inputRange above.
    return verifyPieces(sequenceNo, input, {},
                        inside(mac.size(), macOffset, macLength) ? mac.subspan(macOffset) : std::span<const uint8_t>());
}

bool AbstractHmac::verifyPieces(uint64_t sequenceNo, std::span<const uint8_t> head, std::span<const uint8_t> body,
                                std::span<const uint8_t> mac) {
    const auto macLength = static_cast<std::size_t>(macLength_);
    uint8_t full[EVP_MAX_MD_SIZE];
    compute(sequenceNo, head, body, full);
    // The size test must come first, as it keeps the comparison from reading past a short mac;
    // bytes beyond macLength are ignored. CRYPTO_memcmp takes the same time wherever the first
    // difference lies, so timing does not tell how much of a forged MAC matched.
    const bool equal = mac.size() >= macLength && CRYPTO_memcmp(full, mac.data(), macLength) == 0;
    OPENSSL_cleanse(full, sizeof full);
    return equal;
}

std::optional<std::string> AbstractHmac::getProvider() const {
    // After a failed init mac_ can still point to the object of an earlier keying, so context_ is
    // what decides whether a provider is reported.
    if (!context_ || !mac_) return std::nullopt;
    const OSSL_PROVIDER* provider = EVP_MAC_get0_provider(mac_);
    if (!provider) return std::nullopt;
    return std::string(OSSL_PROVIDER_get0_name(provider));
}

} // namespace common::ssh::components::jce
