/*
 * Turns PEM-wrapped private keys, both the DER kinds for RSA, DSA and EC and the openssh-key-v1
 * container, into a key pair. toKeyPair lets PEMReader undo the outer layer, then picks a decoder
 * by the PEM type; the container goes to readV1, which derives a key, decrypts the private section
 * through a SectionCipher and compares two check numbers. Both routes end in checkPair, so a pair
 * is returned only after its public key has verified a signature of its private key. Decoding
 * failures leave toKeyPair as InvalidPassphraseException, while those of PEMReader pass through
 * unchanged.
 */
#include "common/publickey/OpenSSHPrivateKeyFile.hpp"

#include "common/logger/Log.hpp"
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/PEMReader.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/AES128Cbc.hpp"
#include "common/ssh/components/jce/AES192Cbc.hpp"
#include "common/ssh/components/jce/AES256Cbc.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/ECUtils.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPrivateKey.hpp"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.hpp"
#include "common/ssh/components/jce/SshEd25519PrivateKeyJCE.hpp"
#include "common/ssh/components/jce/SshEd448PrivateKeyJCE.hpp"
#include "common/ssh/components/jce/TripleDesCbc.hpp"
#include "common/util/BCryptKDF.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SimpleASNReader.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace common::publickey {

using common::ssh::SshException;
using common::ssh::SshIOException;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshCipher;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPrivateKey;
using common::ssh::components::SshPublicKey;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::IOException;
using common::util::SecureBytes;
using common::util::SimpleASNReader;
namespace jce = common::ssh::components::jce;

namespace {

constexpr std::string_view OPENSSH_TYPE = "OPENSSH PRIVATE KEY";
constexpr std::string_view MAGIC = "openssh-key-v1";
constexpr const char* INVALID_PASSPHRASE = "The passphrase supplied was invalid!";

// Text decoded from the key file; wiped when it goes. Text that needs no
// replacement characters is copied in one piece, so no growth leaves copies behind.
struct KeyText {
    KeyText(std::span<const uint8_t> bytes, common::util::Charset charset) : text(decode(bytes, charset)) {}
    static std::string decode(std::span<const uint8_t> bytes, common::util::Charset charset) {
        // ASCII needs its own test, because valid UTF-8 may still need replacing in US_ASCII: the
        // bytes C3 A9 pass the first check and fail the second.
        const bool asIs = charset == common::util::Charset::UTF_8
                              ? common::util::CharsetCodec::isValidUtf8(bytes)
                              : std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b < 0x80; });
        if (asIs) return std::string(bytes.begin(), bytes.end());
        return common::util::CharsetCodec::decode(bytes, charset);
    }
    ~KeyText() { common::util::secureWipe(text.data(), text.size()); }
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    std::string text;
};

template <class V>
void wipe(V& bytes) {
    common::util::secureWipe(bytes.data(), bytes.size());
}

// The message to pass on: the carried SshException's for an SshIOException.
std::string messageOf(const std::exception& e) {
    if (const auto* io = dynamic_cast<const SshIOException*>(&e)) return io->getRealException().what();
    return e.what();
}

// A wrong key must never come back as success: the private key signs, the public
// key must verify it.
void checkPair(const SshKeyPair& pair) {
    const auto& publicKey = pair.getPublicKey();
    if (!publicKey || !pair.getPrivateKey()) throw InvalidPassphraseException("The key file holds no key pair");
    static constexpr uint8_t CHALLENGE[] = "private key file pair check";
    bool verified = false;
    // An exception while signing or verifying, which numbers that form no usable key can cause,
    // counts as a mismatch, so both cases give the caller the same message.
    try {
        const std::string algorithm = publicKey->getSigningAlgorithm();
        const auto signature = pair.sign(publicKey.get(), algorithm, CHALLENGE);
        verified = publicKey->verifySignature(signature, CHALLENGE);
    } catch (const std::exception&) {
        verified = false;
    }
    if (!verified) throw InvalidPassphraseException("The private key does not match its public key");
}

// ---- DER structures of the PEM types ----

// Wipes the bytes however the scope is left, a failed decode included.
class WipeOnExit {
public:
    // Keeps a reference, so the vector must outlive the guard: declare the guard after the vector,
    // as locals are destroyed in reverse order. The wipe covers the size the vector has at that
    // moment.
    explicit WipeOnExit(std::vector<uint8_t>& bytes) noexcept : bytes_(bytes) {}
    ~WipeOnExit() { wipe(bytes_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<uint8_t>& bytes_;
};

// Reads one INTEGER: the tag 02, then length and content through getData. The content is two's
// complement, so a positive number with its top bit set carries a leading zero byte: 00 80 is 128,
// while 80 alone is -128. Private numbers pass through here, so the temporary bytes are wiped each
// time, for public numbers too.
BigInteger derInteger(SimpleASNReader& der) {
    der.assertByte(0x02);
    auto content = der.getData();
    const WipeOnExit guard(content);
    return BigInteger::fromTwosComplement(content);
}

// Turns OBJECT IDENTIFIER content into dotted text. Each component is a run of base-128 digits
// with the high bit set on all but its last byte, and the first component packs two numbers as 40
// * a + b. For 2A 86 48 CE 3D 03 01 07: 2A is 42, giving 1.2; 86 48 is 6 * 128 + 72 = 840; CE 3D
// is 78 * 128 + 61 = 10045; the rest gives 3.1.7. Empty content gives an empty text, which
// curveOfOid refuses.
std::string dottedOid(std::span<const uint8_t> content) {
    std::string out;
    uint64_t value = 0;
    bool first = true;
    for (uint8_t b : content) {
        // Tested before the shift: a value above 2^57 - 1 would lose its top bits when moved seven
        // places to the left.
        if (value > (UINT64_MAX >> 7)) throw IOException("OBJECT IDENTIFIER component too large");
        value = value << 7 | (b & 0x7f);
        if (b & 0x80) continue;
        if (first) {
            // Under 0 and 1 the second number stays below 40, so all values from 80 up belong to
            // 2: 43 gives 1.3 and 120 gives 2.40.
            const uint64_t head = value < 40 ? 0 : value < 80 ? 1 : 2;
            out = std::to_string(head);
            out.append(".").append(std::to_string(value - 40 * head));
            first = false;
        } else {
            out.append(".").append(std::to_string(value));
        }
        value = 0;
    }
    return out;
}

std::string curveOfOid(const std::string& oid) {
    if (oid == "1.2.840.10045.3.1.7") return "secp256r1";
    if (oid == "1.3.132.0.34") return "secp384r1";
    if (oid == "1.3.132.0.35") return "secp521r1";
    throw IOException("Unsupported OID " + oid);
}

// d mod (prime - 1); the numbers are secret, so constant time and secure memory.
BigInteger exponentModPrimeLessOne(const BigInteger& d, const BigInteger& prime) {
    // Supplies the CRT exponents that the openssh-key-v1 RSA record leaves out. With d = 2753 and
    // prime = 61 the result is 2753 mod 60 = 53.
    const common::util::BnCtxPtr ctx(BN_CTX_secure_new());
    const common::util::BignumPtr lessOne(BN_secure_new()), secretD(BN_dup(d.get()));
    common::util::BignumPtr result(BN_secure_new());
    if (!ctx || !lessOne || !result || !secretD) throw IOException("Out of memory for the RSA key");
    // The flag is set on a duplicate because d belongs to the caller and is const here.
    BN_set_flags(secretD.get(), BN_FLG_CONSTTIME);
    // The conditions run from left to right: copy, subtract one, check, divide. A prime of 1 makes
    // the divisor 0 and a prime of 0 makes it -1; both are refused before BN_mod is reached.
    if (!BN_copy(lessOne.get(), prime.get()) || !BN_sub_word(lessOne.get(), 1) || BN_is_zero(lessOne.get()) ||
        BN_is_negative(lessOne.get()) || !BN_mod(result.get(), secretD.get(), lessOne.get(), ctx.get()))
        throw IOException("Invalid RSA prime");
    // release gives up the handle's ownership along with the pointer, otherwise the handle would
    // free the number that is being returned.
    return BigInteger::adopt(result.release());
}

SshKeyPair rsaPair(const BigInteger& n, const BigInteger& e, const BigInteger& d, const BigInteger& p,
                   const BigInteger& q, const BigInteger& dp, const BigInteger& dq, const BigInteger& iqmp) {
    auto& registry = ComponentManager::getInstance();
    SshKeyPair pair;
    pair.setPublicKey(registry.createRsaPublicKey(n, e));
    pair.setPrivateKey(registry.createRsaPrivateCrtKey(n, e, d, p, q, dp, dq, iqmp));
    return pair;
}

// Each derInteger call moves the reader on, and the declarators of one declaration are initialised
// from left to right, so the order of the names below is the order of the fields in the file and
// must stay as it is. The SEQUENCE length is read only to get past it.
SshKeyPair readPemRsa(std::span<const uint8_t> der) {
    SimpleASNReader reader(der);
    reader.assertByte(0x30);
    reader.getLength();
    derInteger(reader); // version
    const BigInteger n = derInteger(reader), e = derInteger(reader), d = derInteger(reader);
    const BigInteger p = derInteger(reader), q = derInteger(reader);
    const BigInteger dp = derInteger(reader), dq = derInteger(reader), iqmp = derInteger(reader);
    return rsaPair(n, e, d, p, q, dp, dq, iqmp);
}

SshKeyPair readPemDsa(std::span<const uint8_t> der) {
    SimpleASNReader reader(der);
    reader.assertByte(0x30);
    reader.getLength();
    derInteger(reader); // version
    const BigInteger p = derInteger(reader), q = derInteger(reader), g = derInteger(reader);
    // The file holds y before x, while createDsaPrivateKey takes x before y.
    const BigInteger y = derInteger(reader), x = derInteger(reader);
    auto& registry = ComponentManager::getInstance();
    SshKeyPair pair;
    pair.setPublicKey(registry.createDsaPublicKey(p, q, g, y));
    pair.setPrivateKey(registry.createDsaPrivateKey(p, q, g, x, y));
    return pair;
}

// Reads the version, the private scalar as an OCTET STRING, the curve's OID under tag A0 and the
// public point as a BIT STRING under tag A1. The standard makes the last two optional, but here
// both must be present: the curve is known only from the OID, and the public key is taken from the
// file, not computed from the scalar.
SshKeyPair readPemEc(std::span<const uint8_t> der) {
    SimpleASNReader reader(der);
    reader.assertByte(0x30);
    reader.getLength();
    derInteger(reader); // version
    reader.assertByte(0x04);
    auto scalar = reader.getData();
    const WipeOnExit scalarGuard(scalar);
    reader.assertByte(0xA0);
    reader.getLength();
    reader.assertByte(0x06);
    const std::string curve = curveOfOid(dottedOid(reader.getData()));
    reader.assertByte(0xA1);
    reader.getLength();
    reader.assertByte(0x03);
    const auto point = reader.getData();

    auto publicKey = jce::ECUtils::decodeKey(point, curve);
    // The public key has to be decoded first, as decodePrivateKey takes it beside the scalar.
    auto privateKey = jce::ECUtils::decodePrivateKey(scalar, publicKey.get());
    SshKeyPair pair;
    pair.setPublicKey(std::make_shared<jce::Ssh2EcdsaSha2NistPublicKey>(publicKey.get(), curve));
    pair.setPrivateKey(std::make_shared<jce::Ssh2EcdsaSha2NistPrivateKey>(std::move(privateKey), curve));
    return pair;
}

// ---- ciphers of the openssh-key-v1 private section ----

// Decrypts the private section in place; an authenticated cipher checks the tag
// that follows the section first and leaves the section as it was when it fails.
class SectionCipher {
public:
    virtual ~SectionCipher() = default;
    // The calls have an order: the lengths first, as readV1 sizes the derived bytes by them, then
    // init with the IV and key cut from those bytes, then decrypt with exactly tagLength bytes of
    // tag.
    virtual std::size_t keyLength() const = 0;
    virtual std::size_t ivLength() const = 0;
    virtual std::size_t tagLength() const { return 0; }
    virtual void init(std::span<const uint8_t> iv, std::span<const uint8_t> key) = 0;
    virtual void decrypt(SecureBytes& section, std::span<const uint8_t> tag) = 0;
};

// A packet cipher run once over the whole section.
class PacketSectionCipher : public SectionCipher {
public:
    explicit PacketSectionCipher(std::unique_ptr<SshCipher> cipher) : cipher_(std::move(cipher)) {}
    std::size_t keyLength() const override { return static_cast<std::size_t>(cipher_->getKeyLength()); }
    // The block size stands in for the IV length, which fits modes whose IV is one block, such as
    // CBC.
    std::size_t ivLength() const override { return static_cast<std::size_t>(cipher_->getBlockSize()); }
    void init(std::span<const uint8_t> iv, std::span<const uint8_t> key) override {
        cipher_->init(SshCipher::DECRYPT_MODE, iv, key);
    }
    // The inherited tagLength of 0 applies, so the tag is empty and ignored. A wrong key goes
    // unnoticed here and shows only when readV1 compares the check numbers.
    void decrypt(SecureBytes& section, std::span<const uint8_t>) override {
        cipher_->transform(section, 0, section, 0, static_cast<int32_t>(section.size()));
    }

private:
    std::unique_ptr<SshCipher> cipher_;
};

// AES-GCM as OpenSSH seals key files: the derived 12-byte IV as nonce, no
// associated data, the 16-byte tag after the section.
class GcmSectionCipher : public SectionCipher {
public:
    GcmSectionCipher(const EVP_CIPHER* cipher, std::size_t keyLength) : cipher_(cipher), keyLength_(keyLength) {}
    ~GcmSectionCipher() override { wipe(key_); }
    std::size_t keyLength() const override { return keyLength_; }
    std::size_t ivLength() const override { return 12; }
    std::size_t tagLength() const override { return 16; }
    // Copies both parts, because the spans point into derived bytes that readV1 releases before it
    // calls decrypt. The iv must hold at least 12 bytes and the key at least keyLength_.
    void init(std::span<const uint8_t> iv, std::span<const uint8_t> key) override {
        iv_.assign(iv.begin(), iv.begin() + 12);
        key_.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(keyLength_));
    }
    void decrypt(SecureBytes& section, std::span<const uint8_t> tag) override {
        const common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        // GCM puts out plaintext before the tag has been checked, so it goes to a separate buffer
        // and reaches the section only after the final step has succeeded.
        SecureBytes plain(section.size() + 16);
        int n = 0, last = 0;
        // The OpenSSL control call takes a non-const pointer, hence a copy of the tag; the caller
        // must supply at least 16 bytes.
        std::array<uint8_t, 16> tagCopy{};
        std::memcpy(tagCopy.data(), tag.data(), tagCopy.size());
        // The order matters: the cipher, then the IV length, then key and IV together, and the tag
        // before the final call, which is the step that verifies it. The first step to fail ends
        // the chain.
        const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher_, nullptr, nullptr, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), iv_.data()) == 1 &&
                        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, section.data(),
                                          static_cast<int>(section.size())) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tagCopy.data()) == 1 &&
                        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 1;
        if (!ok) throw InvalidPassphraseException(INVALID_PASSPHRASE);
        std::memcpy(section.data(), plain.data(), section.size());
    }

private:
    // Points to a constant object that OpenSSL owns, so it is not freed here.
    const EVP_CIPHER* cipher_;
    std::size_t keyLength_;
    std::vector<uint8_t> iv_;
    SecureBytes key_;
};

// chacha20-poly1305@openssh.com over a key file: sequence number 0, no length
// field; the Poly1305 tag covers the encrypted section alone.
class ChaChaSectionCipher : public SectionCipher {
public:
    ~ChaChaSectionCipher() override { wipe(key_); }
    // Asks for 64 bytes although init keeps only the first 32: bcrypt_pbkdf spreads its blocks
    // over the whole output, so a request for 32 would yield different bytes.
    std::size_t keyLength() const override { return 64; }
    std::size_t ivLength() const override { return 0; }
    std::size_t tagLength() const override { return 16; }
    void init(std::span<const uint8_t>, std::span<const uint8_t> key) override {
        std::memcpy(key_.data(), key.data(), 32); // the payload key; the length key is not used
    }
    void decrypt(SecureBytes& section, std::span<const uint8_t> tag) override {
        using ChaCha = jce::ChaCha20Poly1305;
        const std::array<uint8_t, 8> nonce{};
        std::array<uint8_t, 32> polyKey{};
        {
            // Encrypting 32 zero bytes at block counter 0 gives the bare keystream, which is the
            // one-time Poly1305 key. The section itself starts at counter 1, so no keystream is
            // used for both.
            ChaCha::ChaCha20 stream(key_, nonce, 0);
            stream.encrypt(polyKey, 0, polyKey, 0, static_cast<int32_t>(polyKey.size()));
        }
        std::array<uint8_t, 16> expected{};
        ChaCha::Poly1305 mac;
        mac.setKey(polyKey);
        wipe(polyKey);
        // The tag was made over the ciphertext, so the MAC has to run before the in-place
        // decryption below overwrites it.
        mac.update(section, 0, section.size());
        mac.doFinal(expected, 0);
        // The comparison takes the same time wherever the bytes differ. Throwing here leaves the
        // section still encrypted.
        if (CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) != 0)
            throw InvalidPassphraseException(INVALID_PASSPHRASE);
        ChaCha::ChaCha20 stream(key_, nonce, 1);
        // encrypt also decrypts: the cipher XORs with a keystream, and doing that a second time
        // restores the plaintext.
        stream.encrypt(section, 0, section, 0, static_cast<int32_t>(section.size()));
    }

private:
    std::array<uint8_t, 32> key_{};
};

std::unique_ptr<SectionCipher> sectionCipher(const std::string& name) {
    if (name == "3des-cbc") return std::make_unique<PacketSectionCipher>(std::make_unique<jce::TripleDesCbc>());
    if (name == "aes128-cbc") return std::make_unique<PacketSectionCipher>(std::make_unique<jce::AES128Cbc>());
    if (name == "aes192-cbc") return std::make_unique<PacketSectionCipher>(std::make_unique<jce::AES192Cbc>());
    if (name == "aes256-cbc") return std::make_unique<PacketSectionCipher>(std::make_unique<jce::AES256Cbc>());
    // The transport's AEAD framing (a length field as associated data, or an
    // encrypted length) is not how key files are sealed: these run here.
    if (name == "aes128-gcm@openssh.com") return std::make_unique<GcmSectionCipher>(EVP_aes_128_gcm(), 16);
    if (name == "aes256-gcm@openssh.com") return std::make_unique<GcmSectionCipher>(EVP_aes_256_gcm(), 32);
    if (name == "chacha20-poly1305@openssh.com") return std::make_unique<ChaChaSectionCipher>();
    // Names not listed above are looked up among the registry's client-to-server ciphers. One that
    // carries its own MAC is refused, since PacketSectionCipher ignores the tag and could not
    // check it.
    auto cipher = ComponentManager::getInstance().supportedSsh2CiphersCS().clone()->getInstance(name);
    if (cipher->isMAC()) throw SshException(name + " is not supported", SshException::UNSUPPORTED_ALGORITHM);
    return std::make_unique<PacketSectionCipher>(std::move(cipher));
}

// ---- the openssh-key-v1 structure ----

std::shared_ptr<SshPrivateKey> readV1PrivateKey(ByteArrayReader& section, const std::string& type,
                                                const SshPublicKey& lastPublic) {
    // The reader is shared with readV1, so each branch must consume all the fields of its type:
    // the comment and the next key follow directly behind them.
    if (type == "ssh-rsa") {
        const BigInteger n = section.readBigInteger(), e = section.readBigInteger(), d = section.readBigInteger();
        // The order differs from the DER form: iqmp comes before p and q. The two CRT exponents
        // are not stored, so they are computed from d below.
        const BigInteger iqmp = section.readBigInteger(), p = section.readBigInteger(), q = section.readBigInteger();
        return ComponentManager::getInstance().createRsaPrivateCrtKey(
            n, e, d, p, q, exponentModPrimeLessOne(d, p), exponentModPrimeLessOne(d, q), iqmp);
    }
    if (type == "ssh-dss") {
        const BigInteger p = section.readBigInteger(), q = section.readBigInteger(), g = section.readBigInteger();
        const BigInteger y = section.readBigInteger(), x = section.readBigInteger();
        return ComponentManager::getInstance().createDsaPrivateKey(p, q, g, x, y);
    }
    if (type == "ssh-ed25519") {
        // The file stores the public key first, while the constructor takes the private key first.
        const auto publicBytes = section.readBinaryStringView();
        const auto privateBytes = section.readBinaryStringView();
        return std::make_shared<jce::SshEd25519PrivateKeyJCE>(privateBytes, publicBytes);
    }
    if (type == "ssh-ed448") {
        section.readBinaryStringView(); // the public key: the public blob holds it
        const auto privateBytes = section.readBinaryStringView();
        return std::make_shared<jce::SshEd448PrivateKeyJCE>(privateBytes);
    }
    if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") {
        const std::string curve = section.readString("UTF-8");
        section.readBinaryStringView(); // the public point: the public blob holds it
        const auto scalar = section.readBinaryStringView();
        // The scalar is decoded against the key from the public blob, so that key must be an
        // elliptic curve key; an empty curve name means it is not one that ECUtils can use.
        const EVP_PKEY* publicKey = lastPublic.getJCEPublicKey();
        if (!publicKey || jce::ECUtils::curveNameOf(publicKey).empty())
            throw IOException("The private ECDSA key follows a public key of another type");
        return std::make_shared<jce::Ssh2EcdsaSha2NistPrivateKey>(jce::ECUtils::decodePrivateKey(scalar, publicKey),
                                                                  curve);
    }
    throw IOException("Unsupported public key type '" + lastPublic.getAlgorithm() +
                      "' in OpenSSH formatted private key");
}

// Reads the container in file order: magic, cipher name, KDF name and options, key count, public
// blobs, private section and, for some ciphers, a tag. The cipher stays null when the file names
// none, and the section is then read as it stands.
SshKeyPair readV1(std::span<const uint8_t> payload, std::optional<std::string_view> passphrase) {
    ByteArrayReader reader(payload);
    std::array<uint8_t, MAGIC.size()> magic{};
    reader.read(magic);
    if (std::memcmp(magic.data(), MAGIC.data(), MAGIC.size()) != 0)
        throw IOException("Unexpected key format " +
                          common::util::CharsetCodec::decode(magic, common::util::Charset::UTF_8));
    // Steps over the zero byte that ends the magic in the file; the 14 characters of MAGIC do not
    // include it.
    reader.skip(1);
    const std::string cipherName = reader.readString("UTF-8");
    const std::string kdfName = reader.readString("UTF-8");
    const std::vector<uint8_t> kdfOptions = reader.readBinaryString();

    std::unique_ptr<SectionCipher> cipher;
    if (kdfName == "none") {
        if (cipherName != "none") throw IOException("The key file names a cipher but no key derivation");
    } else if (kdfName == "bcrypt") {
        // Only an absent passphrase is refused here, before any derivation; an empty one goes on
        // to bcrypt_pbkdf.
        if (!passphrase) throw InvalidPassphraseException(INVALID_PASSPHRASE);
        if (cipherName != "none") cipher = sectionCipher(cipherName);
        ByteArrayReader options(kdfOptions);
        const std::vector<uint8_t> salt = options.readBinaryString();
        const auto rounds = static_cast<int32_t>(options.readInt());
        if (cipher) {
            const std::size_t keyLength = cipher->keyLength(), ivLength = cipher->ivLength();
            const SecureBytes pass(passphrase->begin(), passphrase->end());
            const SecureBytes derived = common::util::BCryptKDF::bcrypt_pbkdf(
                pass, salt, static_cast<int32_t>(keyLength + ivLength), rounds);
            const std::span<const uint8_t> all(derived);
            cipher->init(all.subspan(keyLength, ivLength), all.first(keyLength));
        }
    } else {
        throw IOException("Unsupported KDF type " + kdfName);
    }

    const auto count = static_cast<int32_t>(reader.readInt());
    // Also stops counts of 2^31 and above, which the cast makes negative: FFFFFFFF becomes -1.
    // From here on both loops run at least once, so lastPublic is assigned before it is
    // dereferenced.
    if (count < 1) throw IOException("The key file holds no keys");
    std::unique_ptr<SshPublicKey> lastPublic;
    // Each pass replaces the key before it, and the private loop below does the same, so a file
    // with several keys yields the last of each.
    for (int32_t i = 0; i < count; ++i) lastPublic = SshPublicKeyFileFactory::decodeSSH2PublicKey(reader.readBinaryStringView());

    const auto encrypted = reader.readBinaryStringView();
    // Decryption works in place and the payload is read-only, so the section gets a copy of its
    // own.
    SecureBytes section(encrypted.begin(), encrypted.end());
    if (cipher) {
        // The tag is not counted in the section's length field but follows it directly, so it
        // comes from the outer reader. Ciphers without a tag read zero bytes here.
        const std::size_t tagLength = cipher->tagLength();
        reader.checkLength(static_cast<int64_t>(tagLength));
        std::vector<uint8_t> tag(tagLength);
        reader.readFully(tag);
        cipher->decrypt(section, tag);
    }

    ByteArrayReader keys(section);
    const int64_t check1 = keys.readInt();
    const int64_t check2 = keys.readInt();
    // The same number is stored twice at the head of the section, so a wrong key almost surely
    // makes the two differ. They still agree by chance about once in 2^32 tries, which leaves such
    // cases to the parsing below and to checkPair.
    if (check1 != check2) throw InvalidPassphraseException(INVALID_PASSPHRASE);

    std::shared_ptr<SshPrivateKey> lastPrivate;
    for (int32_t i = 0; i < count; ++i) {
        const std::string type = keys.readString("UTF-8");
        lastPrivate = readV1PrivateKey(keys, type, *lastPublic);
        // Four bytes are the least a length field needs, so a shorter rest is not taken for a
        // comment. Padding behind the last comment is left unread.
        if (keys.available() >= 4) keys.readBinaryStringView(); // the comment
    }
    return SshKeyPair(std::move(lastPrivate), std::shared_ptr<SshPublicKey>(std::move(lastPublic)));
}

} // namespace

OpenSSHPrivateKeyFile::OpenSSHPrivateKeyFile(std::span<const uint8_t> formattedKey) {
    if (!isFormatted(formattedKey)) throw IOException("Formatted key data is not a valid OpenSSH key format");
    // Keeps the text as it came, still armoured; isPassphraseProtected and toKeyPair each parse it
    // afresh.
    formattedKey_.assign(formattedKey.begin(), formattedKey.end());
}

// Constructing the PEMReader is the whole test. The PEM type is not looked at, so a type that
// toKeyPair refuses still passes. Oversized input is turned away before it is copied, and
// exceptions other than IOException reach the caller.
bool OpenSSHPrivateKeyFile::isFormatted(std::span<const uint8_t> formattedKey) {
    if (formattedKey.size() > MAX_FILE_SIZE) return false;
    try {
        const KeyText text(formattedKey, common::util::Charset::UTF_8);
        PEMReader reader(text.text);
        return true;
    } catch (const IOException&) {
        return false;
    }
}

// For the container the answer is the cipher name, the first field behind the magic and its zero
// byte (14 + 1 bytes), which can be read without the passphrase. Other types, and a container with
// another magic, are judged by the DEK-Info header.
bool OpenSSHPrivateKeyFile::isPassphraseProtected() {
    try {
        const KeyText text(formattedKey_, common::util::Charset::US_ASCII);
        PEMReader reader(text.text);
        if (reader.getType() == OPENSSH_TYPE) {
            const SecureBytes payload = reader.decryptPayload(std::nullopt);
            if (payload.size() >= MAGIC.size() && std::memcmp(payload.data(), MAGIC.data(), MAGIC.size()) == 0) {
                ByteArrayReader fields(payload);
                fields.skip(static_cast<int64_t>(MAGIC.size()) + 1);
                return fields.readString("UTF-8") != "none";
            }
        }
        return reader.getHeader().contains("DEK-Info");
    } catch (const std::exception&) {
        // Data that cannot be read counts as protected, so the answer errs towards asking for a
        // passphrase.
        return true;
    }
}

SshKeyPair OpenSSHPrivateKeyFile::toKeyPair(std::optional<std::string_view> passphrase) {
    const KeyText text(formattedKey_, common::util::Charset::US_ASCII);
    PEMReader reader(text.text);
    // This stands before the try block, so failures of PEM parsing and decryption keep their own
    // type; only what fails later is converted below.
    const SecureBytes payload = reader.decryptPayload(passphrase);
    const std::string type = reader.getType().value_or("");
    try {
        if (type == "DSA PRIVATE KEY" || type == "RSA PRIVATE KEY" || type == "EC PRIVATE KEY") {
            const SshKeyPair pair = type == "DSA PRIVATE KEY"   ? readPemDsa(payload)
                                    : type == "RSA PRIVATE KEY" ? readPemRsa(payload)
                                                                : readPemEc(payload);
            checkPair(pair);
            return pair;
        }
        if (type == OPENSSH_TYPE) return getOpenSSHKeyPair(payload, passphrase);
        throw IOException("Unsupported type: " + type);
    } catch (const InvalidPassphraseException&) {
        // Rethrown ahead of the general handler, which would otherwise log it and replace it with
        // a new exception.
        throw;
    } catch (const std::exception& e) {
        // Garbage from a wrong passphrase and a damaged file look alike once decoding has begun,
        // so each failure caught here, an unsupported type included, is reported as a passphrase
        // failure. The message survives, the original type does not.
        const std::string message = messageOf(e);
        common::logger::Log::debug("The private key could not be read: {}", message);
        throw InvalidPassphraseException(message);
    }
}

SshKeyPair OpenSSHPrivateKeyFile::getOpenSSHKeyPair(std::span<const uint8_t> payload,
                                                    std::optional<std::string_view> passphrase) {
    SshKeyPair pair;
    try {
        pair = readV1(payload, passphrase);
    } catch (const InvalidPassphraseException&) {
        throw;
    } catch (const SshIOException& e) {
        // Unwraps the carried exception, so that the caller gets the failure itself and not the
        // I/O wrapper around it.
        throw e.getRealException();
    } catch (const std::exception& e) {
        // The original type is lost in this conversion, so its name goes in front of the message,
        // which toKeyPair then passes on.
        throw IOException(common::util::typeNameOf(std::current_exception()) + ": " + e.what());
    }
    // Runs for unencrypted containers too, where it catches a private section that does not belong
    // to the public blob.
    checkPair(pair);
    return pair;
}

} // namespace common::publickey
