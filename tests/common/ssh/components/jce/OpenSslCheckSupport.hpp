#pragma once
// OpenSSL's own signatures and verifications, to hold ours against. Test code
// only.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace testsupport {

// A one-shot signature of data with the digest ("SHA256"...); empty on failure.
inline std::vector<uint8_t> opensslSign(EVP_PKEY* key, const char* digest, const std::vector<uint8_t>& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::vector<uint8_t> out;
    if (EVP_DigestSignInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1) {
        out.resize(length);
        if (EVP_DigestSign(ctx, out.data(), &length, data.data(), data.size()) != 1) out.clear();
        else out.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// Whether the library verifies sig over data with the digest; leaves no error queued.
inline bool opensslVerify(const EVP_PKEY* key, const char* digest, const std::vector<uint8_t>& sig,
                          const std::vector<uint8_t>& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, digest, nullptr, nullptr, const_cast<EVP_PKEY*>(key),
                                            nullptr) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

} // namespace testsupport
