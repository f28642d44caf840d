#pragma once
// Finite-field Diffie-Hellman for the fixed-group and group-exchange methods:
// the library path over OpenSSL's "DH" key management and key exchange, and
// the plain path by constant-time modular exponentiation.
#include "common/util/BigInteger.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SecureBytes.hpp"

#include <memory>
#include <string>

namespace client::components {

// One ephemeral key pair; owned by one key exchange, no lock.
class DhKeyAgreement {
public:
    // Fetches the library's "DH" key management and key exchange under the
    // provider rule. SshException (JCE_ERROR) "JCE does not support Diffie
    // Hellman key exchange" when either is missing.
    DhKeyAgreement();
    ~DhKeyAgreement();
    DhKeyAgreement(const DhKeyAgreement&) = delete;
    DhKeyAgreement& operator=(const DhKeyAgreement&) = delete;

    // The provider of the key exchange, for the log line of the context.
    std::string getProviderName() const;

    // A key pair in (p, g); returns its public value. The private value has
    // twice the group's security strength in bits, so large groups stay fast
    // without being weaker than their size. IllegalArgumentException when the
    // library refuses the parameters, SshException (JCE_ERROR) on other failures.
    common::util::BigInteger generate(const common::util::BigInteger& p, const common::util::BigInteger& g);
    // The private value's length in bits that generate uses for (p, g).
    static int privateValueBits(const common::util::BigInteger& p, const common::util::BigInteger& g);

    // K of the key pair with the peer's value y, as the body of K's mpint.
    common::util::SecureBytes agree(const common::util::BigInteger& y) const;

    // Drops the key pair; its private value is cleared.
    void clear() noexcept;

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    common::util::BigInteger p_;
    common::util::BigInteger g_;
    common::util::EvpPkeyPtr keyPair_;
};

// The plain path: x below 2^b, b the bit length of (p - 1) / 2, drawn from the
// shared secure random source; g^x mod p and y^x mod p in constant time.
class PlainDh {
public:
    PlainDh() = default;
    PlainDh(const PlainDh&) = delete;
    PlainDh& operator=(const PlainDh&) = delete;

    common::util::BigInteger generate(const common::util::BigInteger& p, const common::util::BigInteger& g);
    // The mpint body of y^x mod p.
    common::util::SecureBytes agree(const common::util::BigInteger& y) const;
    void clear() noexcept { x_ = common::util::BigInteger(); }

    // y^x mod p, constant time in x; for the tests' own arithmetic too.
    static common::util::BigInteger modPow(const common::util::BigInteger& y, const common::util::BigInteger& x,
                                           const common::util::BigInteger& p);

private:
    common::util::BigInteger p_;
    common::util::BigInteger x_;
};

} // namespace client::components
