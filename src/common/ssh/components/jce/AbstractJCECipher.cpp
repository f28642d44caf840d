#include "common/ssh/components/jce/AbstractJCECipher.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace common::ssh::components::jce {

namespace {

using common::util::ALWAYS_LIBRARY_TEXT;
using common::util::IOException;
using common::util::takeOpenSslError;

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

std::vector<std::string> splitSlashes(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = s.find('/', start);
        parts.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

struct OpenSslCipherName {
    std::string name;  // empty when the library has no such transformation
    int32_t blockSize; // of the block cipher; 0 lets OpenSSL's answer stand
    bool blockMode;    // ECB and CBC pad by default; the stream modes never do
};

// The transformation's algorithm and mode, with the key length, as OpenSSL names
// them. Names are matched without regard to case, as the JCE notation is.
OpenSslCipherName mapTransformation(const std::string& algorithm, const std::string& mode, int32_t keyLength) {
    const std::string alg = upper(algorithm);
    const std::string m = mode.empty() ? "ECB" : upper(mode);
    const bool blockMode = m == "ECB" || m == "CBC";
    if (alg == "AES") {
        const bool knownMode = blockMode || m == "CTR" || m == "GCM" || m == "CFB" || m == "OFB";
        if (!knownMode || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return {"", 16, blockMode};
        return {"AES-" + std::to_string(keyLength * 8) + "-" + m, 16, blockMode};
    }
    if (alg == "DESEDE" || alg == "TRIPLEDES") {
        // OpenSSL has no triple-DES counter mode.
        if (!blockMode && m != "CFB" && m != "OFB") return {"", 8, blockMode};
        return {"DES-EDE3-" + m, 8, blockMode};
    }
    if (alg == "BLOWFISH") {
        if (!blockMode && m != "CFB" && m != "OFB") return {"", 8, blockMode};
        return {"BF-" + m, 8, blockMode};
    }
    if (alg == "ARCFOUR" || alg == "RC4") {
        if (!mode.empty() && m != "ECB" && m != "NONE") return {"", 0, false};
        return {"RC4", 0, false};
    }
    return {"", 0, false};
}

// A cipher is made at every key change (AES-GCM: for every packet); fetching walks
// OpenSSL's method store under its lock, so each algorithm is fetched once and
// kept. Never freed: a static destructor could run after OpenSSL's clean-up.
const EVP_CIPHER* fetchCipher(const std::string& name, const std::string& properties) {
    static std::mutex mutex;
    static auto* cache = new std::map<std::pair<std::string, std::string>, EVP_CIPHER*>();
    std::scoped_lock lock(mutex);
    const auto key = std::make_pair(name, properties);
    if (const auto it = cache->find(key); it != cache->end()) return it->second;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), properties.empty() ? nullptr : properties.c_str());
    if (!cipher) {
        ERR_clear_error();
        return nullptr; // not cached: a provider loaded later may offer it
    }
    cache->emplace(key, cipher);
    return cipher;
}

} // namespace

AbstractJCECipher::AbstractJCECipher(std::string transformation, std::string keyAlgorithm, int32_t keyLength,
                                     std::string algorithm, common::ssh::SecurityLevel securityLevel,
                                     int32_t priority)
    : AbstractSshCipher(std::move(algorithm), securityLevel, priority),
      keyLength_(keyLength),
      transformation_(std::move(transformation)),
      keyAlgorithm_(std::move(keyAlgorithm)),
      cipher_(createCipher(transformation_)) {}

AbstractJCECipher::LibraryCipher AbstractJCECipher::createCipher(const std::string& transformation) const {
    const std::vector<std::string> parts = splitSlashes(transformation);
    const std::string unsupported = "Algorithm not supported:" + transformation;
    if (parts.size() > 3 || parts[0].empty()) throw IOException(unsupported);
    const OpenSslCipherName mapped = mapTransformation(parts[0], parts.size() > 1 ? parts[1] : "", keyLength_);
    if (mapped.name.empty()) throw IOException(unsupported);

    bool padding = mapped.blockMode;
    if (parts.size() == 3) {
        const std::string pad = upper(parts[2]);
        if (pad == "NOPADDING") padding = false;
        else if (pad == "PKCS5PADDING" || pad == "PKCS7PADDING") padding = true;
        else throw IOException("Padding type not supported");
    }

    const EVP_CIPHER* algorithm = fetchCipher(mapped.name, JCEProvider::getFetchProperties(transformation));
    if (!algorithm) throw IOException(unsupported);

    LibraryCipher cipher;
    cipher.algorithm = algorithm;
    cipher.context.reset(EVP_CIPHER_CTX_new());
    if (!cipher.context) throw std::bad_alloc();
    cipher.blockSize = mapped.blockSize != 0 ? mapped.blockSize : EVP_CIPHER_get_block_size(algorithm);
    cipher.padding = padding;
    EVP_CIPHER_CTX* ctx = cipher.context.get();
    // Bound to the algorithm now, keyed later by the mode class's init.
    if (EVP_CipherInit_ex2(ctx, algorithm, nullptr, nullptr, 1, nullptr) != 1)
        throw IOException(takeOpenSslError(unsupported, ALWAYS_LIBRARY_TEXT));
    // Blowfish and RC4 take several key lengths; OpenSSL starts them at 16 bytes.
    if (EVP_CIPHER_CTX_get_key_length(ctx) != keyLength_ && EVP_CIPHER_CTX_set_key_length(ctx, keyLength_) != 1)
        throw IOException(takeOpenSslError(unsupported, ALWAYS_LIBRARY_TEXT));
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    return cipher;
}

bool AbstractJCECipher::initializeLibraryCipher(int32_t mode, std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv) {
    EVP_CIPHER_CTX* ctx = cipher_.context.get();
    if (!ctx) return false;
    // OpenSSL reads as many bytes as the cipher wants from the pointers it is given.
    const int keyLength = EVP_CIPHER_CTX_get_key_length(ctx);
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx);
    if (keyLength < 0 || key.size() < static_cast<std::size_t>(keyLength)) return false;
    if (ivLength > 0 && iv.size() < static_cast<std::size_t>(ivLength)) return false;
    const int enc = mode == ENCRYPT_MODE ? 1 : 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), ivLength > 0 ? iv.data() : nullptr, enc, nullptr) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx, cipher_.padding ? 1 : 0);
    return true;
}

void AbstractJCECipher::transform(std::span<const uint8_t> source, std::size_t sourceOffset,
                                  std::span<uint8_t> destination, std::size_t destinationOffset, int32_t length) {
    if (length < 1) return;
    checkTransformRange(source, sourceOffset, destination, destinationOffset, length);
    int written = 0; // the count is not needed: the library's state runs on
    if (EVP_CipherUpdate(cipher_.context.get(), destination.data() + destinationOffset, &written,
                         source.data() + sourceOffset, length) != 1)
        throw IOException(takeOpenSslError(ALWAYS_LIBRARY_TEXT));
}

std::optional<std::string> AbstractJCECipher::getProvider() const {
    if (!cipher_.algorithm) return std::nullopt;
    const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(cipher_.algorithm);
    if (!provider) return std::nullopt;
    return std::string(OSSL_PROVIDER_get0_name(provider));
}

} // namespace common::ssh::components::jce
