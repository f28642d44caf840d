/*
 * Derives the cipher key of an encrypted PEM block by chaining MD5 digests over passphrase and
 * salt until there are enough bytes.
 */
#include "common/publickey/PEM.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/util/Errors.hpp"

#include <algorithm>

namespace common::publickey {

using common::ssh::SshException;
using common::util::SecureBytes;

SecureBytes PEM::getKeyFromPassphrase(std::optional<std::string_view> passphrase, std::span<const uint8_t> iv,
                                      std::size_t keyLength) {
    constexpr std::size_t SALT_LENGTH = 8;
    if (iv.size() < SALT_LENGTH)
        throw common::util::IllegalArgumentException("The IV must hold at least 8 bytes of salt");
    const std::span<const uint8_t> salt = iv.first(SALT_LENGTH);
    const std::span<const uint8_t> pass =
        passphrase ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(passphrase->data()), passphrase->size())
                   : std::span<const uint8_t>();

    std::unique_ptr<common::ssh::components::Digest> md5;
    try {
        md5 = common::ssh::components::ComponentManager::getInstance().supportedDigests().clone()->getInstance("MD5");
    } catch (const SshException& e) {
        // Changes the exception type, so callers see a missing MD5 as an I/O failure.
        throw common::ssh::SshIOException(e);
    }

    SecureBytes key;
    // The last digest overshoots by at most 15 bytes, so with this reserve the inserts never move
    // the key.
    key.reserve(keyLength + 16);
    SecureBytes previous;
    // Each round hashes the previous digest, the passphrase and the salt; the first has no
    // previous digest. For 24 bytes, two rounds give 32 and the resize drops the last 8; for 16,
    // one round is enough.
    while (key.size() < keyLength) {
        if (!previous.empty()) md5->putBytes(previous);
        md5->putBytes(pass);
        md5->putBytes(salt);
        const std::vector<uint8_t> digest = md5->doFinal();
        previous.assign(digest.begin(), digest.end());
        common::util::secureWipe(const_cast<uint8_t*>(digest.data()), digest.size());
        key.insert(key.end(), previous.begin(), previous.end());
    }
    key.resize(keyLength);
    return key;
}

} // namespace common::publickey
