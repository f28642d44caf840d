/*
 * Builds DSA private keys from their numbers and signs with them. Construction goes through
 * makeParts, which makes the public key and the library's private key together and turns any
 * failure into one SshException. Signing lets OpenSSL produce a DER signature, then unpacks r and
 * s and lays them out side by side at a fixed width taken from the public key's q. Equality and
 * hash both work on the library key, not on the numbers first passed in.
 */
#include "common/ssh/components/jce/Ssh2DsaPrivateKey.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SimpleASNReader.hpp"
#include "common/util/Utils.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <functional>
#include <typeinfo>

namespace common::ssh::components::jce {

using common::util::BigInteger;

namespace {

using common::util::EvpMdCtxPtr;
using common::util::throwOpenSslError;

// y goes in too, so that the library compares two private keys as it does pairs.
EvpPkeyPtr makePrivateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& x,
                          const BigInteger& y) {
    // Requires 0 < x < q; x equal to q is refused as well.
    if (x.signum() <= 0 || x >= q) throw SshException("DSA private value is not valid", SshException::JCE_ERROR);
    return openssl_support::keyFromNumbers("DSA", EVP_PKEY_KEYPAIR,
                                           {{OSSL_PKEY_PARAM_FFC_P, &p},
                                            {OSSL_PKEY_PARAM_FFC_Q, &q},
                                            {OSSL_PKEY_PARAM_FFC_G, &g},
                                            {OSSL_PKEY_PARAM_PUB_KEY, &y},
                                            {OSSL_PKEY_PARAM_PRIV_KEY, &x}},
                                           "DSA private key");
}

// Builds both halves before the object exists, because the base class needs the private key and
// the member needs the public one. The public key comes first, so a zero or negative p, q, g or y
// is refused before x is looked at.
std::pair<EvpPkeyPtr, std::unique_ptr<Ssh2DsaPublicKey>> makeParts(const BigInteger& p, const BigInteger& q,
                                                                   const BigInteger& g, const BigInteger& x,
                                                                   const BigInteger& y) {
    try {
        auto publicKey = std::make_unique<Ssh2DsaPublicKey>(p, q, g, y);
        return {makePrivateKey(p, q, g, x, y), std::move(publicKey)};
    } catch (...) {
        throw SshException(std::current_exception());
    }
}

// Places the unsigned big-endian value in the w bytes at out: zeros in front when
// it is shorter, its last w bytes when it is longer.
void placeFixed(const std::vector<uint8_t>& value, uint8_t* out, std::size_t w) {
    // With w = 20, a 19-byte value lands at out + 1 and the byte at out is left untouched, so the
    // caller must pass a zero-filled buffer.
    if (value.size() < w) std::copy(value.begin(), value.end(), out + (w - value.size()));
    else std::copy(value.end() - static_cast<std::ptrdiff_t>(w), value.end(), out);
}

} // namespace

std::vector<uint8_t> Ssh2BaseDsaPrivateKey::sign(std::span<const uint8_t> data,
                                                 const std::string& /*signatureAlgorithm*/) const {
    try {
        const auto md = getJCESignature("SHA1WithDSA");
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        std::size_t length = 0;
        if (!ctx || !key_ ||
            EVP_DigestSignInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(md.get()), nullptr, nullptr, key_.get(),
                                  nullptr) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
            throwOpenSslError<SshException>("DSA signing refused", SshException::JCE_ERROR);
        // DER integers vary in length, so the size asked for above is a maximum and the vector is
        // cut to the real length after signing.
        std::vector<uint8_t> der(length);
        if (EVP_DigestSign(ctx.get(), der.data(), &length, data.data(), data.size()) != 1)
            throwOpenSslError<SshException>("DSA signing failed", SshException::JCE_ERROR);
        der.resize(length);

        // SEQUENCE { INTEGER r, INTEGER s }; the tags are the library's own.
        common::util::SimpleASNReader reader(der);
        // Steps over the SEQUENCE tag and length, then the INTEGER tag, to stand at the length of
        // r.
        reader.getByte();
        reader.getLength();
        reader.getByte();
        // DER puts a 00 in front when the top bit is set, so a 20-byte r may arrive as 21 bytes;
        // stripping brings it back to 20.
        const auto r = common::util::Utils::stripLeadingZeros(reader.getData());
        reader.getByte();
        const auto s = common::util::Utils::stripLeadingZeros(reader.getData());

        // A 160-bit q gives w = 20 and a 40-byte signature; a 256-bit q gives 32 and 64.
        const auto w = static_cast<std::size_t>(getPublicKey().getQ().bitLength() / 8);
        std::vector<uint8_t> signature(2 * w, 0);
        placeFixed(r, signature.data(), w);
        placeFixed(s, signature.data() + w, w);
        return signature;
    } catch (const std::exception& e) {
        throw common::util::IOException(std::string("Failed to sign data! ") + e.what());
    }
}

bool Ssh2BaseDsaPrivateKey::equals(const SshPrivateKey& other) const {
    if (&other == this) return true;
    if (typeid(other) != typeid(Ssh2DsaPrivateKey)) return false;
    // SshPrivateKey is a virtual base, from which static_cast cannot go down, hence dynamic_cast;
    // the type test above means it cannot throw.
    const auto& key = dynamic_cast<const Ssh2BaseDsaPrivateKey&>(other).key_;
    // EVP_PKEY_eq has negative results for keys it cannot compare, so only 1 counts as equal.
    return key_ && key && EVP_PKEY_eq(key_.get(), key.get()) == 1;
}

// Hashes the public value y alone: equal keys share it, and the private x stays out of the hash.
// Without a readable y the result is 0.
std::size_t Ssh2BaseDsaPrivateKey::hashCode() const {
    BIGNUM* y = nullptr;
    if (!key_ || EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &y) != 1) return 0;
    // The library allocated y because the pointer was null, so it belongs to this function, which
    // hands it to adopt.
    return std::hash<std::string>{}(BigInteger::adopt(y).toHex());
}

Ssh2DsaPrivateKey::Ssh2DsaPrivateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                     const BigInteger& x, const BigInteger& y)
    : Ssh2DsaPrivateKey(makeParts(p, q, g, x, y)) {}

// The base takes its half before publicKey_ is set; the two moves touch different members of the
// pair, so neither disturbs the other.
Ssh2DsaPrivateKey::Ssh2DsaPrivateKey(std::pair<EvpPkeyPtr, std::unique_ptr<Ssh2DsaPublicKey>> parts)
    : Ssh2BaseDsaPrivateKey(std::move(parts.first)), publicKey_(std::move(parts.second)) {}

} // namespace common::ssh::components::jce
