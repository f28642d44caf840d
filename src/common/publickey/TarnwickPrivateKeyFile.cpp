/*
 * Reads a private key in the vendor container, optionally under triple DES, and builds an RSA or
 * DSA pair from it. The constructor decodes the Base64 once into keyBlob_; the other methods reach
 * it through keyBlob() and leave it unchanged, so passphrases can be tried in turn. toKeyPair
 * takes the plain record from decryptKey, reads the numbers in the order the algorithm name sets,
 * and finally checks that both halves belong together. Two checks catch a wrong passphrase: the
 * cookie inside the decrypted data and that final match.
 */
#include "common/publickey/TarnwickPrivateKeyFile.hpp"

#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/LegacyKeyFileSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <openssl/bn.h>
#include <openssl/dsa.h>

#include <array>
#include <memory>
#include <string>

namespace common::publickey {

using common::ssh::SshException;
using common::ssh::SshIOException;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshKeyPair;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::IOException;
using common::util::SecureBytes;

namespace {

constexpr const char* INVALID_PASSPHRASE = "The passphrase supplied was invalid!";

// Folds ASCII letters only, independent of the locale: 'D' (68) becomes 68 - 65 + 97 = 100, which
// is 'd'.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

SecureBytes readSecureString(ByteArrayReader& reader) {
    const auto view = reader.readBinaryStringView();
    return {view.begin(), view.end()};
}

// y = g^x mod p, in constant time over the secret x. The numbers come from the
// file and the cost grows with the cube of their size: a modulus beyond what DSA
// signs with, or an exponent longer than the modulus, is refused first.
BigInteger dsaPublicValue(const BigInteger& p, const BigInteger& g, const BigInteger& x) {
    if (p.bitLength() > OPENSSL_DSA_MAX_MODULUS_BITS || x.bitLength() > p.bitLength())
        throw IOException("The DSA key values are invalid");
    const common::util::BnCtxPtr ctx(BN_CTX_new());
    common::util::BignumPtr y(BN_new());
    // Montgomery exponentiation needs an odd modulus, so an even or non-positive p is refused.
    // With p = 23, g = 2 and x = 5 the result is 32 mod 23 = 9. A failed allocation ends in the
    // same exception.
    if (!ctx || !y || p.signum() <= 0 || !BN_is_odd(p.get()) ||
        !BN_mod_exp_mont_consttime(y.get(), g.get(), x.get(), p.get(), ctx.get(), nullptr))
        throw IOException("The DSA key values are invalid");
    // release() gives up ownership here, so the smart pointer does not free the number that is
    // returned.
    return BigInteger::adopt(y.release());
}

} // namespace

TarnwickPrivateKeyFile::TarnwickPrivateKeyFile(std::span<const uint8_t> formattedKey)
    : Base64EncodedFileFormat(BEGIN, END) {
    headerLineWidth_ = 70;
    // Left empty when the body is not Base64; the constructor does not throw for that, keyBlob()
    // does on use.
    keyBlob_ = getKeyBlob(formattedKey);
}

const SecureBytes& TarnwickPrivateKeyFile::keyBlob() const {
    if (!keyBlob_) throw IOException("The key body is not valid Base64");
    return *keyBlob_;
}

bool TarnwickPrivateKeyFile::isPassphraseProtected() {
    try {
        ByteArrayReader reader(keyBlob());
        return equalsIgnoreCase(reader.readString(), "3des-cbc");
    } catch (const IOException&) {
        // An undecodable body counts as unprotected here; decryptKey then throws the real error.
        return false;
    }
}

SecureBytes TarnwickPrivateKeyFile::makePassphraseKey(std::optional<std::string_view> passphrase) {
    return legacy::makePassphraseKey(passphrase);
}

SecureBytes TarnwickPrivateKeyFile::decryptKey(std::optional<std::string_view> passphrase) {
    try {
        ByteArrayReader reader(keyBlob());
        const std::string cipher = reader.readString();
        // Without encryption the record follows the cipher name directly, with no cookie in front.
        if (!equalsIgnoreCase(cipher, "3des-cbc")) return readSecureString(reader);

        const SecureBytes key = makePassphraseKey(passphrase);
        std::array<uint8_t, 8> iv{};
        // Only the upper-case name has an IV stored before the data; other spellings, such as
        // "3des-cbc", keep the zero IV and the reader stays at the data string.
        if (cipher == "3DES-CBC") reader.read(iv); // fewer bytes at the end leave zeros
        SecureBytes data = readSecureString(reader);
        legacy::decryptTripleDes(data, key, iv);

        ByteArrayReader inner(data);
        // A wrong key yields garbage, so the leading integer almost certainly differs from
        // cookie_. After a match the length-prefixed record is read, and padding behind it is
        // ignored.
        if (inner.readInt() != static_cast<int64_t>(cookie_)) throw InvalidPassphraseException(INVALID_PASSPHRASE);
        return readSecureString(inner);
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

SshKeyPair TarnwickPrivateKeyFile::toKeyPair(std::optional<std::string_view> passphrase) {
    // Used only to choose the exception at the end; decryptKey looks at the cipher name itself.
    const bool encrypted = isPassphraseProtected();
    const SecureBytes record = decryptKey(passphrase);
    SshKeyPair pair;
    try {
        ByteArrayReader reader(record);
        const std::string algorithm = reader.readString();
        const auto& manager = ComponentManager::getInstance();
        if (algorithm == "ssh-dss") {
            const BigInteger p = reader.readBigInteger();
            const BigInteger q = reader.readBigInteger();
            const BigInteger g = reader.readBigInteger();
            const BigInteger x = reader.readBigInteger();
            // The record holds no y for DSA, so it is computed; the RSA branch reads all three of
            // its numbers.
            const BigInteger y = dsaPublicValue(p, g, x);
            pair.setPrivateKey(manager.createDsaPrivateKey(p, q, g, x, y));
            pair.setPublicKey(manager.createDsaPublicKey(p, q, g, y));
        } else if (algorithm == "ssh-rsa") {
            const BigInteger e = reader.readBigInteger();
            const BigInteger n = reader.readBigInteger();
            const BigInteger d = reader.readBigInteger();
            pair.setPublicKey(manager.createRsaPublicKey(n, e));
            pair.setPrivateKey(manager.createRsaPrivateKey(n, d, e));
        } else {
            throw IOException("Unsupported private key algorithm type " + algorithm);
        }
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
    // The check value is only 32 bits: the pair itself must also belong together.
    if (!legacy::pairMatches(pair)) {
        if (encrypted) throw InvalidPassphraseException(INVALID_PASSPHRASE);
        throw IOException("The private key does not match its public key");
    }
    return pair;
}

} // namespace common::publickey
