#pragma once
// OpenSSL plumbing shared by the key classes: error text, owners of library
// objects, keys built from big numbers and big numbers read back out of keys.
#include "common/util/BigInteger.hpp"

#include <openssl/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace common::ssh::components::jce {

struct EvpPkeyFree { void operator()(EVP_PKEY* p) const noexcept; };
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

namespace openssl_support {

struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept; };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const noexcept; };
struct MdFree { void operator()(EVP_MD* p) const noexcept; };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const noexcept; };
struct ParamFree { void operator()(OSSL_PARAM* p) const noexcept; };
// Built parameters may hold copies of private numbers; OpenSSL 3.0 has no
// OSSL_PARAM_clear_free, so this wipes each value before freeing.
struct ParamClearFree { void operator()(OSSL_PARAM* params) const noexcept; };

// The thread's oldest OpenSSL error as text, "unknown library error" when there is
// none; clears the queue, which is per thread, so nothing stale is left.
std::string takeOpenSslError();
// SshException JCE_ERROR "<what>: <library error>".
[[noreturn]] void throwJce(const std::string& what);

using NamedNumbers = std::initializer_list<std::pair<const char*, const common::util::BigInteger*>>;
// A library key of the algorithm ("RSA", "DSA") made from the named numbers with
// the given selection (EVP_PKEY_PUBLIC_KEY, EVP_PKEY_KEYPAIR), fetched under the
// provider rule. Failures: "<algorithm> KeyFactory not available",
// "<what> parameters", "<what> refused". The parameter copies are wiped.
EvpPkeyPtr keyFromNumbers(const char* algorithm, int selection, NamedNumbers numbers, const std::string& what);

// One big-number parameter of a loaded key: BAD_API_USAGE "The <algorithm> key is
// not loaded" without a key, JCE_ERROR "<algorithm> key parameter <name>" when the
// library has no such parameter.
common::util::BigInteger readBigNumber(const EVP_PKEY* key, const char* name, const char* algorithm);

} // namespace openssl_support
} // namespace common::ssh::components::jce
