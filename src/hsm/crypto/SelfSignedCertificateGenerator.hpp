#pragma once
// The RSA key of the local key store, the self-signed certificate that a
// PKCS #12 key entry needs beside it, and the store itself.
#include "common/util/OpenSslHandles.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Declared as <openssl/pkcs12.h> declares it, so that header stays out of ours.
typedef struct PKCS12_st PKCS12;

namespace hsm::crypto {

struct X509Free { void operator()(X509* p) const noexcept; };
struct Pkcs12Free { void operator()(PKCS12* p) const noexcept; };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;

class SelfSignedCertificateGenerator {
public:
    static constexpr const char* COMMON_NAME = "Velmora Software Encryption";
    static constexpr const char* SIGNATURE_ALGORITHM = "SHA256withRSA";
    static constexpr int64_t VALIDITY_BACKDATE_MS = 3'600'000;        // one hour
    static constexpr int64_t VALIDITY_MS = 3650LL * 24 * 3'600'000;   // 3650 days

    // RSA with the library's default public exponent (65537).
    // IllegalArgumentException under 2048 bits.
    static common::util::EvpPkeyPtr generateRsaKeyPair(int keySize);

    // Version 3, serial = creation time in ms, issuer = subject = "CN=" +
    // commonName, valid from an hour before creation for 3650 days, no
    // extensions. Only "SHA256withRSA" is known; IllegalArgumentException for
    // another name.
    static X509Ptr generateSelfSignedCertificate(EVP_PKEY& keyPair, std::string_view commonName,
                                                 std::string_view signatureAlgorithm);

    // One key entry under the alias with the certificate as its chain; store
    // and key protected with the one password in the library's default
    // algorithms.
    static Pkcs12Ptr createPkcs12Keystore(EVP_PKEY& keyPair, X509& certificate, const std::string& alias,
                                          const char* password);

    // The library's default provider, which builds and signs certificates,
    // loaded when it is not available. IllegalStateException when it cannot be.
    static void ensureProvider();

    SelfSignedCertificateGenerator() = delete;
};

} // namespace hsm::crypto
