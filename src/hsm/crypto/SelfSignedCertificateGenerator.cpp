/*
 * Makes what the key store needs in three steps, each taking the result of the one before: an RSA
 * key pair, a certificate over its public half signed with its private half, and a PKCS #12
 * structure holding both under an alias. The caller owns each result through a smart pointer, and
 * no state is kept between calls. Rejected arguments raise IllegalArgumentException, failed
 * library calls IllegalStateException. Of the three steps only the certificate one calls
 * ensureProvider.
 */
#include "hsm/crypto/SelfSignedCertificateGenerator.hpp"

#include "common/util/CryptoProviders.hpp"
#include "common/util/Errors.hpp"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>

namespace hsm::crypto {
namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::throwOpenSslError;

struct X509NameFree {
    void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};

// Certificate times hold whole seconds, so the division drops the rest: 1,700,000,000,999 ms
// becomes second 1,700,000,000.
void setTime(ASN1_TIME* field, int64_t millis) {
    if (!ASN1_TIME_set(field, static_cast<time_t>(millis / 1000)))
        throwOpenSslError<IllegalStateException>("ASN1_TIME_set");
}

} // namespace

void X509Free::operator()(X509* p) const noexcept { X509_free(p); }
void Pkcs12Free::operator()(PKCS12* p) const noexcept { PKCS12_free(p); }

common::util::EvpPkeyPtr SelfSignedCertificateGenerator::generateRsaKeyPair(int keySize) {
    // Tested before the cast below, which would turn a negative size into a huge one.
    if (keySize < 2048) throw IllegalArgumentException("RSA keys are not generated under 2048 bits");
    // The size goes through a variadic parameter that the library reads as size_t, so the cast
    // must stay; a plain int there is undefined behaviour.
    common::util::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(keySize)));
    if (!key) throwOpenSslError<IllegalStateException>("EVP_PKEY_Q_keygen");
    return key;
}

X509Ptr SelfSignedCertificateGenerator::generateSelfSignedCertificate(EVP_PKEY& keyPair, std::string_view commonName,
                                                                      std::string_view signatureAlgorithm) {
    ensureProvider();
    // The name only guards the call: the digest is fixed at X509_sign below, so accepting another
    // name means choosing its digest there too.
    if (signatureAlgorithm != SIGNATURE_ALGORITHM)
        throw IllegalArgumentException("Unsupported signature algorithm: " + std::string(signatureAlgorithm));
    std::unique_ptr<X509_NAME, X509NameFree> name(X509_NAME_new());
    // A string_view need not end in NUL, while the length of -1 below makes the library measure
    // the text itself.
    const std::string cn(commonName);
    if (!name || !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0))
        throwOpenSslError<IllegalStateException>("X509_NAME_add_entry_by_txt");

    // One clock reading gives the serial number and both ends of the validity, so they agree with
    // each other.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    X509Ptr certificate(X509_new());
    if (!certificate) throwOpenSslError<IllegalStateException>("X509_new");
    // The issuer and subject setters copy the name, so the local owner still frees its own.
    if (!X509_set_version(certificate.get(), X509_VERSION_3) ||
        !ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate.get()), now) ||
        !X509_set_issuer_name(certificate.get(), name.get()) || !X509_set_subject_name(certificate.get(), name.get()) ||
        !X509_set_pubkey(certificate.get(), &keyPair))
        throwOpenSslError<IllegalStateException>("X509_set");
    setTime(X509_getm_notBefore(certificate.get()), now - VALIDITY_BACKDATE_MS);
    setTime(X509_getm_notAfter(certificate.get()), now + VALIDITY_MS);
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    if (X509_sign(certificate.get(), &keyPair, EVP_sha256()) <= 0) throwOpenSslError<IllegalStateException>("X509_sign");
    return certificate;
}

// The alias is written on the key and on the certificate, and a certificate that does not match
// the key is refused.
Pkcs12Ptr SelfSignedCertificateGenerator::createPkcs12Keystore(EVP_PKEY& keyPair, X509& certificate,
                                                               const std::string& alias, const char* password) {
    // NIDs of 0 and counts of 0: OpenSSL 3's defaults (PBES2 with AES-256-CBC,
    // an HMAC-SHA-256 MAC), which Java's key stores read as well.
    Pkcs12Ptr store(PKCS12_create(password, alias.c_str(), &keyPair, &certificate, nullptr, 0, 0, 0, 0, 0));
    if (!store) throwOpenSslError<IllegalStateException>("PKCS12_create");
    return store;
}

// Asked for by name because OpenSSL stops falling back to its default provider once another one
// has been loaded explicitly.
void SelfSignedCertificateGenerator::ensureProvider() {
    if (!common::util::ensureCryptoProviders({"default"}))
        throw IllegalStateException("Failed to load the default cryptography provider");
}

} // namespace hsm::crypto
