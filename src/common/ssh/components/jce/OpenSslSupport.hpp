#pragma once
// What the key classes share over OpenSSL: keys built from big numbers and big
// numbers read back out of keys. Owners and error text are core's.
#include "common/util/BigInteger.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <openssl/types.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace common::ssh::components::jce {

// The key owner the key classes hand around.
using common::util::EvpPkeyPtr;

namespace openssl_support {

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
