/*
 * Releases OpenSSL objects and turns the library's queued errors into text. Each deleter passes
 * its pointer to the free function for that type, and two of them also wipe the contents. The
 * error functions work on OpenSSL's per-thread queue, so they must run on the thread where the
 * call failed, before other OpenSSL work there changes the queue.
 */
#include "common/util/OpenSslHandles.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace common::util {

void EvpCipherFree::operator()(EVP_CIPHER* p) const noexcept { EVP_CIPHER_free(p); }
void EvpCipherCtxFree::operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
void EvpMdFree::operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); }
void EvpMdCtxFree::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
void EvpMacFree::operator()(EVP_MAC* p) const noexcept { EVP_MAC_free(p); }
void EvpMacCtxFree::operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
void EvpPkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void EvpPkeyCtxFree::operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
void EvpKeymgmtFree::operator()(EVP_KEYMGMT* p) const noexcept { EVP_KEYMGMT_free(p); }
void EvpSignatureFree::operator()(EVP_SIGNATURE* p) const noexcept { EVP_SIGNATURE_free(p); }
void EvpAsymCipherFree::operator()(EVP_ASYM_CIPHER* p) const noexcept { EVP_ASYM_CIPHER_free(p); }
// Overwrites the number's memory before freeing it, so that a secret value does not linger on the
// heap.
void BignumClearFree::operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
void BnCtxFree::operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
void OsslParamBldFree::operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
void EcGroupFree::operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
void EcPointFree::operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
void BioFree::operator()(BIO* p) const noexcept { BIO_free(p); }

void OsslParamClearFree::operator()(OSSL_PARAM* params) const noexcept {
    // The array ends at the entry with a null key. Wiping has to come before the free, after which
    // the data can no longer be reached; a null array skips the loop.
    for (OSSL_PARAM* p = params; p && p->key; ++p)
        if (p->data) OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
}

std::string takeOpenSslError(OpenSslErrorText form) {
    // One failure can queue several codes: the last is the newest, while the plain peek gives the
    // oldest.
    const unsigned long code = form.newest ? ERR_peek_last_error() : ERR_peek_error();
    // Entries left behind could be taken for the cause of a later, unrelated failure.
    ERR_clear_error();
    // Without whenEmpty, code 0 goes on to ERR_error_string_n like any other code.
    if (code == 0 && form.whenEmpty) return form.whenEmpty;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string takeOpenSslError(std::string_view call, OpenSslErrorText form) {
    std::string message(call);
    message += ": ";
    message += takeOpenSslError(form);
    return message;
}

} // namespace common::util
