/*
 * Keeps the RSA key pair that wraps the envelope's data keys in a password-protected PKCS #12
 * file. init creates that file on first use, under a directory lock, and then loads it, so the
 * keys in use come from the file even right after their creation. encryptKey wraps with the
 * certificate's public key and decryptKey unwraps with the private key, both through the padding
 * set in oaepContext. init has to succeed before either is called; afterwards they only read the
 * keys.
 */
#include "hsm/encrypt/SoftwareEncryptionProvider.hpp"

#include "common/util/Errors.hpp"
#include "common/util/UniqueFd.hpp"
#include "hsm/crypto/SelfSignedCertificateGenerator.hpp"
#include "torvane/lib/DirectoryLock.hpp"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace hsm::encrypt {
namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::IOException;
using common::util::SecureBytes;
using common::util::throwOpenSslError;
using hsm::crypto::Pkcs12Ptr;
using hsm::crypto::SelfSignedCertificateGenerator;
using hsm::crypto::X509Ptr;

// The error number is a parameter so that it is captured before building the message can change
// errno.
[[noreturn]] void failIo(const std::string& what, const std::filesystem::path& file, int error) {
    throw IOException(what + " " + file.string() + ": " + std::strerror(error));
}

// pop_free releases the elements along with the stack, so a bag taken from it is only borrowed and
// must not outlive it.
struct SafeBagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG)* p) const noexcept { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
};
struct AuthSafesFree {
    void operator()(STACK_OF(PKCS7)* p) const noexcept { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
// For strings the library allocates and hands over; they have to go back to its own allocator.
struct OpenSslStringFree {
    void operator()(char* p) const noexcept { OPENSSL_free(p); }
};

// Key-store aliases compare without regard to letter case, as key tools do.
bool sameAlias(const char* name, const std::string& alias) {
    // A bag without a friendly name gives null and matches no alias. Only A to Z are folded: "Key"
    // equals "KEY", but letters outside ASCII must match byte for byte.
    if (name == nullptr || std::strlen(name) != alias.size()) return false;
    for (std::size_t i = 0; i < alias.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(name[i]) != lower(alias[i])) return false;
    }
    return true;
}

// Creates each missing directory from the top down, 0700: credentials live there.
void createDirectories(const std::filesystem::path& directory) {
    // With /srv present and /srv/a/b wanted, this collects /srv/a/b and then /srv/a, and the loop
    // below creates them in reverse. Directories that already exist keep their mode.
    std::vector<std::filesystem::path> missing;
    for (auto p = directory; !p.empty() && !std::filesystem::exists(p); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so without this the walk would not end there; a relative
        // path ends on its empty parent instead.
        if (p == p.parent_path()) break;
    }
    // EEXIST counts as success because another process may create the directory between the check
    // and this call.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) failIo("Cannot create directory", *it, errno);
}

std::vector<uint8_t> readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) failIo("Cannot read key store", file, errno);
    // The stream buffer iterators deliver every byte, where formatted reading would skip those
    // that look like white space.
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) failIo("Cannot read key store", file, errno);
    return bytes;
}

void writeAll(int fd, const std::vector<uint8_t>& bytes, const std::filesystem::path& file) {
    std::size_t done = 0;
    // write may take less than it was offered: after 1000 of 2500 bytes the next call starts at
    // byte 1000. A call interrupted by a signal is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failIo("Cannot write key store", file, errno);
        done += static_cast<std::size_t>(n);
    }
    // The content has to reach the disk before createKeyStore gives the file its final name, or a
    // crash could leave that name on an incomplete store.
    if (::fsync(fd) != 0) failIo("Cannot write key store", file, errno);
}

// Wrapping and unwrapping must use the same padding and digests; changing any of them makes data
// keys wrapped earlier unreadable. With SHA-256 and a 2048-bit key, OAEP has room for 256 - 2·32 -
// 2 = 190 bytes, well over the 32 of a data key.
common::util::EvpPkeyCtxPtr oaepContext(EVP_PKEY& key, bool encrypt) {
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
    if (!ctx) throwOpenSslError<IllegalStateException>("EVP_PKEY_CTX_new_from_pkey");
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    // MGF1 is set on its own: the library would otherwise take the OAEP hash for it.
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0)
        throwOpenSslError<IllegalStateException>("RSA-OAEP set-up");
    return ctx;
}

} // namespace

SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::baseDirectory(std::filesystem::path d) {
    baseDirectory_ = std::move(d);
    return *this;
}
SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::subDirectory(std::string path) {
    subDirectory_ = std::move(path);
    return *this;
}
SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::keyStoreFileName(std::string name) {
    keyStoreFileName_ = std::move(name);
    return *this;
}
SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::alias(std::string alias) {
    alias_ = std::move(alias);
    return *this;
}
SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::password(std::string_view password) {
    // The password later travels as a C string, which an inner NUL would cut short.
    if (password.find('\0') != std::string_view::npos)
        throw IllegalArgumentException("Key-store password must not contain NUL");
    password_.assign(password.begin(), password.end());
    // Supplies the terminator that the calls taking password_.data() with a length of -1 rely on.
    password_.push_back(0);
    return *this;
}
SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::keySize(int bits) {
    keySize_ = bits;
    return *this;
}
SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::enabled(bool enabled) {
    enabled_ = enabled;
    return *this;
}
SoftwareEncryptionProvider SoftwareEncryptionProvider::Builder::build() { return SoftwareEncryptionProvider(*this); }

// Settings are not judged here: a disabled provider is refused in init, and a key size that is too
// small only when init has to create a store. The object has no keys until then.
SoftwareEncryptionProvider::SoftwareEncryptionProvider(Builder& b)
    : baseDirectory_(b.baseDirectory_),
      subDirectory_(b.subDirectory_),
      keyStoreFileName_(b.keyStoreFileName_),
      alias_(b.alias_),
      password_(b.password_),
      keySize_(b.keySize_),
      enabled_(b.enabled_) {}

// Base "/data", sub-directory "keys" and file "store.p12" give /data/keys/store.p12. By the rules
// of operator/, an absolute part replaces everything to its left.
std::filesystem::path SoftwareEncryptionProvider::keyStorePath() const {
    auto directory = baseDirectory_;
    if (!subDirectory_.empty()) directory /= subDirectory_;
    return directory / keyStoreFileName_;
}

void SoftwareEncryptionProvider::init() {
    if (!enabled_) throw IllegalArgumentException("Software encryption disabled.");
    const auto file = keyStorePath();
    // Needed here as well as in the certificate step, since opening an existing store never
    // reaches that step.
    SelfSignedCertificateGenerator::ensureProvider();
    // The first check spares the usual start the lock; the second, made under the lock, decides.
    // The directory has to exist before it can be locked.
    if (!std::filesystem::exists(file)) {
        createDirectories(file.parent_path());
        // Two first uses at once must not each make a key: the second reads the first's store.
        torvane::lib::DirectoryLock lock(file.parent_path());
        if (!std::filesystem::exists(file)) createKeyStore(file);
    }
    // Runs whether the store is old or new, and outside the lock. A repeated init reads the file
    // again and replaces the keys.
    loadKeyPair(file);
}

// Writes the complete store to a temporary file first and then links it to its final name, so a
// reader never finds a partly written one. The key pair made here is dropped at the end;
// loadKeyPair reads back whichever store holds the name.
void SoftwareEncryptionProvider::createKeyStore(const std::filesystem::path& file) const {
    auto keyPair = SelfSignedCertificateGenerator::generateRsaKeyPair(keySize_);
    X509Ptr certificate = SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        *keyPair, SelfSignedCertificateGenerator::COMMON_NAME, SelfSignedCertificateGenerator::SIGNATURE_ALGORITHM);
    Pkcs12Ptr store = SelfSignedCertificateGenerator::createPkcs12Keystore(
        *keyPair, *certificate, alias_, reinterpret_cast<const char*>(password_.data()));
    // The first call only measures. The second writes and moves its pointer past the end, hence
    // the separate variable out.
    const int length = i2d_PKCS12(store.get(), nullptr);
    if (length <= 0) throwOpenSslError<IllegalStateException>("i2d_PKCS12");
    std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
    unsigned char* out = bytes.data();
    if (i2d_PKCS12(store.get(), &out) != length) throwOpenSslError<IllegalStateException>("i2d_PKCS12");

    // For "store.p12" this is ".store.p12.XXXXXX" in the same directory, since a hard link cannot
    // cross file systems. mkostemp overwrites the X's in place, so the real name is in pattern
    // only after the call.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    common::util::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC)); // 0600
    if (!fd.valid()) failIo("Cannot create key store", file, errno);
    const std::filesystem::path temporary = pattern;
    // From here the temporary file exists, so each failure has to remove it before passing on.
    try {
        writeAll(fd.get(), bytes, temporary);
        fd.reset();
        // link, not rename: a store that appeared meanwhile is kept, never replaced.
        if (::link(temporary.c_str(), file.c_str()) != 0 && errno != EEXIST)
            failIo("Cannot create key store", file, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
    // The new name is durable once the directory is.
    common::util::UniqueFd directory(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the store is already in place, and the result is not examined.
    if (directory.valid()) ::fsync(directory.get());
}

// Verifies the store, walks all its bags for those under the configured alias, and checks what it
// found before touching the members.
void SoftwareEncryptionProvider::loadKeyPair(const std::filesystem::path& file) {
    const std::vector<uint8_t> bytes = readWholeFile(file);
    // The parser advances this pointer, so it is kept apart from the vector's own.
    const unsigned char* in = bytes.data();
    Pkcs12Ptr store(d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.size())));
    if (!store) throwOpenSslError<IOException>("d2i_PKCS12");
    const char* password = reinterpret_cast<const char*>(password_.data());
    // With a MAC present, a wrong password already fails here, before any content is unpacked.
    if (PKCS12_mac_present(store.get()) && !PKCS12_verify_mac(store.get(), password, -1))
        throw IOException(common::util::takeOpenSslError(
            "PKCS12_verify_mac", {.newest = false, .whenEmpty = "mac verify failure"}));

    std::unique_ptr<STACK_OF(PKCS7), AuthSafesFree> safes(PKCS12_unpack_authsafes(store.get()));
    if (!safes) throwOpenSslError<IOException>("PKCS12_unpack_authsafes");
    common::util::EvpPkeyPtr key;
    X509Ptr certificate;
    // Key and certificate usually sit in different safes, one plain and one encrypted, so all
    // safes are searched before anything is declared missing.
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        const int type = OBJ_obj2nid(safe->type);
        std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagsFree> bags(
            type == NID_pkcs7_data        ? PKCS12_unpack_p7data(safe)
            : type == NID_pkcs7_encrypted ? PKCS12_unpack_p7encdata(safe, password, -1)
                                          : nullptr);
        // Null has two meanings: a safe of another type, which is skipped, or one of the two known
        // types that could not be unpacked, which is an error.
        if (!bags) {
            if (type == NID_pkcs7_data || type == NID_pkcs7_encrypted)
                throwOpenSslError<IOException>("PKCS12_unpack_p7data");
            continue;
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            std::unique_ptr<char, OpenSslStringFree> name(PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)));
            // The certificate has to carry the alias as well as the key; createPkcs12Keystore
            // names both.
            if (!sameAlias(name.get(), alias_)) continue;
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_pkcs8ShroudedKeyBag: {
                std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(PKCS12_decrypt_skey(bag, password, -1));
                if (!p8) throwOpenSslError<IOException>("PKCS12_decrypt_skey");
                // The new key is independent of p8, which is freed at the end of the case. If
                // several bags share the alias, the last one wins.
                key.reset(EVP_PKCS82PKEY(p8.get()));
                if (!key) throwOpenSslError<IOException>("EVP_PKCS82PKEY");
                break;
            }
            case NID_keyBag:
                // get0 lends a structure owned by the bag, so unlike in the case above nothing is
                // freed here.
                key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
                if (!key) throwOpenSslError<IOException>("EVP_PKCS82PKEY");
                break;
            // get1 returns a certificate of its own, which stays valid once the bags are freed.
            case NID_certBag:
                if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate)
                    certificate.reset(PKCS12_SAFEBAG_get1_cert(bag));
                break;
            default:
                break;
            }
        }
    }
    if (!key) throw IllegalStateException("Software encryption key missing from keystore.");
    if (!certificate) throw IllegalStateException("Software encryption certificate missing from keystore.");
    if (!EVP_PKEY_is_a(key.get(), "RSA"))
        throw IllegalStateException("Software encryption key is not an RSA private key.");
    // Holds its own reference, so the public key outlives the certificate.
    common::util::EvpPkeyPtr publicKey(X509_get_pubkey(certificate.get()));
    if (!publicKey) throwOpenSslError<IllegalStateException>("X509_get_pubkey");
    // Assigned only after the last check that can throw, so a failed load leaves the earlier keys,
    // or none, and never a mixed pair.
    privateKey_ = std::move(key);
    publicKey_ = std::move(publicKey);
}

// Tests both keys although each caller uses one, because loadKeyPair sets them together.
void SoftwareEncryptionProvider::requireKey() const {
    if (!privateKey_ || !publicKey_) throw IllegalStateException("Software encryption provider is not initialised.");
}

std::vector<uint8_t> SoftwareEncryptionProvider::encryptKey(std::span<const uint8_t> dataKey) const {
    requireKey();
    auto ctx = oaepContext(*publicKey_, true);
    // The call with a null output reports the space needed, 256 bytes for a 2048-bit key; the
    // second call wraps and sets the length actually written.
    std::size_t length = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, dataKey.data(), dataKey.size()) <= 0)
        throwOpenSslError<IllegalStateException>("EVP_PKEY_encrypt");
    std::vector<uint8_t> wrapped(length);
    if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &length, dataKey.data(), dataKey.size()) <= 0)
        throwOpenSslError<IllegalStateException>("EVP_PKEY_encrypt");
    wrapped.resize(length);
    return wrapped;
}

SecureBytes SoftwareEncryptionProvider::decryptKey(std::span<const uint8_t> wrappedKey) const {
    requireKey();
    auto ctx = oaepContext(*privateKey_, false);
    // The first call reports an upper bound, such as 256 bytes for a 2048-bit key. A wrapped key
    // that does not fit this private key fails in the calls below with IllegalStateException.
    std::size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, wrappedKey.data(), wrappedKey.size()) <= 0)
        throwOpenSslError<IllegalStateException>("EVP_PKEY_decrypt");
    SecureBytes key(length);
    if (EVP_PKEY_decrypt(ctx.get(), key.data(), &length, wrappedKey.data(), wrappedKey.size()) <= 0)
        throwOpenSslError<IllegalStateException>("EVP_PKEY_decrypt");
    // Cuts the buffer to the real key, 32 bytes for envelopes written by encrypt; at its full size
    // gcmContext would refuse it.
    key.resize(length);
    return key;
}

} // namespace hsm::encrypt
