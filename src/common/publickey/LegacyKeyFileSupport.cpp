/*
 * Derives a 3DES key from a passphrase with MD5, decrypts key data with it, and tests a decoded
 * pair by signing and verifying. The functions share no state: the caller passes the key from the
 * first to the second. The last is needed because CBC decryption without a padding check cannot
 * tell a wrong key.
 */
#include "common/publickey/LegacyKeyFileSupport.hpp"

#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/TripleDesCbc.hpp"

#include <exception>

namespace common::publickey::legacy {

using common::util::SecureBytes;

SecureBytes makePassphraseKey(std::optional<std::string_view> passphrase) {
    const std::string_view text = passphrase.value_or(std::string_view{});
    const std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto md5 = common::ssh::components::ComponentManager::getInstance().supportedDigests().clone()->getInstance("MD5");
    md5->putBytes(p);
    std::vector<uint8_t> d1 = md5->doFinal();
    // The digest is used again after doFinal as for a new message, so P goes in once more before
    // d1; the two 16-byte results make up the 32-byte key.
    md5->putBytes(p);
    md5->putBytes(d1);
    std::vector<uint8_t> d2 = md5->doFinal();
    SecureBytes key(d1.begin(), d1.end());
    key.insert(key.end(), d2.begin(), d2.end());
    // Both halves of the key also sit in these plain vectors, which do not clear their memory when
    // freed.
    common::util::secureWipe(d1.data(), d1.size());
    common::util::secureWipe(d2.data(), d2.size());
    return key;
}

void decryptTripleDes(SecureBytes& data, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
    common::ssh::components::jce::TripleDesCbc cipher;
    cipher.init(common::ssh::components::SshCipher::DECRYPT_MODE, iv, key);
    cipher.transform(data, 0, data, 0, static_cast<int32_t>(data.size()));
}

bool pairMatches(const common::ssh::components::SshKeyPair& pair) noexcept {
    static constexpr uint8_t CHALLENGE[] = "legacy private key file pair check";
    try {
        const auto& publicKey = pair.getPublicKey();
        if (!publicKey || !pair.getPrivateKey()) return false;
        const auto signature = pair.sign(publicKey.get(), publicKey->getSigningAlgorithm(), CHALLENGE);
        return publicKey->verifySignature(signature, CHALLENGE);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace common::publickey::legacy
