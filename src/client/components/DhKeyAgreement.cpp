/*
 * Carries out both halves of a finite-field Diffie-Hellman exchange, once through OpenSSL's
 * provider interface and once with plain big-number arithmetic. In either class generate must run
 * before agree: it stores the prime and the private value and returns the public value to send,
 * and agree then combines that state with the peer's value. Both agree methods return the shared
 * secret as the body of an SSH mpint, so a caller can hash it the same way whichever path made it.
 */
#include "client/components/DhKeyAgreement.hpp"

#include "client/SshKeyExchangeClient.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/Errors.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>

#include <algorithm>

namespace client::components {
namespace {

using common::ssh::SshException;
using common::ssh::components::jce::JCEProvider;
using common::util::BigInteger;
using common::util::EvpPkeyCtxPtr;
using common::util::EvpPkeyPtr;
using common::util::throwOpenSslError;

constexpr const char* DH = "DH";

struct KeymgmtFree { void operator()(EVP_KEYMGMT* p) const noexcept { EVP_KEYMGMT_free(p); } };
struct KeyexchFree { void operator()(EVP_KEYEXCH* p) const noexcept { EVP_KEYEXCH_free(p); } };

std::string properties() { return JCEProvider::getFetchProperties(DH); }
const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Domain parameters (p, g), with the private value's length when it is above 0.
EvpPkeyPtr parameters(const BigInteger& p, const BigInteger& g, int privateBits) {
    const std::string props = properties();
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, DH, orNull(props)));
    const common::util::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!ctx || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get())
        || (privateBits > 0 && !OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, privateBits)))
        throwOpenSslError<SshException>("DH parameters", SshException::JCE_ERROR);
    // The builder holds only pointers to p and g, so both must live until this call copies them
    // into the parameter array.
    const common::util::OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    EVP_PKEY* key = nullptr;
    if (!params || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params.get()) != 1)
        throwOpenSslError<common::util::IllegalArgumentException>("DH parameters refused");
    return EvpPkeyPtr(key);
}

} // namespace

struct DhKeyAgreement::Handles {
    std::unique_ptr<EVP_KEYMGMT, KeymgmtFree> keyFactory;
    std::unique_ptr<EVP_KEYEXCH, KeyexchFree> keyAgreement;
};

// Fetching both parts here makes an unavailable DH fail at construction, before any key pair is
// asked for.
DhKeyAgreement::DhKeyAgreement() : handles_(std::make_unique<Handles>()) {
    const std::string props = properties();
    handles_->keyFactory.reset(EVP_KEYMGMT_fetch(nullptr, DH, orNull(props)));
    handles_->keyAgreement.reset(EVP_KEYEXCH_fetch(nullptr, DH, orNull(props)));
    if (!handles_->keyFactory || !handles_->keyAgreement) {
        common::util::takeOpenSslError(); // the queue is per thread: leave nothing stale
        throw SshException("JCE does not support Diffie Hellman key exchange", SshException::JCE_ERROR);
    }
}

DhKeyAgreement::~DhKeyAgreement() = default;

// Asks the fetched key exchange, not the key pair, so the name is there before generate and after
// clear.
std::string DhKeyAgreement::getProviderName() const {
    return JCEProvider::getProviderName(EVP_KEYEXCH_get0_provider(handles_->keyAgreement.get()));
}

int DhKeyAgreement::privateValueBits(const BigInteger& p, const BigInteger& g) {
    // The strengths of NIST SP 800-56B for the sizes it names, and the
    // library's own figure as a floor, so its lower bound of twice that holds.
    static constexpr struct { int bits, strength; } STRENGTHS[] = {
        {15360, 256}, {8192, 200}, {7680, 192}, {6144, 176}, {4096, 152}, {3072, 128}, {2048, 112}, {1024, 80}};
    // The first row that p reaches wins, so the table must stay in descending order. A 3072-bit p
    // stops at strength 128 and gets at least 256 bits; a 3000-bit p falls to the 2048 row,
    // strength 112, and gets at least 224. Below 1024 bits the strength stays 0 and the library's
    // figure alone decides.
    int strength = 0;
    for (const auto& row : STRENGTHS)
        if (p.bitLength() >= row.bits) {
            strength = row.strength;
            break;
        }
    const EvpPkeyPtr domain = parameters(p, g, 0);
    const int library = EVP_PKEY_get_security_bits(domain.get());
    if (library <= 0) throwOpenSslError<SshException>("DH security strength", SshException::JCE_ERROR);
    return 2 * std::max(strength, library);
}

// Clears first, so that a failure below leaves no old pair behind and agree refuses to run. p_ and
// g_ change only after the new pair exists.
BigInteger DhKeyAgreement::generate(const BigInteger& p, const BigInteger& g) {
    clear();
    const EvpPkeyPtr domain = parameters(p, g, privateValueBits(p, g));
    const std::string props = properties();
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), orNull(props)));
    EVP_PKEY* pair = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &pair) != 1)
        throwOpenSslError<common::util::IllegalArgumentException>("DH key pair generation");
    keyPair_.reset(pair);
    p_ = p;
    g_ = g;
    return common::ssh::components::jce::openssl_support::readBigNumber(keyPair_.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                                        DH);
}

common::util::SecureBytes DhKeyAgreement::agree(const BigInteger& y) const {
    if (!keyPair_) throw common::util::IllegalStateException("The DH key pair is not generated");
    // The peer's key is built on the stored p_ and g_, which puts y in the same group as our own
    // pair.
    const auto peer = common::ssh::components::jce::openssl_support::keyFromNumbers(
        DH, EVP_PKEY_PUBLIC_KEY, {{OSSL_PKEY_PARAM_FFC_P, &p_}, {OSSL_PKEY_PARAM_FFC_G, &g_}, {OSSL_PKEY_PARAM_PUB_KEY, &y}},
        "DH public key");
    const std::string props = properties();
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keyPair_.get(), orNull(props)));
    // With a null buffer the first derive only reports the size needed; the second writes the
    // secret and sets the length really used.
    std::size_t length = 0;
    // The 0 turns off the peer check of this call, so y has to be tested before agree, as
    // DiffieHellmanGroup::processReply does with verifyParameters.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1
        || EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        throwOpenSslError<SshException>("DH key agreement", SshException::JCE_ERROR);
    common::util::SecureBytes shared(length, 0);
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1)
        throwOpenSslError<SshException>("DH key agreement", SshException::JCE_ERROR);
    shared.resize(length);
    // The library may pad to the prime's length: the mpint body drops that.
    return client::SshKeyExchangeClient::toMpintBody(shared);
}

void DhKeyAgreement::clear() noexcept { keyPair_.reset(); }

// The constant-time flag goes on a copy of x, which leaves the caller's number as it was. The
// Montgomery method needs an odd p; an even one makes OpenSSL fail and ends in an SshException.
BigInteger PlainDh::modPow(const BigInteger& y, const BigInteger& x, const BigInteger& p) {
    const common::util::BnCtxPtr ctx(BN_CTX_secure_new());
    common::util::BignumPtr exponent(BN_dup(x.get()));
    common::util::BignumPtr result(BN_new());
    if (!ctx || !exponent || !result) throwOpenSslError<SshException>("DH arithmetic", SshException::JCE_ERROR);
    BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(result.get(), y.get(), exponent.get(), p.get(), ctx.get(), nullptr) != 1)
        throwOpenSslError<SshException>("DH arithmetic", SshException::JCE_ERROR);
    return BigInteger::adopt(result.release());
}

BigInteger PlainDh::generate(const BigInteger& p, const BigInteger& g) {
    // For an odd p, (p - 1) / 2 has one bit fewer than p.
    const int bits = p.bitLength() - 1;
    // Catches a p of 0 or 1, which would leave no bits to draw.
    if (bits < 1) throw common::util::IllegalArgumentException("DH prime too small");
    // Whole bytes are drawn and the surplus top bits cut off. For p = 23, five bits long, bits is
    // 4, one byte is drawn, spare is 4 and the mask 0x0F leaves x between 0 and 15. For a 2048-bit
    // p it is 256 bytes and a mask of 0x7F.
    common::util::SecureBytes random(static_cast<std::size_t>((bits + 7) / 8), 0);
    JCEProvider::getSecureRandom().nextBytes(random);
    if (const int spare = static_cast<int>(random.size()) * 8 - bits; spare > 0)
        random[0] &= static_cast<uint8_t>(0xFF >> spare);
    x_ = BigInteger::fromUnsigned(random);
    p_ = p;
    return modPow(g, x_, p);
}

common::util::SecureBytes PlainDh::agree(const BigInteger& y) const {
    const BigInteger k = modPow(y, x_, p_);
    // The buffer starts at the largest size and shrinks to the bytes written. Two's complement
    // puts a zero byte before a value whose top bit is set, 0x80 becoming 00 80, so that K is not
    // read as negative.
    common::util::SecureBytes body(k.maxTwosComplementLength(), 0);
    body.resize(k.writeTwosComplement(body));
    return body;
}

} // namespace client::components
