#pragma once
// The text fingerprint of a public key: the digest name, ":" and the unpadded Base64
// of the digest of the key's wire blob. With SHA256 it is the form OpenSSH prints.
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace common::ssh {

class SshKeyFingerprint {
public:
    static constexpr const char* SHA256_FINGERPRINT = "SHA256";

    // Digest names as the digest table knows them: MD5, SHA-1 or SHA1, SHA-256 or
    // SHA256, SHA-384 or SHA384, SHA-512 or SHA512. Another name is an SshException
    // UNSUPPORTED_ALGORITHM "<name> is not supported".
    static std::string getFingerprint(std::span<const uint8_t> encoded, const std::string& digestName);
    // The key's own getFingerprint; an SshException from the key becomes an
    // IllegalStateException with its message, nesting the SshException as the cause.
    // Any key type with getFingerprint(), so that this layer needs no key header.
    template <class Key>
        requires requires(const Key& key) {
            { key.getFingerprint() } -> std::convertible_to<std::string>;
        }
    static std::string getFingerprint(const Key& key) {
        return fingerprintOrStateError([&key] { return std::string(key.getFingerprint()); });
    }

    SshKeyFingerprint() = delete;

private:
    static std::string fingerprintOrStateError(const std::function<std::string()>& fingerprint);
};

} // namespace common::ssh
