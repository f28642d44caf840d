#pragma once
// Owners of the OpenSSL objects the code makes, and the thread's error queue
// turned into text or into our exceptions. The deleters are defined out of line,
// so this header needs only the library's type names.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Declared as <openssl/ec.h> declares them, so that header stays out of ours.
typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;

namespace common::util {

struct EvpCipherFree { void operator()(EVP_CIPHER* p) const noexcept; };
struct EvpCipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const noexcept; }; // wipes the key schedule
struct EvpMdFree { void operator()(EVP_MD* p) const noexcept; };
struct EvpMdCtxFree { void operator()(EVP_MD_CTX* p) const noexcept; };
struct EvpMacFree { void operator()(EVP_MAC* p) const noexcept; };
struct EvpMacCtxFree { void operator()(EVP_MAC_CTX* p) const noexcept; }; // the provider wipes key and pads
struct EvpPkeyFree { void operator()(EVP_PKEY* p) const noexcept; };     // clears private numbers
struct EvpPkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept; };
struct EvpKeymgmtFree { void operator()(EVP_KEYMGMT* p) const noexcept; };
struct EvpSignatureFree { void operator()(EVP_SIGNATURE* p) const noexcept; };
struct EvpAsymCipherFree { void operator()(EVP_ASYM_CIPHER* p) const noexcept; };
// Any big number may be secret (private exponents, shared secrets): always cleared.
struct BignumClearFree { void operator()(BIGNUM* p) const noexcept; };
struct BnCtxFree { void operator()(BN_CTX* p) const noexcept; };
struct OsslParamBldFree { void operator()(OSSL_PARAM_BLD* p) const noexcept; };
// Built parameters may hold copies of private numbers; OpenSSL 3.0 has no
// OSSL_PARAM_clear_free, so each value is wiped before the array is freed.
struct OsslParamClearFree { void operator()(OSSL_PARAM* params) const noexcept; };
struct EcGroupFree { void operator()(EC_GROUP* p) const noexcept; };
struct EcPointFree { void operator()(EC_POINT* p) const noexcept; };
struct BioFree { void operator()(BIO* p) const noexcept; };

using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, EvpCipherFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMdPtr = std::unique_ptr<EVP_MD, EvpMdFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, EvpMacFree>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpKeymgmtPtr = std::unique_ptr<EVP_KEYMGMT, EvpKeymgmtFree>;
using EvpSignaturePtr = std::unique_ptr<EVP_SIGNATURE, EvpSignatureFree>;
using EvpAsymCipherPtr = std::unique_ptr<EVP_ASYM_CIPHER, EvpAsymCipherFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using OsslParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OsslParamBldFree>;
using OsslParamPtr = std::unique_ptr<OSSL_PARAM, OsslParamClearFree>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// How a queued library error becomes text.
struct OpenSslErrorText {
    // The last error queued rather than the first: the failing call's own
    // report instead of the cause beneath it.
    bool newest = false;
    // The text when nothing is queued; null gives the library's text for code 0.
    const char* whenEmpty = "unknown library error";
};

// The library's own text even when nothing is queued: of the first error, or of
// the last one.
inline constexpr OpenSslErrorText ALWAYS_LIBRARY_TEXT{.whenEmpty = nullptr};
inline constexpr OpenSslErrorText LAST_LIBRARY_TEXT{.newest = true, .whenEmpty = nullptr};

// One error of this thread's queue as the library writes it
// ("error:1C800064:Provider routines::bad decrypt"). The whole queue is cleared:
// it is per thread, and a stale entry would be blamed on the next failure.
std::string takeOpenSslError(OpenSslErrorText form = {});
// "<call>: <takeOpenSslError(form)>".
std::string takeOpenSslError(std::string_view call, OpenSslErrorText form = {});

// Throws E("<call>: <library text>", args...): the caller picks the exception
// type and what follows the message (a reason, a cause).
template <class E, class... Args>
[[noreturn]] void throwOpenSslError(std::string_view call, Args&&... args) {
    throw E(takeOpenSslError(call), std::forward<Args>(args)...);
}

} // namespace common::util
